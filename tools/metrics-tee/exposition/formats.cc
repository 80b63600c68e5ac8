/*
 * Turns an exposition into text by two routes that share one table of formats. write_exposition()
 * pushes pieces into a sink until the text ends or the sink refuses, and both render() overloads
 * go through it; exposition_source() lets a reader pull the pieces instead. In both routes the
 * table's start function gives a Serialization, write_some() is repeated, and the writer's
 * finish() comes last to hand over what is still buffered.
 */
#include "exposition/formats.h"

#include <iterator>
#include <memory>
#include <utility>

#include "exposition/serializers.h"

namespace metrics_tee {

namespace {

// The rows must stand in the order of the Format enumerators, since format_row() takes the enum's
// value as the index.
const FormatRow kFormats[] = {
    {Format::table, "table", "text/plain; charset=utf-8", {}, start_table},
    {Format::json, "json", "application/json", {}, start_json},
    {Format::prometheus,
     "prometheus",
     "text/plain; version=0.0.4; charset=utf-8",
     {"text", "plain", {"0.0.4"}},
     start_prometheus_text},
    {Format::openmetrics,
     "openmetrics",
     "application/openmetrics-text; version=1.0.0; charset=utf-8",
     {"application", "openmetrics-text", {"1.0.0", "0.0.1"}},
     start_openmetrics_text},
};

// Turns the push of a TextWriter into the pull of next(): the writer's sink appends to pending_,
// and next() runs the serialization until something is there.
class ExpositionSource final : public PieceSource {
 public:
  ExpositionSource(Format format,
                   std::function<std::shared_ptr<const Exposition>()> get)
      : format_(format), get_(std::move(get)) {}

  bool next(std::string& piece) override {
    if (!serialization_) {
      if (done_) return false;
      exposition_ = get_();
      // The serialization is started on a reference to the exposition, which is therefore kept as
      // a member and let go of second.
      serialization_ = format_row(format_).start(*exposition_);
    }
    pending_.clear();
    while (pending_.empty() && serialization_) {
      if (!serialization_->write_some(writer_)) {
        writer_.finish();
        // The text is done: what it held goes before the reader has read
        // the last piece.
        serialization_.reset();
        exposition_.reset();
        done_ = true;
      }
    }
    // finish() may have had nothing left to hand over, which ends the text without a last piece.
    if (pending_.empty()) return false;
    piece.swap(pending_);
    return true;
  }

 private:
  const Format format_;
  const std::function<std::shared_ptr<const Exposition>()> get_;
  std::shared_ptr<const Exposition> exposition_;
  std::unique_ptr<Serialization> serialization_;
  bool done_ = false;
  std::string pending_;
  const PieceSink sink_ = [this](std::string_view piece) {
    pending_.append(piece);
    return true;
  };
  // Declared after sink_, which it is built on; members are initialised in the order they are
  // declared.
  TextWriter writer_{sink_};
};

}  // namespace

std::unique_ptr<PieceSource> exposition_source(
    Format format, std::function<std::shared_ptr<const Exposition>()> get) {
  return std::make_unique<ExpositionSource>(format, std::move(get));
}

const FormatRow& format_row(Format format) {
  return kFormats[static_cast<int>(format)];
}

std::optional<Format> parse_format(std::string_view name) {
  for (const FormatRow& row : kFormats) {
    if (row.name == name) return row.format;
  }
  return std::nullopt;
}

bool write_exposition(Format format, const Exposition& exposition,
                      const PieceSink& out) {
  TextWriter writer(out);
  const std::unique_ptr<Serialization> serialization =
      format_row(format).start(exposition);
  while (writer.ok() && serialization->write_some(writer)) {
  }
  return writer.finish();
}

bool render(Format format,
            const std::vector<vorel::metrics::MetricEvent>& metrics,
            const SelfCounts* self, const PieceSink& out) {
  // Borrowed, not copied: the exposition lives only for this call.
  const std::shared_ptr<const Exposition::Snapshot> borrowed(
      std::shared_ptr<const void>(), &metrics);
  std::optional<SelfCounts> counts;
  if (self != nullptr) counts = *self;
  const Exposition exposition(borrowed, nullptr, counts);
  return write_exposition(format, exposition, out);
}

std::string render(Format format,
                   const std::vector<vorel::metrics::MetricEvent>& metrics) {
  std::string text;
  render(format, metrics, nullptr, [&](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

std::vector<std::string> prometheus_names(
    const std::vector<vorel::metrics::MetricEvent>& metrics) {
  return family_names(metrics, SeriesPlan(metrics, false, nullptr));
}

}  // namespace metrics_tee
