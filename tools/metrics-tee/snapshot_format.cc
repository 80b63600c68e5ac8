#include "snapshot_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <unordered_set>

#include "text_escape.h"

namespace metrics_tee {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

namespace {

constexpr std::string_view kTotal = "_total";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

std::string render_table(const std::vector<MetricEvent>& metrics) {
  struct Row {
    std::string name, type, value;
  };
  std::vector<Row> rows{{"NAME", "TYPE", "VALUE"}};
  for (const MetricEvent& m : metrics) {
    rows.push_back({terminal_safe(m.name), std::string(type_name(m.type)),
                    format_value(m.value)});
  }
  std::size_t name_width = 0;
  std::size_t type_width = 0;
  for (const Row& row : rows) {
    name_width = std::max(name_width, display_width(row.name));
    type_width = std::max(type_width, display_width(row.type));
  }
  std::string out;
  for (const Row& row : rows) {
    out += row.name;
    out.append(name_width - display_width(row.name) + 2, ' ');
    out += row.type;
    out.append(type_width - display_width(row.type) + 2, ' ');
    out += row.value;
    out += '\n';
  }
  return out;
}

// A JSON string literal of UTF-8 `text`; bytes that are not UTF-8 become
// U+FFFD, one for each byte.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const Utf8Char ch = decode_utf8(text);
    if (ch.length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    switch (ch.code_point) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch.code_point < 0x20) {
          out += "\\u00";
          append_hex(out, static_cast<unsigned char>(ch.code_point));
        } else {
          out.append(text.data(), ch.length);
        }
    }
    text.remove_prefix(ch.length);
  }
  out += '"';
}

std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) append_hex(out, b);
  return out;
}

std::string render_json(const std::vector<MetricEvent>& metrics) {
  if (metrics.empty()) return "[]\n";
  std::string out = "[\n";
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    const MetricEvent& m = metrics[i];
    out += "  {\"name\": ";
    append_json_string(out, m.name);
    if (!is_valid_utf8(m.name)) {
      // The name above lost bytes; these are all of them, exactly.
      out += ", \"name_hex\": \"" + hex_of(m.name) + '"';
    }
    out += ", \"type\": \"";
    out += type_name(m.type);
    out += "\", \"value\": ";
    if (std::isfinite(m.value)) {
      out += format_value(m.value);
    } else {
      out += '"' + format_value(m.value) + '"';
    }
    out += i + 1 < metrics.size() ? "},\n" : "}\n";
  }
  out += "]\n";
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte that may stand in a Prometheus metric name: [a-zA-Z0-9_:].
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
         c == '_' || c == ':';
}

bool is_prometheus_name(std::string_view name) {
  return !name.empty() && !is_digit(name[0]) &&
         std::all_of(name.begin(), name.end(), is_name_byte);
}

// Prometheus has no "unrecognized"; its word for an unknown kind is untyped.
std::string_view prometheus_type(MetricType type) {
  return type == MetricType::unrecognized ? "untyped" : type_name(type);
}

// HELP text knows two escapes, "\\" and "\n". The name comes in already
// terminal-safe, so its only backslashes are its own escapes.
std::string help_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string render_prometheus(const std::vector<MetricEvent>& metrics) {
  const std::vector<std::string> names = prometheus_names(metrics);
  std::string out;
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    const MetricEvent& m = metrics[i];
    const std::string& name = names[i];
    out += "# HELP " + name + ' ' + std::string(type_name(m.type)) + " \"" +
           help_escaped(terminal_safe(m.name)) + "\" captured by metrics-tee\n";
    out += "# TYPE " + name + ' ' + std::string(prometheus_type(m.type)) + '\n';
    out += name + ' ' + format_value(m.value) + '\n';
  }
  return out;
}

}  // namespace

std::optional<Format> parse_format(std::string_view name) {
  if (name == "table") return Format::table;
  if (name == "json") return Format::json;
  if (name == "prometheus") return Format::prometheus;
  return std::nullopt;
}

std::string_view type_name(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::unrecognized:
      break;
  }
  return "unrecognized";
}

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, written out in full where that stays
  // readable (as JavaScript prints numbers): 200000000 rather than 2e+08.
  char buffer[512];
  char* const end = buffer + sizeof buffer;
  std::to_chars_result result =
      std::to_chars(buffer, end, value, std::chars_format::scientific);
  const char* e = std::find(buffer, result.ptr, 'e');
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), result.ptr, exponent);
  if (exponent >= -7 && exponent < 21) {
    result = std::to_chars(buffer, end, value, std::chars_format::fixed);
  }
  return std::string(buffer, result.ptr);
}

std::string render(Format format, const std::vector<MetricEvent>& metrics) {
  switch (format) {
    case Format::table:
      return render_table(metrics);
    case Format::json:
      return render_json(metrics);
    case Format::prometheus:
      break;
  }
  return render_prometheus(metrics);
}

std::vector<std::string> prometheus_names(
    const std::vector<MetricEvent>& metrics) {
  struct Wanted {
    std::size_t index;
    int preference;    // 0 exact, 1 given "_total", 2 replaced bytes
    std::string stem;  // the name without any "_total" we add
    bool add_total;
  };
  std::vector<Wanted> wanted;
  wanted.reserve(metrics.size());
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    const MetricEvent& m = metrics[i];
    const bool valid = is_prometheus_name(m.name);
    std::string stem = m.name;
    if (!valid) {
      for (char& c : stem) {
        if (!is_name_byte(c)) c = '_';
      }
      if (stem.empty() || is_digit(stem[0])) stem.insert(0, 1, '_');
    }
    const bool add_total =
        m.type == MetricType::counter && !ends_with(stem, kTotal);
    wanted.push_back({i,
                      !valid      ? 2
                      : add_total ? 1
                                  : 0,
                      std::move(stem), add_total});
  }
  std::stable_sort(wanted.begin(), wanted.end(),
                   [](const Wanted& a, const Wanted& b) {
                     return a.preference < b.preference;
                   });

  std::vector<std::string> names(metrics.size());
  std::unordered_set<std::string> taken;
  for (const Wanted& w : wanted) {
    const std::string_view suffix = w.add_total ? kTotal : "";
    std::string name = w.stem + std::string(suffix);
    for (int n = 2; taken.count(name) != 0; ++n) {
      name = w.stem + '_' + std::to_string(n) + std::string(suffix);
    }
    taken.insert(name);
    names[w.index] = std::move(name);
  }
  return names;
}

}  // namespace metrics_tee
