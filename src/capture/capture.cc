#include "metrics/capture.h"

#include <utility>

#include "line_parser.h"

namespace vorel::metrics {

Capture::Capture(bool enabled) : enabled_(enabled) {}

void Capture::queue_marked_line(const std::string& line) {
  // Unlike parse_line, lets memory exhaustion through: a well-formed line
  // that could not be read is lost data, not a malformed line.
  std::optional<MetricEvent> event = detail::read_metric_line(line);
  if (!event) return;
  // push_back at an end of a deque either succeeds or changes nothing.
  events_.push_back(std::move(*event));
}

std::deque<MetricEvent> Capture::drain() {
  std::deque<MetricEvent> drained;
  drained.swap(events_);
  return drained;
}

}  // namespace vorel::metrics
