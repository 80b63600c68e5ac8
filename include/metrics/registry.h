// Registry: aggregates metric events by name and exports the result, sorted
// by name.
//
// No locks: write() must not run concurrently with any other call on the same
// registry; concurrent export_metrics() calls are safe.

#ifndef VOREL_METRICS_REGISTRY_H_
#define VOREL_METRICS_REGISTRY_H_

#include <map>
#include <string>
#include <vector>

#include "metrics/export.h"
#include "metrics/metric.h"

namespace vorel::metrics {

// Named counters and gauges. The first event for a name creates its metric and
// fixes its type for the registry's lifetime; later events of that name and
// type are folded in (counters add up, other kinds keep the latest value).
// Entries are never removed or retyped.
//
// Intentionally copyable and movable.
class VOREL_METRICS_EXPORT Registry {
 public:
  // An empty registry.
  Registry() = default;

  // Creates the metric named `event.name`, or folds `event` into it. An event
  // whose type differs from the stored metric's is ignored, silently. Writing
  // to an existing name never allocates. Throws std::bad_alloc if a new entry
  // cannot be made, leaving the registry as it was.
  void write(const MetricEvent& event);

  // A snapshot of every metric, ordered by name (bytes compared as unsigned
  // values; a prefix sorts first). The result does not change with later
  // writes. Allocates the array once, plus each name too long for the
  // small-string buffer. Throws std::bad_alloc on memory exhaustion.
  [[nodiscard]] std::vector<MetricEvent> export_metrics() const;

 private:
  std::map<std::string, Metric> metrics_;
};

}  // namespace vorel::metrics

#endif  // VOREL_METRICS_REGISTRY_H_
