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
  // A false result means the stored metric has another type: the first type
  // seen for a name wins, and the event is dropped.
  it->second.update(event);
}

std::vector<MetricEvent> Registry::export_metrics() const {
  std::vector<MetricEvent> out;
  out.reserve(metrics_.size());
  for (const auto& entry : metrics_) out.push_back(entry.second.snapshot());
  return out;
}

}  // namespace vorel::metrics
