// The aligned table: one row a metric, its name as captured, shown safely.

#include <algorithm>
#include <string>

#include "serializers.h"
#include "text_escape.h"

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

bool write_table(const Exposition& exposition, TextWriter& out) {
  const std::vector<MetricEvent>& metrics = exposition.metrics();
  std::string scratch;
  std::size_t name_width = display_width("NAME");
  std::size_t type_width = display_width("TYPE");
  for (const MetricEvent& m : metrics) {
    name_width = std::max(name_width, display_width(shown(m.name, scratch)));
    type_width = std::max(type_width, type_name(m.type).size());
  }
  const auto write_row = [&](std::string_view name, std::string_view type,
                             std::string_view value) {
    out += name;
    out.append(name_width - display_width(name) + 2, ' ');
    out += type;
    out.append(type_width - display_width(type) + 2, ' ');
    out += value;
    out += '\n';
  };
  write_row("NAME", "TYPE", "VALUE");
  for (const MetricEvent& m : metrics) {
    char buffer[kValueTextSize];
    write_row(shown(m.name, scratch), type_name(m.type),
              value_text(m.value, buffer));
    if (!out.ok()) break;
  }
  return out.finish();
}

}  // namespace metrics_tee
