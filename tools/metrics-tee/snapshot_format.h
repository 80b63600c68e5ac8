// Writing an exported snapshot as text: an aligned table for people, JSON for
// programs, and the Prometheus text exposition format for scrapers. The text
// goes out in pieces as the snapshot is walked, never built whole.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_SNAPSHOT_FORMAT_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_SNAPSHOT_FORMAT_H_

#include <metrics/metric.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prometheus_names.h"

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

// The largest piece a renderer hands to a TextSink.
inline constexpr std::size_t kMaxPieceSize = 64 * 1024;

// Receives rendered text in order, in pieces of 1 to kMaxPieceSize bytes.
// Returns false to stop the rendering (a closed socket, a failed write).
using TextSink = std::function<bool(std::string_view)>;

// The tool's own counts, written with --self-metrics.
struct SelfCounts {
  std::uint64_t lines_read = 0;
  std::uint64_t metric_lines = 0;     // captured
  std::uint64_t malformed_lines = 0;  // marked, but not a metric line
};

// Writes the snapshot `metrics` (in export order) as `format` to `out`,
// ending with a newline. With `self`, the Prometheus format adds the tool's
// counters metrics_tee_lines_read_total, metrics_tee_metric_lines_total and
// metrics_tee_malformed_lines_total after the captured metrics, and a captured
// metric that asks for one of those names is given another; the other formats
// leave `self` out. The names depend on this snapshot alone. Returns false if
// `out` returned false (nothing more is written then). Throws std::bad_alloc.
bool render(Format format,
            const std::vector<vorel::metrics::MetricEvent>& metrics,
            const SelfCounts* self, const TextSink& out);

// The same text, whole, without the tool's counters.
std::string render(Format format,
                   const std::vector<vorel::metrics::MetricEvent>& metrics);

// Renders successive snapshots of one registry in one format, keeping the
// Prometheus names for the renderer's life: a captured name once written
// keeps its series name in every later rendering, and newcomers that would
// collide with it take the next free number instead. With one snapshot the
// text is that of render() above. Pass `self` to every call or to none: the
// tool's own names are kept free only in renderings that write them.
//
// Thread-safe: render() may be called from several threads at once; the
// names are worked out under a lock and the text written outside it. The
// renderer keeps each captured name it has written, packed (NameMemory).
class SnapshotRenderer {
 public:
  explicit SnapshotRenderer(Format format);
  SnapshotRenderer(const SnapshotRenderer&) = delete;
  SnapshotRenderer& operator=(const SnapshotRenderer&) = delete;

  // As the free render() with this renderer's format and names. Returns
  // false if `out` returned false. Throws std::bad_alloc.
  bool render(const std::vector<vorel::metrics::MetricEvent>& metrics,
              const SelfCounts* self, const TextSink& out);

 private:
  const Format format_;
  std::mutex mutex_;
  NameMemory names_;  // guarded by mutex_
};

// The Prometheus metric name (the family's) that render() gives each of
// `metrics`, in the same order. A plain name keeps itself when it is a valid
// Prometheus name (with "_total" added to a counter that lacks it), otherwise
// each byte outside [a-zA-Z0-9_:] becomes '_' (and '_' goes before a leading
// digit); a name FAMILY{LABEL="VALUE",...} asks for FAMILY the same way. Where
// two metrics would be the same series, or one family would have two types,
// the later in this order of preference moves to FAMILY_2, FAMILY_3, ...
// (before any "_total"): names used exactly, then names given "_total", then
// replaced names; within each, export order. SeriesPlan has the full rule.
std::vector<std::string> prometheus_names(
    const std::vector<vorel::metrics::MetricEvent>& metrics);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_SNAPSHOT_FORMAT_H_
