// Metric value types: the kind of a metric, one observation of it, and the
// aggregated state of one named metric.
//
// Plain values without locks: a Metric must not be updated from two threads at
// once; const members only read.

#ifndef VOREL_METRICS_METRIC_H_
#define VOREL_METRICS_METRIC_H_

#include <cstdint>
#include <string>
#include <utility>

#include "metrics/export.h"

namespace vorel::metrics {

// The kind of a metric. The values are fixed and may be stored or sent as
// 32-bit integers.
enum class MetricType : std::int32_t {
  counter = 0,       // events add up
  gauge = 1,         // the latest event wins
  unrecognized = 2,  // a metric line with an unknown tag; folds like a gauge
};

// One observation of a metric. Nothing validates the fields: empty names,
// negative values, infinities and NaN all pass through.
//
// Intentionally copyable and movable.
struct VOREL_METRICS_EXPORT MetricEvent {
  // An event with an empty name, type counter and value 0.
  MetricEvent() = default;

  // Copies `name`.
  MetricEvent(const std::string& name, MetricType type, double value)
      : name(name), type(type), value(value) {}

  // Takes over `name` without copying its bytes.
  MetricEvent(std::string&& name, MetricType type, double value) noexcept
      : name(std::move(name)), type(type), value(value) {}

  std::string name;                       // byte string, compared exactly
  MetricType type = MetricType::counter;  // kind of metric
  double value = 0.0;                     // observed value, no unit
};

// The aggregated state of one named metric: the running sum of a counter, or
// the latest value of any other kind. A Metric keeps the name and type it was
// built with for its whole life.
//
// Intentionally copyable and movable.
class Registry;
class VOREL_METRICS_EXPORT Metric {
 public:
  // Takes name, type and value from `event`: the first event of a metric sets
  // its value directly, for counters too.
  explicit Metric(const MetricEvent& event);

  // The metric's name. The reference is valid while this Metric is alive and
  // is not moved from.
  const std::string& name() const noexcept { return name_; }

  // The type the metric was built with.
  MetricType type() const noexcept { return type_; }

  // The running sum for a counter; the latest value otherwise.
  double value() const noexcept { return value_; }

  // True exactly when `event` has this metric's type and, byte for byte, its
  // name.
  bool can_update(const MetricEvent& event) const noexcept;

  // Folds `event` into the metric: a counter adds the event's value, every
  // other kind takes it. Returns false, changing nothing, when can_update()
  // is false. Plain double arithmetic: NaN and infinities propagate.
  bool update(const MetricEvent& event) noexcept;

  // A copy of the metric's current state. Later updates do not change it.
  // Throws std::bad_alloc only if copying the name fails.
  [[nodiscard]] MetricEvent snapshot() const;

 private:
  friend class Registry;

  // update() without the checks, for a caller that has made them: the
  // registry finds a metric by the event's name and compares only the type.
  void fold(double value) noexcept {
    if (type_ == MetricType::counter) {
      value_ += value;
    } else {
      value_ = value;
    }
  }

  std::string name_;
  MetricType type_;
  double value_;
};

}  // namespace vorel::metrics

#endif  // VOREL_METRICS_METRIC_H_
