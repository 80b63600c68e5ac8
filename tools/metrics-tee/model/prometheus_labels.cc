/*
 * Reads and writes metric names that carry labels, in a single pass over the bytes. Parsing yields
 * views into the caller's name, which must outlive them; the canonical form is made by parsing,
 * dropping empty values, sorting what remains and writing it out again. Values stay escaped all
 * the way through, so nothing has to be escaped again on output. The small scanners at the top
 * return a length, with 0 meaning no match, and the parser advances by that length.
 */
#include "model/prometheus_labels.h"

#include <algorithm>
#include <array>

#include "base/text_escape.h"

namespace metrics_tee {

namespace {

constexpr bool is_letter_or_underscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the label name at the start of `text` (0 if none).
std::size_t label_name_length(std::string_view text) {
  if (text.empty() || !is_letter_or_underscore(text[0])) return 0;
  std::size_t n = 1;
  while (n < text.size() &&
         (is_letter_or_underscore(text[n]) || is_digit(text[n]))) {
    ++n;
  }
  return n;
}

// The length of the quoted value at the start of `text`, both quotes
// included (0 if the quotes or an escape are wrong).
std::size_t quoted_length(std::string_view text) {
  if (text.empty() || text[0] != '"') return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') return i + 1;
    if (text[i] == '\\') {
      // Steps onto the escaped byte, so an escaped quote does not end the value: the six bytes
      // "a\"b" give 6. A backslash as the last byte has nothing to escape.
      if (++i == text.size()) return 0;
      if (text[i] != '\\' && text[i] != '"' && text[i] != 'n') return 0;
    }
  }
  return 0;
}

bool names_a_label_twice(const std::vector<Label>& labels) {
  // Pairwise for the handful a name usually has; sorted for a hostile many.
  constexpr std::size_t kPairwiseLimit = 16;
  if (labels.size() <= kPairwiseLimit) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (labels[i].name == labels[j].name) return true;
      }
    }
    return false;
  }
  // Views are sorted rather than the labels, which keep the order they were written in.
  std::vector<std::string_view> names;
  names.reserve(labels.size());
  for (const Label& label : labels) names.push_back(label.name);
  std::sort(names.begin(), names.end());
  // Sorting puts equal names side by side, so checking neighbours is enough.
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// [a-zA-Z0-9_:] as a table: every name written is checked more than once.
constexpr std::array<bool, 256> kMetricNameBytes = [] {
  std::array<bool, 256> bytes{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    bytes[b] = is_letter_or_underscore(c) || is_digit(c) || c == ':';
  }
  return bytes;
}();

}  // namespace

bool is_metric_name_byte(char c) {
  // Plain char may be signed; without the cast a byte of 0x80 or more could index before the
  // table.
  return kMetricNameBytes[static_cast<unsigned char>(c)];
}

bool is_metric_name(std::string_view text) {
  if (text.empty() || is_digit(text[0])) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return kMetricNameBytes[static_cast<unsigned char>(c)];
  });
}

bool is_label_name(std::string_view text) {
  // A length equal to the whole text means no byte was left over.
  return !text.empty() && label_name_length(text) == text.size() &&
         text.substr(0, 2) != "__";
}

bool parse_labelled_name(std::string_view name, LabelledName& out) {
  const std::size_t brace = name.find('{');
  // The first brace ends the family, as later ones may stand inside a quoted value. Finding it
  // also proves that the name is not empty, which back() needs.
  if (brace == std::string_view::npos || name.back() != '}') return false;
  out.family = name.substr(0, brace);
  out.labels.clear();
  if (!is_metric_name(out.family)) return false;

  std::string_view rest = name.substr(brace + 1);
  for (;;) {
    // Tested at the top of the loop, this accepts both "{}" and a trailing comma. In "{,}" or
    // after a second comma the label name has length 0 and the name is refused.
    if (rest == "}") break;
    const std::size_t name_length = label_name_length(rest);
    const std::string_view label = rest.substr(0, name_length);
    if (name_length == 0 || label.substr(0, 2) == "__") return false;
    rest.remove_prefix(name_length);
    if (rest.empty() || rest[0] != '=') return false;
    rest.remove_prefix(1);
    const std::size_t quoted = quoted_length(rest);
    if (quoted == 0) return false;
    // A quoted length that is not 0 is at least 2, so "" gives an empty view and the subtraction
    // cannot wrap.
    const std::string_view value = rest.substr(1, quoted - 2);
    // The escapes are ASCII and cannot split a UTF-8 sequence, so the value
    // is valid UTF-8 unescaped exactly when it is as written.
    if (!is_valid_utf8(value)) return false;
    out.labels.push_back({label, value});
    rest.remove_prefix(quoted);
    if (rest.empty()) return false;
    if (rest[0] == ',') {
      rest.remove_prefix(1);
    } else if (rest != "}") {
      return false;
    }
  }
  return !names_a_label_twice(out.labels);
}

void append_labelled_name(std::string& out, std::string_view family,
                          const std::vector<Label>& labels) {
  out += family;
  // Also records whether a label was written: if it is still '{' after the loop, neither brace is
  // wanted.
  char separator = '{';
  for (const Label& label : labels) {
    out += separator;
    out += label.name;
    out += "=\"";
    out += label.value;
    out += '"';
    separator = ',';
  }
  if (separator != '{') out += '}';
}

bool canonical_labelled_name(std::string_view name, LabelledName& parts,
                             std::string& out) {
  if (!parse_labelled_name(name, parts)) return false;
  std::vector<Label>& labels = parts.labels;
  // Runs after the parser's check for repeated names, so {a="",a="1"} is refused rather than
  // reduced to one label.
  labels.erase(std::remove_if(labels.begin(), labels.end(),
                              [](const Label& l) { return l.value.empty(); }),
               labels.end());
  // The names are distinct by now, so an unstable sort still gives one order.
  std::sort(labels.begin(), labels.end(),
            [](const Label& a, const Label& b) { return a.name < b.name; });
  // The parts still point into the name, so the name must not be a view of this output string.
  out.clear();
  append_labelled_name(out, parts.family, labels);
  return true;
}

void append_unescaped_label_value(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has no partner and is copied as it is.
    if (value[i] == '\\' && i + 1 < value.size()) {
      ++i;
      out += value[i] == 'n' ? '\n' : value[i];
    } else {
      out += value[i];
    }
  }
}

}  // namespace metrics_tee
