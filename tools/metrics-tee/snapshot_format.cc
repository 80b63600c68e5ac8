/*
 * Renders a list of metrics as a table, JSON or Prometheus text, streaming it through a
 * PieceWriter that buffers up to kMaxPieceSize bytes and passes them to the caller's sink. The
 * free render() picks the format's renderer, which walks the metrics and returns finish(), so the
 * last partial piece goes out and a refusal by the sink reaches the caller. Prometheus text also
 * needs a SeriesPlan, made before any output, which settles the series names and which metrics
 * form a family. SnapshotRenderer differs only in building that plan with a name memory it shares
 * between calls under its mutex.
 */
#include "snapshot_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "prometheus_labels.h"
#include "text_escape.h"

namespace metrics_tee {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

namespace {

// Collects text and hands it to a sink in pieces of kMaxPieceSize bytes, so
// that no line, however long its name, is ever held whole.
class PieceWriter {
 public:
  // Only a reference to the sink is kept, so the sink must outlive the writer. Reserving a full
  // piece up front spares the buffer from growing later.
  explicit PieceWriter(const TextSink& sink) : sink_(sink) {
    buffer_.reserve(kMaxPieceSize);
  }

  // Fills the buffer to the brim, flushes, and repeats until the rest fits. With 10 bytes of room,
  // a text of 25 sends 10 off with the full piece and leaves 15 buffered. A buffer that is exactly
  // full waits for the next byte or for finish(), so the sink never gets an empty piece.
  PieceWriter& operator+=(std::string_view text) {
    while (text.size() > kMaxPieceSize - buffer_.size()) {
      const std::size_t room = kMaxPieceSize - buffer_.size();
      buffer_.append(text.data(), room);
      text.remove_prefix(room);
      flush();
    }
    buffer_.append(text.data(), text.size());
    return *this;
  }

  PieceWriter& operator+=(char c) {
    if (buffer_.size() == kMaxPieceSize) flush();
    buffer_ += c;
    return *this;
  }

  void append(std::size_t count, char c) {
    while (count > 0) {
      if (buffer_.size() == kMaxPieceSize) flush();
      const std::size_t n = std::min(count, kMaxPieceSize - buffer_.size());
      buffer_.append(n, c);
      count -= n;
    }
  }

  // False once the sink has refused a piece; what follows is dropped.
  bool ok() const { return ok_; }

  // Hands over what is left. Returns ok().
  bool finish() {
    // Without this call the tail of the output, or all of a short one, would never reach the sink.
    if (!buffer_.empty()) flush();
    return ok_;
  }

 private:
  // The buffer is emptied even after a refusal. Later appends therefore stay within the same
  // memory and are dropped, and callers need to check ok() only where stopping early saves work.
  void flush() {
    if (ok_ && !sink_(buffer_)) ok_ = false;
    buffer_.clear();
  }

  const TextSink& sink_;
  std::string buffer_;
  bool ok_ = true;
};

// Ample for both forms used: the shortest scientific form of a double takes at most 24 characters,
// and the fixed form is used only for exponents from -7 to 20. value_text() relies on this and
// does not check for a conversion error.
constexpr std::size_t kValueBuffer = 512;

// format_value() into `buffer`.
std::string_view value_text(double value, char (&buffer)[kValueBuffer]) {
  // NaN and the infinities must leave here, since their text has no exponent for the code below to
  // find. The view returned points at a literal here and into `buffer` further down, so the buffer
  // must outlive it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, written out in full where that stays
  // readable (as JavaScript prints numbers): 200000000 rather than 2e+08.
  char* const end = buffer + kValueBuffer;
  std::to_chars_result result =
      std::to_chars(buffer, end, value, std::chars_format::scientific);
  const char* e = std::find(buffer, result.ptr, 'e');
  int exponent = 0;
  // from_chars() accepts a minus sign but not a plus, so the plus is stepped over. For 2e8 the
  // text is 2e+08, the exponent 8, and the number is written again as 200000000; 1e21 keeps its
  // scientific form.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), result.ptr, exponent);
  if (exponent >= -7 && exponent < 21) {
    result = std::to_chars(buffer, end, value, std::chars_format::fixed);
  }
  return {buffer, static_cast<std::size_t>(result.ptr - buffer)};
}

void append_value(PieceWriter& out, double value) {
  char buffer[kValueBuffer];
  out += value_text(value, buffer);
}

void append_hex(PieceWriter& out, unsigned char byte) {
  std::string digits;
  // The qualification is needed: this overload hides the one that appends to a string.
  metrics_tee::append_hex(digits, byte);
  out += digits;
}

// `name` as terminal_safe() shows it, built in `scratch` only when it
// differs (printable ASCII without a backslash shows as it is).
std::string_view shown(std::string_view name, std::string& scratch) {
  // Bytes from 0x80 up fail this test whether char is signed or not: they are either negative or
  // above 0x7F. The result may point into `scratch`, so it holds only until `scratch` is next
  // changed.
  const bool as_is = std::all_of(name.begin(), name.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '\\';
  });
  if (as_is) return name;
  scratch = terminal_safe(name);
  return scratch;
}

// --- table -----------------------------------------------------------------

bool render_table(const std::vector<MetricEvent>& metrics, PieceWriter& out) {
  // The first pass finds the column widths and the second writes the rows, so each name is made
  // displayable twice rather than all of them being stored.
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
    // Padding counts terminal columns, not bytes. The widths are maxima over these same names and
    // the heading, so the subtraction cannot go below zero. If the longest name takes 10 columns,
    // a name of one column gets 11 spaces.
    out.append(name_width - display_width(name) + 2, ' ');
    out += type;
    out.append(type_width - display_width(type) + 2, ' ');
    out += value;
    out += '\n';
  };
  write_row("NAME", "TYPE", "VALUE");
  for (const MetricEvent& m : metrics) {
    char buffer[kValueBuffer];
    write_row(shown(m.name, scratch), type_name(m.type),
              value_text(m.value, buffer));
    if (!out.ok()) break;
  }
  return out.finish();
}

