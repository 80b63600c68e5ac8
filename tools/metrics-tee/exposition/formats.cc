#include "formats.h"

#include <iterator>
#include <memory>

#include "serializers.h"

namespace metrics_tee {

namespace {

const FormatRow kFormats[] = {
    {Format::table, "table", "text/plain; charset=utf-8", write_table},
    {Format::json, "json", "application/json", write_json},
    {Format::prometheus, "prometheus",
     "text/plain; version=0.0.4; charset=utf-8", write_prometheus_text},
};

}  // namespace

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
  return format_row(format).write(exposition, writer);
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
