// OpenMetrics 1.0 text: each family's TYPE and HELP lines, then its
// samples, a counter's under the family name with "_total" and, where the
// run knows when it first saw the series, "_created"; "# EOF" at the end.
// A histogram's samples are its buckets, _sum and _count (which OpenMetrics
// allows only for a sum neither NaN nor below zero, and bounds not below
// zero), and _created where the run knows it. A counter with a series below
// zero or NaN, which folded increments may give but an OpenMetrics counter may
// not have, is written as "unknown" under its exposed name, the sample name it
// has as a counter.

#include <optional>

#include "exposition/serializers.h"

namespace metrics_tee {

using vorel::metrics::MetricType;

namespace {

constexpr std::string_view kTotal = "_total";

// OpenMetrics' word for a kind it does not know is unknown.
std::string_view openmetrics_type(MetricType type) {
  return type == MetricType::unrecognized ? "unknown" : type_name(type);
}

// What an OpenMetrics counter's _total may be: not NaN, not below zero.
bool counter_value(double value) { return value >= 0; }

class OpenMetricsSerialization final : public FamilyWalk {
 public:
  using FamilyWalk::FamilyWalk;

 private:
  void begin_family(TextWriter& out) override {
    counter_ = family_.type() == MetricType::counter &&
               family_.every_value(counter_value);
    write_metadata(out);
  }

  void end(TextWriter& out) override { out += "# EOF\n"; }

  // A counter's family is its exposed name without "_total", which its
  // sample name carries.
  std::string_view family_name() const {
    std::string_view name = family_.name();
    if (counter_ && name.size() > kTotal.size() &&
        name.substr(name.size() - kTotal.size()) == kTotal) {
      name.remove_suffix(kTotal.size());
    }
    return name;
  }

  void write_metadata(TextWriter& out) {
    const std::string_view name = family_name();
    out += "# TYPE ";
    out += name;
    out += ' ';
    out += counter_ || family_.type() != MetricType::counter
               ? openmetrics_type(family_.type())
               : openmetrics_type(MetricType::unrecognized);
    out += "\n# HELP ";
    out += name;
    out += ' ';
    // HELP text knows three escapes here: "\\", "\n" and "\"".
    append_help_text(out, family_.help(), /*escape_quotes=*/true);
    out += '\n';
  }

  // The sample, and a counter's _created when the run knows it. Label
  // values keep their escapes, the same three as the text format's.
  void write_sample(TextWriter& out) override {
    if (const HistogramState* histogram = family_.histogram()) {
      write_histogram(out, family_, *histogram, /*openmetrics=*/true);
      write_created(out);
      return;
    }
    out += family_.name();
    append_label_set(out, family_.labels());
    out += ' ';
    out.append_value(family_.value());
    out += '\n';
    if (counter_) write_created(out);
  }

  void write_created(TextWriter& out) {
    if (const std::optional<double> created = family_.created()) {
      out += family_name();
      out += "_created";
      append_label_set(out, family_.labels());
      out += ' ';
      out.append_value(*created);
      out += '\n';
    }
  }

  bool counter_ = false;  // the family is written as a counter
};

}  // namespace

std::unique_ptr<Serialization> start_openmetrics_text(
    const Exposition& exposition) {
  return std::make_unique<OpenMetricsSerialization>(exposition);
}

}  // namespace metrics_tee