// --- JSON ------------------------------------------------------------------

// A JSON string literal of UTF-8 `text`; bytes that are not UTF-8 become
// U+FFFD, one for each byte.
void append_json_string(PieceWriter& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Printable ASCII other than '"' and '\\' goes out as it is, in runs.
    std::size_t run = 0;
    // Testing both bounds also stops the run at bytes of 0x80 and up, which then go through the
    // UTF-8 decoder.
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F &&
           text[run] != '"' && text[run] != '\\') {
      ++run;
    }
    out += text.substr(0, run);
    text.remove_prefix(run);
    if (text.empty()) break;
    const Utf8Char ch = decode_utf8(text);
    // A zero length marks a byte that starts no valid sequence. Skipping just that byte lets
    // decoding resume at the next one, and guarantees that the loop moves on.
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
          out += text.substr(0, ch.length);
        }
    }
    text.remove_prefix(ch.length);
  }
  out += '"';
}

// ", "family": ..., "labels": {...}" for a name of the labelled form.
void append_json_labels(PieceWriter& out, const LabelledName& name,
                        std::string& scratch) {
  out += ", \"family\": ";
  append_json_string(out, name.family);
  out += ", \"labels\": {";
  for (std::size_t i = 0; i < name.labels.size(); ++i) {
    if (i > 0) out += ", ";
    append_json_string(out, name.labels[i].name);
    out += ": ";
    scratch.clear();
    // The label value is still in its escaped form inside the metric name. It is unescaped first
    // so that JSON readers get the real value and not two layers of escapes. The call appends,
    // hence the clear() before it.
    append_unescaped_label_value(scratch, name.labels[i].value);
    append_json_string(out, scratch);
  }
  out += '}';
}

bool render_json(const std::vector<MetricEvent>& metrics, PieceWriter& out) {
  if (metrics.empty()) {
    out += "[]\n";
    return out.finish();
  }
  out += "[\n";
  std::string scratch;
  LabelledName labelled;
  for (std::size_t i = 0; i < metrics.size() && out.ok(); ++i) {
    const MetricEvent& m = metrics[i];
    out += "  {\"name\": ";
    append_json_string(out, m.name);
    if (!is_valid_utf8(m.name)) {
      // The name above lost bytes; these are all of them, exactly.
      out += ", \"name_hex\": \"";
      for (unsigned char b : m.name) append_hex(out, b);
      out += '"';
    }
    if (parse_labelled_name(m.name, labelled)) {
      append_json_labels(out, labelled, scratch);
    }
    out += ", \"type\": \"";
    out += type_name(m.type);
    out += "\", \"value\": ";
    // JSON has no number for NaN or the infinities, so these go out as strings and a reader must
    // accept both kinds of value.
    if (std::isfinite(m.value)) {
      append_value(out, m.value);
    } else {
      out += '"';
      append_value(out, m.value);
      out += '"';
    }
    // JSON allows no comma after the last element. If the sink refuses a piece the loop ends
    // early, and the closing bracket is then dropped by the writer.
    out += i + 1 < metrics.size() ? "},\n" : "}\n";
  }
  out += "]\n";
  return out.finish();
}

// --- Prometheus --------------------------------------------------------------

// Prometheus has no "unrecognized"; its word for an unknown kind is untyped.
std::string_view prometheus_type(MetricType type) {
  return type == MetricType::unrecognized ? "untyped" : type_name(type);
}

// HELP text knows two escapes, "\\" and "\n". The name is made terminal-safe
// first, so its only backslashes are its own escapes.
void append_help_text(PieceWriter& out, std::string_view name,
                      std::string& scratch) {
  std::string_view text = shown(name, scratch);
  // Copies up to and including each backslash, adds a second, and continues after it, so the added
  // one is not doubled again. A newline byte is already shown as \x0a and becomes \\x0a here.
  for (std::size_t slash; (slash = text.find('\\')) != text.npos;) {
    out += text.substr(0, slash + 1);
    out += '\\';
    text.remove_prefix(slash + 1);
  }
  out += text;
}

// A family's "# HELP" line is begin_header(), the help text, end_header().
void begin_header(PieceWriter& out, std::string_view family) {
  out += "# HELP ";
  out += family;
  out += ' ';
}

