// The Prometheus text exposition format, version 0.0.4: each family's HELP
// and TYPE lines, then its samples.

#include "serializers.h"

namespace metrics_tee {

using vorel::metrics::MetricType;

namespace {

// Prometheus has no "unrecognized"; its word for an unknown kind is untyped.
std::string_view prometheus_type(MetricType type) {
  return type == MetricType::unrecognized ? "untyped" : type_name(type);
}

// HELP text knows two escapes, "\\" and "\n".
void append_help_text(TextWriter& out, std::string_view text) {
  std::size_t run = 0;  // bytes that go out as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' && text[i] != '\n') continue;
    out += text.substr(run, i - run);
    out += text[i] == '\\' ? "\\\\" : "\\n";
    run = i + 1;
  }
  out += text.substr(run);
}

}  // namespace

bool write_prometheus_text(const Exposition& exposition, TextWriter& out) {
  Exposition::FamilyCursor family(exposition);
  while (out.ok() && family.next_family()) {
    const std::string& name = family.name();
    out += "# HELP ";
    out += name;
    out += ' ';
    append_help_text(out, family.help());
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += prometheus_type(family.type());
    out += '\n';
    while (family.next_series()) {
      out += family.name();  // the same for every series of the family
      char separator = '{';
      for (const Label& label : family.labels()) {
        out += separator;
        out += label.name;
        out += "=\"";
        out += label.value;  // escaped as the format escapes
        out += '"';
        separator = ',';
      }
      if (separator != '{') out += '}';
      out += ' ';
      out.append_value(family.value());
      out += '\n';
    }
  }
  return out.finish();
}

}  // namespace metrics_tee
