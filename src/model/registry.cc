#include "metrics/registry.h"

#include <tuple>
#include <utility>

namespace vorel::metrics {

void Registry::write(const MetricEvent& event) {
  auto it = metrics_.lower_bound(event.name);
  if (it == metrics_.end() || it->first != event.name) {
    // emplace_hint builds the node before linking it in, so a failed
    // allocation leaves the map untouched.
    metrics_.emplace_hint(it, std::piecewise_construct,
                          std::forward_as_tuple(event.name),
                          std::forward_as_tuple(event));
    return;
  }
  // The entry was found by the event's name, so only the type is left to
  // compare; Metric::update would compare the names again, at the cost of a
  // cache miss on a long name. Another type means the first type seen for
  // the name wins, and the event is dropped.
  if (it->second.type() == event.type) it->second.fold(event.value);
}

std::vector<MetricEvent> Registry::export_metrics() const {
  std::vector<MetricEvent> out;
  out.reserve(metrics_.size());
  // Each element is the metric's snapshot, built in place rather than
  // built and then moved.
  for (const auto& entry : metrics_) {
    const Metric& metric = entry.second;
    out.emplace_back(metric.name(), metric.type(), metric.value());
  }
  return out;
}

}  // namespace vorel::metrics