void end_header(PieceWriter& out, std::string_view family,
                std::string_view type) {
  out += "\n# TYPE ";
  out += family;
  out += ' ';
  out += type;
  out += '\n';
}

// Ties a field of SelfCounts, by member pointer, to its help text.
struct SelfMetric {
  std::uint64_t SelfCounts::*count;
  std::string_view help;
};
// Entry k is written under kSelfMetricNames[k], so both arrays must keep the same order. The
// assertion below compares only their lengths.
const SelfMetric kSelfMetrics[] = {
    {&SelfCounts::lines_read, "Lines metrics-tee read from its inputs."},
    {&SelfCounts::metric_lines, "Metric lines metrics-tee captured."},
    {&SelfCounts::malformed_lines,
     "Lines metrics-tee ignored: marked as metric lines, but malformed."},
};
static_assert(std::size(kSelfMetrics) == std::size(kSelfMetricNames));

bool render_prometheus(const std::vector<MetricEvent>& metrics,
                       const SeriesPlan& plan, const SelfCounts* self,
                       PieceWriter& out) {
  WantedSeries wanted;
  std::string family;
  std::string scratch;
  for (std::size_t first = 0; first < metrics.size() && out.ok(); ++first) {
    // The text format wants all samples of a family in one group. Metrics that do not start a
    // family are passed over here and written by the inner loop, which follows the plan's links
    // from the family's first metric.
    if (!plan.starts_family(first)) continue;
    for (std::size_t i = first; i != SeriesPlan::kEnd;
         i = plan.next_in_family(i)) {
      const MetricEvent& m = metrics[i];
      // Fills `wanted` with what this metric asks for, which the plan needs to give the final
      // family name. The two can differ: a counter named requests is written as requests_total,
      // and its HELP line still quotes requests.
      want_series(m, wanted);
      family.clear();
      plan.append_family_name(i, wanted, family);
      if (i == first) {
        begin_header(out, family);
        out += type_name(m.type);
        out += " \"";
        append_help_text(out, wanted.parts.family, scratch);
        out += "\" captured by metrics-tee";
        end_header(out, family, prometheus_type(m.type));
      }
      out += family;
      if (!wanted.parts.labels.empty()) {
        // The separator is an opening brace once and a comma from then on, giving {a="1",b="2"};
        // without labels no braces are written.
        char separator = '{';
        for (const Label& label : wanted.parts.labels) {
          out += separator;
          out += label.name;
          out += "=\"";
          out += label.value;  // escaped as the format escapes
          out += '"';
          separator = ',';
        }
        out += '}';
      }
      out += ' ';
      append_value(out, m.value);
      out += '\n';
    }
  }
  if (self != nullptr) {
    for (std::size_t k = 0; k < std::size(kSelfMetrics); ++k) {
      const std::string_view name = kSelfMetricNames[k];
      begin_header(out, name);
      out += kSelfMetrics[k].help;
      end_header(out, name, "counter");
      out += name;
      out += ' ';
      // Written straight from the integer, so large counts are not rounded through a double.
      out += std::to_string(self->*kSelfMetrics[k].count);
      out += '\n';
    }
  }
  return out.finish();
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
  char buffer[kValueBuffer];
  return std::string(value_text(value, buffer));
}

bool render(Format format, const std::vector<MetricEvent>& metrics,
            const SelfCounts* self, const TextSink& out) {
  PieceWriter writer(out);
  switch (format) {
    case Format::table:
      return render_table(metrics, writer);
    case Format::json:
      return render_json(metrics, writer);
    case Format::prometheus:
      break;
  }
  // The null argument means no name memory, so the names follow from this snapshot alone. The flag
  // tells the plan whether the tool's own names are taken.
  const SeriesPlan plan(metrics, self != nullptr, nullptr);
  return render_prometheus(metrics, plan, self, writer);
}

std::string render(Format format, const std::vector<MetricEvent>& metrics) {
  std::string text;
  // The sink never refuses a piece, so the result of render() has nothing to report.
  render(format, metrics, nullptr, [&](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

SnapshotRenderer::SnapshotRenderer(Format format) : format_(format) {}

bool SnapshotRenderer::render(const std::vector<MetricEvent>& metrics,
                              const SelfCounts* self, const TextSink& out) {
  // The other formats use the captured names as they are and need neither the name memory nor the
  // lock.
  if (format_ != Format::prometheus) {
    return metrics_tee::render(format_, metrics, self, out);
  }
  std::unique_ptr<const SeriesPlan> plan;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The plan is held by pointer so that it can be built inside the locked block and used after
    // it. Writing under the lock would let one slow sink block every other thread that renders
    // Prometheus text.
    plan =
        std::make_unique<const SeriesPlan>(metrics, self != nullptr, &names_);
  }
  PieceWriter writer(out);
  return render_prometheus(metrics, *plan, self, writer);
}

std::vector<std::string> prometheus_names(
    const std::vector<MetricEvent>& metrics) {
  return family_names(metrics, SeriesPlan(metrics, false, nullptr));
}

}  // namespace metrics_tee
