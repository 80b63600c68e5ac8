// The metric line format: a tag, a name and a value, separated by runs of one
// or more spaces, for example
//
//   [metric:counter] requests_served 1
//   [metric:gauge] queue_depth 17.5
//
// Lines are picked out of other text by the marker "[metric:".

#ifndef VOREL_METRICS_LINE_FORMAT_H_
#define VOREL_METRICS_LINE_FORMAT_H_

#include <string>
#include <string_view>

#include "metrics/export.h"

namespace vorel::metrics {

// The text whose presence anywhere in a line makes it a candidate metric line.
inline constexpr std::string_view metric_marker = "[metric:";

// The tag of a counter line: "[metric:counter]". Exists from the library's
// load to its unload.
VOREL_METRICS_EXPORT extern const std::string counter_tag;

// The tag of a gauge line: "[metric:gauge]". Exists from the library's load to
// its unload.
VOREL_METRICS_EXPORT extern const std::string gauge_tag;

}  // namespace vorel::metrics

#endif  // VOREL_METRICS_LINE_FORMAT_H_
