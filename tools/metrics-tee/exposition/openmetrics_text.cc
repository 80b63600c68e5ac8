// OpenMetrics 1.0 text: each family's TYPE and HELP lines, then its
// samples, a counter's under the family name with "_total" and, where the
// run knows when it first saw the series, "_created"; "# EOF" at the end.

#include <optional>

#include "serializers.h"

namespace metrics_tee {

using vorel::metrics::MetricType;

namespace {

constexpr std::string_view kTotal = "_total";

std::string_view openmetrics_type(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::unrecognized:
      break;
  }
  return "unknown";
}

// HELP text knows three escapes: "\\", "\n" and "\"".
void append_help_text(TextWriter& out, std::string_view text) {
  std::size_t run = 0;  // bytes that go out as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && c != '"') continue;
    out += text.substr(run, i - run);
    out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
    run = i + 1;
  }
  out += text.substr(run);
}

class OpenMetricsSerialization final : public Serialization {
 public:
  explicit OpenMetricsSerialization(const Exposition& exposition)
      : family_(exposition) {}

  bool write_some(TextWriter& out) override {
    const std::size_t start = out.pieces();
    while (out.pieces() == start) {
      if (!in_family_) {
        if (!family_.next_family()) {
          out += "# EOF\n";
          return false;
        }
        write_metadata(out);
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

 private:
  // A counter's family is its exposed name without "_total", which its
  // sample name carries.
  std::string_view family_name() const {
    std::string_view name = family_.name();
    if (family_.type() == MetricType::counter && name.size() > kTotal.size() &&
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
    out += openmetrics_type(family_.type());
    out += "\n# HELP ";
    out += name;
    out += ' ';
    append_help_text(out, family_.help());
    out += '\n';
  }

  // The sample, and a counter's _created when the run knows it. Label
  // values keep their escapes, the same three as the text format's.
  void write_sample(TextWriter& out) {
    out += family_.name();
    write_labels(out);
    out += ' ';
    out.append_value(family_.value());
    out += '\n';
    if (family_.type() != MetricType::counter) return;
    if (const std::optional<double> created = family_.created()) {
      out += family_name();
      out += "_created";
      write_labels(out);
      out += ' ';
      out.append_value(*created);
      out += '\n';
    }
  }

  void write_labels(TextWriter& out) {
    char separator = '{';
    for (const Label& label : family_.labels()) {
      out += separator;
      out += label.name;
      out += "=\"";
      out += label.value;
      out += '"';
      separator = ',';
    }
    if (separator != '{') out += '}';
  }

  Exposition::FamilyCursor family_;
  bool in_family_ = false;
};

}  // namespace

std::unique_ptr<Serialization> start_openmetrics_text(
    const Exposition& exposition) {
  return std::make_unique<OpenMetricsSerialization>(exposition);
}

}  // namespace metrics_tee
