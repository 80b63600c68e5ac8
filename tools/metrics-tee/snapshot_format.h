// Writing an exported snapshot as text: an aligned table for people, JSON for
// programs, and the Prometheus text exposition format for scrapers.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_SNAPSHOT_FORMAT_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_SNAPSHOT_FORMAT_H_

#include <metrics/metric.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics_tee {

enum class Format { table, json, prometheus };

// The format named `name` ("table", "json" or "prometheus"), or nothing.
std::optional<Format> parse_format(std::string_view name);

// "counter", "gauge" or "unrecognized".
std::string_view type_name(vorel::metrics::MetricType type);

// Decimal text that reads back as exactly `value`, with the fewest digits
// that do: in full for exponents from -7 to 20 (200000000, 0.25), otherwise
// in scientific notation (1e+300). NaN and the infinities are "NaN", "+Inf"
// and "-Inf".
std::string format_value(double value);

// The snapshot `metrics` (in export order) as `format`, ending with a newline.
std::string render(Format format,
                   const std::vector<vorel::metrics::MetricEvent>& metrics);

// The Prometheus metric name given to each of `metrics`, in the same order:
// the name itself when it is a valid Prometheus name (with "_total" added to
// a counter that lacks it), otherwise the name with each byte outside
// [a-zA-Z0-9_:] replaced by '_' (and '_' put before a leading digit). Where
// two metrics would get the same name, the later in this order of preference
// gets "_2", "_3", ... before any "_total": names used exactly, then names
// given "_total", then replaced names; within each, export order.
std::vector<std::string> prometheus_names(
    const std::vector<vorel::metrics::MetricEvent>& metrics);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_SNAPSHOT_FORMAT_H_
