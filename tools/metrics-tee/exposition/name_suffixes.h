// The suffixes that make a family's sample names in Prometheus and
// OpenMetrics, which the naming of families must keep apart.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_NAME_SUFFIXES_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_NAME_SUFFIXES_H_

#include <string_view>

namespace metrics_tee {

// A counter's family name ends in this; its OpenMetrics family is the name
// without it.
inline constexpr std::string_view kTotal = "_total";
// An OpenMetrics counter or histogram family F also has the sample
// F_created.
inline constexpr std::string_view kCreated = "_created";
// The sample names of a histogram family F are F followed by one of these.
inline constexpr std::string_view kHistogramSuffixes[] = {"_bucket", "_sum",
                                                          "_count", "_created"};

// Whether `text` ends in `suffix`.
inline bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_NAME_SUFFIXES_H_
