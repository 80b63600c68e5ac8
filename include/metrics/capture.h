// Capture: picks metric lines out of a stream of text lines and queues them as
// events, oldest first.
//
// No locks: one capture must not receive tee() from two threads at once, nor
// tee() concurrently with any other call.

#ifndef VOREL_METRICS_CAPTURE_H_
#define VOREL_METRICS_CAPTURE_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/export.h"
#include "metrics/line_format.h"
#include "metrics/metric.h"

namespace vorel::metrics {

// A first-in, first-out queue of the metric events found in the lines handed
// to tee(). A capture built disabled inspects nothing, so its owner can hand
// it every line whether or not metrics are wanted. The queue has no bound:
// take events out with drain().
//
// Intentionally copyable and movable.
class VOREL_METRICS_EXPORT Capture {
 public:
  // A capture with an empty queue. When `enabled` is false, tee() does
  // nothing. Throws std::bad_alloc if the queue's first storage cannot be
  // allocated.
  explicit Capture(bool enabled);

  // Queues the event of `line` if the capture is enabled and `line` is a
  // well-formed metric line; ignores it otherwise, silently. The line is not
  // changed or kept. A disabled capture costs one flag test; a line without
  // the marker one substring search, and neither allocates. Throws
  // std::bad_alloc if memory runs out while the line is parsed or its event
  // queued, leaving the queue as it was: unlike parse_line(), tee() never
  // takes a line it could not read for a malformed one.
  void tee(const std::string& line) {
    if (enabled_ && is_metric(line)) queue_marked_line(line);
  }

  // The number of queued events.
  std::size_t size() const noexcept { return events_.size(); }

  // The queued events, oldest first.
  const std::deque<MetricEvent>& events() const noexcept { return events_; }

  // Takes every queued event out, oldest first, and leaves the queue empty.
  // No event is copied. Throws std::bad_alloc if the empty queue's storage
  // cannot be allocated, leaving the queue as it was.
  [[nodiscard]] std::deque<MetricEvent> drain();

  // True when metric_marker occurs anywhere in `line` (exact, case-sensitive).
  // Only a cheap pre-filter: the tag, name and value are not checked.
  bool is_metric(const std::string& line) const noexcept {
    return std::string_view(line).find(metric_marker) != std::string_view::npos;
  }

  // The type named by a whole tag token: counter for counter_tag, gauge for
  // gauge_tag, unrecognized for anything else (a tag with trailing bytes, a
  // capital letter or the empty token included).
  MetricType parse_type(const std::string& token) const noexcept;

  // The event of a metric line, or nothing when `line` is not one. The line is
  // split at runs of spaces (0x20 only) and must give exactly three tokens:
  // tag, name and value. The value is read as strtod() reads it in the "C"
  // locale, whatever locale the host has set: leading white space is skipped,
  // anything after the number is ignored, and a token with no number or one
  // out of range gives nothing. errno changes only when the conversion
  // reports a range error (it is then ERANGE). The marker is not looked for;
  // tee() does that first. Never throws: any failure, memory exhaustion
  // included, gives nothing, so an empty result does not prove the line
  // malformed (tee() reports memory exhaustion instead).
  [[nodiscard]] std::optional<MetricEvent> parse_line(
      const std::string& line) const noexcept;

 private:
  // The rest of tee() for a line that carries the marker.
  void queue_marked_line(const std::string& line);

  bool enabled_;
  std::deque<MetricEvent> events_;
};

}  // namespace vorel::metrics

#endif  // VOREL_METRICS_CAPTURE_H_
