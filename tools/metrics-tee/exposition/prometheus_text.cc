// The Prometheus text exposition format, version 0.0.4: each family's HELP
// and TYPE lines, then its samples.

#include <cmath>

#include "exposition/serializers.h"

namespace metrics_tee {

using vorel::metrics::MetricType;

namespace {

// Prometheus has no "unrecognized"; its word for an unknown kind is untyped.
std::string_view prometheus_type(MetricType type) {
  return type == MetricType::unrecognized ? "untyped" : type_name(type);
}

class PrometheusTextSerialization final : public FamilyWalk {
 public:
  using FamilyWalk::FamilyWalk;

 private:
  void begin_family(TextWriter& out) override {
    const std::string& name = family_.name();
    out += "# HELP ";
    out += name;
    out += ' ';
    // HELP text knows two escapes here, "\\" and "\n".
    append_help_text(out, family_.help(), /*escape_quotes=*/false);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += prometheus_type(family_.type());
    out += '\n';
  }

  void write_sample(TextWriter& out) override {
    if (const HistogramState* histogram = family_.histogram()) {
      write_histogram(out, family_, *histogram, /*openmetrics=*/false);
      return;
    }
    out += family_.name();  // the same for every series of the family
    append_label_set(out, family_.labels());
    out += ' ';
    out.append_value(family_.value());
    out += '\n';
  }
};

}  // namespace

bool FamilyWalk::write_some(TextWriter& out) {
  const std::size_t start = out.pieces();
  while (out.pieces() == start) {
    if (!in_family_) {
      if (!family_.next_family()) {
        end(out);
        return false;
      }
      begin_family(out);
      in_family_ = true;
    }
    if (!family_.next_series()) {
      in_family_ = false;
      continue;
    }
    write_sample(out);
  }
  return true;
}

void append_help_text(TextWriter& out, std::string_view text,
                      bool escape_quotes) {
  std::size_t run = 0;  // bytes that go out as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (c != '"' || !escape_quotes)) continue;
    out += text.substr(run, i - run);
    out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
    run = i + 1;
  }
  out += text.substr(run);
}

void append_label_set(TextWriter& out, const std::vector<Label>& labels,
                      const double* le, bool openmetrics) {
  char separator = '{';
  for (const Label& label : labels) {
    out += separator;
    out += label.name;
    out += "=\"";
    out += label.value;  // escaped as both text formats escape
    out += '"';
    separator = ',';
  }
  if (le != nullptr) {
    out += separator;
    out += "le=\"";
    append_le(out, *le, openmetrics);
    out += '"';
    separator = ',';
  }
  if (separator != '{') out += '}';
}

void append_le(TextWriter& out, double le, bool openmetrics) {
  char buffer[kValueTextSize];
  const std::string_view text = value_text(le, buffer);
  out += text;
  // OpenMetrics writes a whole bound as 1.0, never 1.
  if (openmetrics && std::isfinite(le) &&
      text.find_first_of(".e") == std::string_view::npos) {
    out += ".0";
  }
}

void write_histogram(TextWriter& out, const Exposition::FamilyCursor& family,
                     const HistogramState& histogram, bool openmetrics) {
  // OpenMetrics allows no _sum beside a bucket below zero, nor one that is
  // NaN or negative (it is counter-like there), and no _count without a
  // _sum.
  const bool totals =
      !openmetrics || (histogram.bounds->front() >= 0 && histogram.sum >= 0);
  for (const HistogramSample& sample : histogram_samples(histogram)) {
    if (!sample.bucket && !totals) continue;
    out += family.name();
    out += sample.suffix;
    if (sample.bucket) {
      append_label_set(out, family.labels(), &sample.le, openmetrics);
    } else {
      append_label_set(out, family.labels());
    }
    out += ' ';
    out.append_value(sample.value);
    out += '\n';
  }
}

std::unique_ptr<Serialization> start_prometheus_text(
    const Exposition& exposition) {
  return std::make_unique<PrometheusTextSerialization>(exposition);
}

}  // namespace metrics_tee
