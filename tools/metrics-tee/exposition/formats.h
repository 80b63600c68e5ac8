// The formats the tool writes snapshots in, one row each: an aligned table
// for people, JSON for programs, the Prometheus text exposition format and
// OpenMetrics text for scrapers. Every one reads the exposition model and
// writes its text in pieces as it walks it, never whole.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_FORMATS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_FORMATS_H_

#include <metrics/metric.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_pieces.h"
#include "exposition/exposition.h"
#include "exposition/text_writer.h"

namespace metrics_tee {

enum class Format { table, json, prometheus, openmetrics };

// One exposition being written in one format, a part at a time, so that the
// text can be written as fast as its reader takes it.
class Serialization {
 public:
  virtual ~Serialization() = default;

  // Writes on into `out` until `out` has handed its sink a piece or the
  // text is done; returns false once it is done (out.finish() is then the
  // caller's). Throws std::bad_alloc.
  virtual bool write_some(TextWriter& out) = 0;
};

// What a format is offered as to a scraper's Accept header: its media type
// and subtype, and the values of `version` it answers to, the one it is
// written in first (empty when it has none). A format with no type is not
// chosen by Accept.
struct MediaOffered {
  std::string_view type;
  std::string_view subtype;
  std::array<std::string_view, 2> versions;
};

// One format: the name -f takes, the content type it is served with, what
// it is offered as, and how a writing of it starts.
struct FormatRow {
  Format format;
  std::string_view name;
  std::string_view content_type;
  MediaOffered offered;
  std::unique_ptr<Serialization> (*start)(const Exposition& exposition);
};

// The row of `format`.
const FormatRow& format_row(Format format);

// The format named `name` ("table", "json", "prometheus" or
// "openmetrics"), or nothing.
std::optional<Format> parse_format(std::string_view name);

// Writes `exposition` as `format` into `out`, ending with a newline. The
// tool's own counts, if the exposition has them, are written by the
// Prometheus and OpenMetrics formats alone. Returns false if `out` returned
// false (nothing more is written then). Throws std::bad_alloc.
bool write_exposition(Format format, const Exposition& exposition,
                      const PieceSink& out);

// The exposition that `get` gives, when first asked, as `format`, piece by
// piece. `get` is called on the first next(), from that thread, so that the
// state written is the one current when the reader starts reading.
std::unique_ptr<PieceSource> exposition_source(
    Format format, std::function<std::shared_ptr<const Exposition>()> get);

// The same for the snapshot `metrics` on its own, whose order (export order)
// stands for the order in which the input first showed them: where names
// collide, the earlier keeps its family. With `self`, the Prometheus and
// OpenMetrics formats add the tool's counters.
bool render(Format format,
            const std::vector<vorel::metrics::MetricEvent>& metrics,
            const SelfCounts* self, const PieceSink& out);

// The same text, whole, without the tool's counters.
std::string render(Format format,
                   const std::vector<vorel::metrics::MetricEvent>& metrics);

// The Prometheus metric name (the family's) that render() gives each of
// `metrics`, in the same order. A plain name keeps itself when it is a valid
// Prometheus name (with "_total" added to a counter that lacks it), otherwise
// each byte outside [a-zA-Z0-9_:] becomes '_' (and '_' goes before a leading
// digit); a name FAMILY{LABEL="VALUE",...} asks for FAMILY the same way. Where
// two metrics would be the same series, or one family would have two types,
// the later in `metrics`, taken as the order the input first showed them,
// moves to FAMILY_2, FAMILY_3, ... (before any "_total"). SeriesPlan has the
// full rule.
std::vector<std::string> prometheus_names(
    const std::vector<vorel::metrics::MetricEvent>& metrics);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_FORMATS_H_
