// Recognising and parsing metric lines.

#include "metrics/line_format.h"

#include <locale.h>

#include <boost/range/iterator_range.hpp>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "line_parser.h"
#include "metrics/capture.h"

namespace vorel::metrics {

const std::string counter_tag = "[metric:counter]";
const std::string gauge_tag = "[metric:gauge]";

namespace {

using Token = boost::iterator_range<std::string::const_iterator>;

// A sequence that boost::split can fill without allocating: it keeps the
// first three tokens and counts the rest, which is all a metric line needs.
class FirstTokens {
 public:
  static constexpr std::size_t kKept = 3;

  using value_type = Token;
  using iterator = const Token*;
  using const_iterator = const Token*;

  FirstTokens() = default;

  // boost::split builds the result from its own two iterators, which it
  // drops afterwards, so they are walked in place rather than copied: a copy
  // copies the finder each one holds.
  template <typename InputIt>
  FirstTokens(InputIt&& first, InputIt&& last) {
    for (; first != last; ++first) {
      if (count_ < kKept) kept_[count_] = *first;
      ++count_;
    }
  }

  void swap(FirstTokens& other) noexcept {
    std::swap(kept_, other.kept_);
    std::swap(count_, other.count_);
  }

  // The number of tokens the line held, kept or not.
  std::size_t count() const { return count_; }

  const Token& operator[](std::size_t i) const { return kept_[i]; }

  iterator begin() const { return kept_; }
  iterator end() const { return kept_ + (count_ < kKept ? count_ : kKept); }

 private:
  Token kept_[kKept];
  std::size_t count_ = 0;
};

std::string_view view_of(const std::string& line, const Token& token) {
  return std::string_view(line).substr(token.begin() - line.begin(),
                                       token.size());
}

MetricType type_of(std::string_view token) {
  if (token == counter_tag) return MetricType::counter;
  if (token == gauge_tag) return MetricType::gauge;
  return MetricType::unrecognized;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Most values are plain decimals such as 12 or -0.25. For those, from_chars
// gives the same correctly rounded double that strtod does, without a locale
// and several times faster. Gives nothing for anything else: white space, a
// plus sign, an exponent, the hexadecimal form, inf and nan, and numbers long
// enough that they might be out of range all go to strtod_l.
std::optional<double> read_plain_decimal(const char* text) {
  constexpr std::ptrdiff_t kMaxLength = 64;  // far from any range error
  const char* p = text;
  if (*p == '-') ++p;
  const char* const digits = p;
  while (is_digit(*p)) ++p;
  bool any_digit = p != digits;
  if (*p == '.') {
    const char* const fraction = ++p;
    while (is_digit(*p)) ++p;
    any_digit = any_digit || p != fraction;
  }
  // strtod would go on into an exponent ("1e5") or a hexadecimal number
  // ("0x10"); anything else ends the number.
  if (!any_digit || p - text > kMaxLength || *p == 'e' || *p == 'E' ||
      *p == 'x' || *p == 'X') {
    return std::nullopt;
  }
  double value;
  const std::from_chars_result result = std::from_chars(text, p, value);
  if (result.ec != std::errc() || result.ptr != p) return std::nullopt;
  return value;
}

// Reads the number at the start of the NUL-terminated `text` as strtod() does
// in the "C" locale, so that a host's setlocale() cannot change what a metric
// line means. Gives nothing when no number is there or it is out of range.
// errno is left as it was unless the conversion reports an error.
std::optional<double> read_value(const char* text) {
  if (std::optional<double> plain = read_plain_decimal(text)) return plain;

  // glibc hands out its built-in, static "C" locale object here: nothing is
  // allocated and nothing needs freeing.
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return std::nullopt;

  const int saved_errno = errno;
  errno = 0;
  char* end = nullptr;
  const double value = strtod_l(text, &end, c_locale);
  const bool range_error = errno == ERANGE;
  if (errno == 0) errno = saved_errno;

  if (end == text || range_error) return std::nullopt;
  return value;
}

}  // namespace

MetricType Capture::parse_type(const std::string& token) const noexcept {
  return type_of(token);
}

namespace detail {

std::optional<MetricEvent> read_metric_line(const std::string& line) {
  FirstTokens tokens;
  split_at_spaces(tokens, line);
  if (tokens.count() != 3) return std::nullopt;

  // The value is the last token, so it runs to the end of the line and
  // c_str() gives it a terminator without copying it.
  const auto value_offset = tokens[2].begin() - line.begin();
  const std::optional<double> value = read_value(line.c_str() + value_offset);
  if (!value) return std::nullopt;

  return MetricEvent(std::string(tokens[1].begin(), tokens[1].end()),
                     type_of(view_of(line, tokens[0])), *value);
}

}  // namespace detail

std::optional<MetricEvent> Capture::parse_line(
    const std::string& line) const noexcept {
  try {
    return detail::read_metric_line(line);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorel::metrics
