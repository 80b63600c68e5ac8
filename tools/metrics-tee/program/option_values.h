// Reading and showing the values of options: counts, durations, header
// fields. Pure functions; safe from any thread.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OPTION_VALUES_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OPTION_VALUES_H_

#include <optional>
#include <string>
#include <string_view>

namespace metrics_tee {

// A whole number from 1 to `most`, or nothing.
std::optional<unsigned> parse_count(const char* text, unsigned long most);

// A duration as --interval and the other time options take it: a decimal
// number of seconds ("15", "0.5") or Prometheus's units, whole numbers in
// descending order, each at most once: "500ms", "15s", "5m", "1h30m", "1d",
// "2w", "1y" (365 days). Nothing for another text, for less than `least`
// seconds (0 refused when `least` is positive) or for more than a year.
std::optional<double> parse_duration(const char* text, double least);

// What is wrong with the header NAME=VALUE `text`, whose name is `name`,
// if anything: a name that is no HTTP token or is one the remote-write
// client sets itself, or a value that would break the line. The value,
// which may be a secret, is never shown.
std::optional<std::string> header_error(std::string_view text,
                                        std::string_view name);

// `value` as a message shows it: without a URL's user-info, and safe on a
// terminal.
std::string shown(std::string_view value);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OPTION_VALUES_H_
