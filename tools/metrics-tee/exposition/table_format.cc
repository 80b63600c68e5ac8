// The aligned table: one row a metric, its name as captured, shown safely;
// a histogram's value is its count, sum and estimated p50, p90 and p99.

#include <algorithm>
#include <string>
#include <utility>

#include "base/text_escape.h"
#include "exposition/serializers.h"

namespace metrics_tee {

using vorel::metrics::MetricEvent;

namespace {

// `name` as terminal_safe() shows it, built in `scratch` only when it
// differs (printable ASCII without a backslash shows as it is).
std::string_view shown(std::string_view name, std::string& scratch) {
  const bool as_is = std::all_of(name.begin(), name.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '\\';
  });
  if (as_is) return name;
  scratch = terminal_safe(name);
  return scratch;
}

}  // namespace

namespace {

class TableSerialization final : public Serialization {
 public:
  explicit TableSerialization(const Exposition& exposition)
      : exposition_(exposition), metrics_(exposition.metrics()) {
    for (const MetricEvent& m : metrics_) {
      name_width_ =
          std::max(name_width_, display_width(shown(m.name, scratch_)));
      type_width_ = std::max(type_width_, type_name(m.type).size());
    }
  }

  bool write_some(TextWriter& out) override {
    const std::size_t start = out.pieces();
    if (!header_written_) {
      write_row(out, "NAME", "TYPE", "VALUE");
      header_written_ = true;
    }
    for (; next_ < metrics_.size() && out.pieces() == start; ++next_) {
      const MetricEvent& m = metrics_[next_];
      if (const HistogramState* histogram = exposition_.histogram(next_)) {
        write_row(out, shown(m.name, scratch_), type_name(m.type),
                  histogram_text(*histogram));
        continue;
      }
      char buffer[kValueTextSize];
      write_row(out, shown(m.name, scratch_), type_name(m.type),
                value_text(m.value, buffer));
    }
    return next_ < metrics_.size();
  }

 private:
  // A histogram's value column: its count, its sum, and the quantiles
  // estimated as Prometheus's histogram_quantile estimates them.
  std::string_view histogram_text(const HistogramState& histogram) {
    std::string& text = histogram_text_;
    text = "count=" + format_value(static_cast<double>(histogram.count)) +
           " sum=" + format_value(histogram.sum);
    for (const auto& [label, q] : {std::pair<const char*, double>{" p50=", 0.5},
                                   {" p90=", 0.9},
                                   {" p99=", 0.99}}) {
      text += label;
      text += format_value(estimate_quantile(histogram, q));
    }
    return text;
  }

  void write_row(TextWriter& out, std::string_view name, std::string_view type,
                 std::string_view value) const {
    out += name;
    out.append(name_width_ - display_width(name) + 2, ' ');
    out += type;
    out.append(type_width_ - display_width(type) + 2, ' ');
    out += value;
    out += '\n';
  }

  const Exposition& exposition_;
  const std::vector<MetricEvent>& metrics_;
  std::string scratch_;
  std::string histogram_text_;
  std::size_t name_width_ = display_width("NAME");
  std::size_t type_width_ = display_width("TYPE");
  bool header_written_ = false;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<Serialization> start_table(const Exposition& exposition) {
  return std::make_unique<TableSerialization>(exposition);
}

}  // namespace metrics_tee
