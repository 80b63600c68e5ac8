// JSON: an array with one object a metric, its name as captured and, for a
// labelled name, its family and labels; a histogram's count, sum and
// cumulative buckets where others have a value.

#include <cmath>
#include <string>

#include "base/text_escape.h"
#include "exposition/serializers.h"

namespace metrics_tee {

namespace {

void append_hex(TextWriter& out, unsigned char byte) {
  std::string digits;
  metrics_tee::append_hex(digits, byte);
  out += digits;
}

// A JSON string literal of UTF-8 `text`; bytes that are not UTF-8 become
// U+FFFD, one for each byte.
void append_json_string(TextWriter& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Printable ASCII other than '"' and '\\' goes out as it is, in runs.
    std::size_t run = 0;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F &&
           text[run] != '"' && text[run] != '\\') {
      ++run;
    }
    out += text.substr(0, run);
    text.remove_prefix(run);
    if (text.empty()) break;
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
          out += text.substr(0, ch.length);
        }
    }
    text.remove_prefix(ch.length);
  }
  out += '"';
}

// ", "family": ..., "labels": {...}" for a series of a labelled name.
void append_json_labels(TextWriter& out, const Exposition::SeriesCursor& series,
                        std::string& scratch) {
  out += ", \"family\": ";
  append_json_string(out, series.family());
  out += ", \"labels\": {";
  const std::vector<Label>& labels = series.labels();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    append_json_string(out, labels[i].name);
    out += ": ";
    scratch.clear();
    append_unescaped_label_value(scratch, labels[i].value);
    append_json_string(out, scratch);
  }
  out += '}';
}

// A number, or a string ("NaN", "+Inf", "-Inf") where JSON has none.
void append_json_number(TextWriter& out, double value) {
  if (std::isfinite(value)) {
    out.append_value(value);
  } else {
    out += '"';
    out.append_value(value);
    out += '"';
  }
}

// ", "count": N, "sum": S, "buckets": [{"le": B, "count": C}, ...]" after
// the type, the counts cumulative, the last bucket's le "+Inf".
void write_histogram(TextWriter& out, const HistogramState& histogram) {
  out += "\", \"count\": ";
  out.append_value(static_cast<double>(histogram.count));
  out += ", \"sum\": ";
  append_json_number(out, histogram.sum);
  out += ", \"buckets\": [";
  const char* separator = "";
  for (const HistogramSample& sample : histogram_samples(histogram)) {
    if (!sample.bucket) continue;
    out += separator;
    out += "{\"le\": ";
    append_json_number(out, sample.le);
    out += ", \"count\": ";
    out.append_value(sample.value);
    out += '}';
    separator = ", ";
  }
  out += ']';
}

class JsonSerialization final : public Serialization {
 public:
  explicit JsonSerialization(const Exposition& exposition)
      : size_(exposition.metrics().size()), series_(exposition) {}

  bool write_some(TextWriter& out) override {
    const std::size_t start = out.pieces();
    if (size_ == 0) {
      out += "[]\n";
      return false;
    }
    if (written_ == 0) out += "[\n";
    while (out.pieces() == start && series_.next()) write_series(out);
    if (written_ < size_) return true;
    out += "]\n";
    return false;
  }

 private:
  void write_series(TextWriter& out) {
    const vorel::metrics::MetricEvent& m = series_.metric();
    out += "  {\"name\": ";
    append_json_string(out, m.name);
    if (!is_valid_utf8(m.name)) {
      // The name above lost bytes; these are all of them, exactly.
      out += ", \"name_hex\": \"";
      for (unsigned char b : m.name) append_hex(out, b);
      out += '"';
    }
    if (series_.labelled()) append_json_labels(out, series_, scratch_);
    out += ", \"type\": \"";
    out += type_name(m.type);
    if (const HistogramState* histogram = series_.histogram()) {
      write_histogram(out, *histogram);
    } else {
      out += "\", \"value\": ";
      append_json_number(out, m.value);
    }
    ++written_;
    out += written_ < size_ ? "},\n" : "}\n";
  }

  const std::size_t size_;
  Exposition::SeriesCursor series_;
  std::size_t written_ = 0;
  std::string scratch_;
};

}  // namespace

std::unique_ptr<Serialization> start_json(const Exposition& exposition) {
  return std::make_unique<JsonSerialization>(exposition);
}

}  // namespace metrics_tee
