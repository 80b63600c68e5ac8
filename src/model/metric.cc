/*
 * Builds a metric from its first event and folds in later ones, with can_update() guarding fold()
 * so that a refused event changes nothing.
 */
#include "metrics/metric.h"

namespace vorel::metrics {

Metric::Metric(const MetricEvent& event)
    : name_(event.name), type_(event.type), value_(event.value) {}

bool Metric::can_update(const MetricEvent& event) const noexcept {
  // The cheap type comparison comes first and can spare the string comparison.
  return event.type == type_ && event.name == name_;
}

bool Metric::update(const MetricEvent& event) noexcept {
  if (!can_update(event)) return false;
  fold(event.value);
  return true;
}

MetricEvent Metric::snapshot() const { return {name_, type_, value_}; }

}  // namespace vorel::metrics
