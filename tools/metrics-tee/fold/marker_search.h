// Finding the metric marker in a block of input, which is most of what
// metrics-tee does with an ordinary log.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_MARKER_SEARCH_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_MARKER_SEARCH_H_

namespace metrics_tee {

// The first occurrence of vorel::metrics::metric_marker in [begin, end), or
// nullptr. Gives what memmem() gives, several times faster where the
// marker's first byte is rare.
const char* find_marker(const char* begin, const char* end);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_MARKER_SEARCH_H_
