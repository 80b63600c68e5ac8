// The parser behind Capture::parse_line and Capture::tee, and the split it
// makes. Internal to the library and its tests; not installed.

#ifndef VOREL_METRICS_SRC_CAPTURE_LINE_PARSER_H_
#define VOREL_METRICS_SRC_CAPTURE_LINE_PARSER_H_

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <optional>
#include <string>

#include "metrics/metric.h"

namespace vorel::metrics::detail {

// Fills `tokens` with the pieces of `line` between runs of the space byte
// 0x20 (a tab or other white space does not separate): the tokens that
// boost::split gives with is_any_of(" ") and token_compress_on. The
// predicate is is_from_range(' ', ' ') because it is small enough for the
// buffer inside the boost::function that holds split's finder, where
// is_any_of(" ") is not and costs two allocations a call; so the split
// allocates nothing beyond what `tokens` does.
template <typename Sequence>
void split_at_spaces(Sequence& tokens, const std::string& line) {
  boost::split(tokens, line, boost::is_from_range(' ', ' '),
               boost::token_compress_on);
}

// The event of a metric line, or nothing when `line` is not one, by the rules
// that Capture::parse_line states. Throws std::bad_alloc when memory runs out
// (the name is the only thing it allocates), so that a well-formed line is
// never mistaken for a malformed one; nothing else is thrown.
std::optional<MetricEvent> read_metric_line(const std::string& line);

}  // namespace vorel::metrics::detail

#endif  // VOREL_METRICS_SRC_CAPTURE_LINE_PARSER_H_
