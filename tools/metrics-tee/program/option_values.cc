/*
 * Turns the text of option values into numbers, or into words that say what is wrong with them. A
 * duration is tried first as a plain decimal and then as a run of whole numbers with units, and
 * both readings meet in one range check. A header is checked name first, then value, and its
 * messages quote the name only. The number readers refuse by returning nothing, while for the
 * header check nothing means that all is well.
 */
#include "program/option_values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "base/text_escape.h"
#include "net/host_port.h"

namespace metrics_tee {

namespace {

constexpr double kYear = 31536000;

// A decimal number, "15" or "0.5", or nothing.
std::optional<double> parse_decimal(std::string_view t) {
  const std::string_view digits = "0123456789";
  const std::size_t whole = t.find_first_not_of(digits);
  const std::string_view rest = t.substr(std::min(whole, t.size()));
  // Digits must come first, or a point as in ".5"; the test of what follows refuses "1." and
  // "1.5s". An empty text would pass as 0, so parse_duration() refuses it beforehand.
  bool ok = whole != 0 || (!rest.empty() && rest[0] == '.');
  if (!rest.empty()) {
    ok = ok && rest[0] == '.' && rest.size() > 1 &&
         rest.find_first_not_of(digits, 1) == std::string_view::npos;
  }
  if (!ok || t.size() > 32) return std::nullopt;
  double value = 0;
  // Stays 0 until the point is seen, then is the worth of the last digit read: "0.25" adds 2 * 0.1
  // and 5 * 0.01.
  double scale = 0;
  for (char c : t) {
    if (c == '.') {
      scale = 1;
      continue;
    }
    if (scale == 0) {
      value = value * 10 + (c - '0');
    } else {
      scale /= 10;
      value += (c - '0') * scale;
    }
  }
  return value;
}

// Prometheus's units, in the order they must come.
constexpr struct {
  std::string_view unit;
  double seconds;
} kUnits[] = {{"y", kYear}, {"w", 604800}, {"d", 86400}, {"h", 3600},
              {"m", 60},    {"s", 1},      {"ms", 0.001}};

// "1h30m" and the like, or nothing.
std::optional<double> parse_units(std::string_view t) {
  double seconds = 0;
  std::size_t next = 0;  // the first unit that may still come
  while (!t.empty()) {
    std::size_t digits = 0;
    double count = 0;
    // A thirteenth digit is left in the text, where no unit matches it, so the whole is refused.
    while (digits < t.size() && digits < 12 && t[digits] >= '0' &&
           t[digits] <= '9') {
      count = count * 10 + (t[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    t.remove_prefix(digits);
    // The search starts after the last unit taken: "1h30m" gives 3600 + 1800, while "1m1h" finds
    // no "h" after "m" and is refused.
    std::size_t unit = next;
    // "m" is minutes unless "ms" follows.
    while (unit < std::size(kUnits) &&
           !(t.substr(0, kUnits[unit].unit.size()) == kUnits[unit].unit &&
             !(kUnits[unit].unit == "m" && t.substr(0, 2) == "ms"))) {
      ++unit;
    }
    if (unit == std::size(kUnits)) return std::nullopt;
    seconds += count * kUnits[unit].seconds;
    t.remove_prefix(kUnits[unit].unit.size());
    next = unit + 1;
  }
  return seconds;
}

// The fields the remote-write client sets itself: one given again would
// contradict the request or its framing.
constexpr std::string_view kClientHeaders[] = {
    "Content-Encoding",  "Content-Type",
    "Content-Length",    "X-Prometheus-Remote-Write-Version",
    "User-Agent",        "Host",
    "Transfer-Encoding", "Connection",
};

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An HTTP token: the characters a field name may have.
bool is_http_token(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    // isalnum may accept high bytes in some locales; a token is ASCII only.
    return std::isalnum(u) != 0 ? u < 0x80
                                : kMarks.find(c) != std::string_view::npos;
  });
}

}  // namespace

std::optional<unsigned> parse_count(const char* text, unsigned long most) {
  // strtoul skips leading spaces and takes a sign, turning "-1" into a huge number, so the first
  // character must be a digit.
  if (*text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success.
  errno = 0;
  const unsigned long count = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || count < 1 || count > most) {
    return std::nullopt;
  }
  return static_cast<unsigned>(count);
}

std::optional<double> parse_duration(const char* text, double least) {
  const std::string_view t(text);
  if (t.empty() || t.size() > 40) return std::nullopt;
  std::optional<double> seconds = parse_decimal(t);
  if (!seconds) seconds = parse_units(t);
  if (!seconds || *seconds < least || (*seconds == 0 && least > 0) ||
      *seconds > kYear) {
    return std::nullopt;
  }
  return seconds;
}

std::string shown(std::string_view value) {
  return terminal_safe(url_without_user_info(value));
}

std::optional<std::string> header_error(std::string_view text,
                                        std::string_view name) {
  if (text.find('=') == std::string_view::npos) {
    return std::string("use NAME=VALUE");
  }
  const std::string quoted = "'" + terminal_safe(name) + "'";
  if (!is_http_token(name)) {
    return "the name " + quoted +
           " is not an HTTP token (use letters, digits and !#$%&'*+-.^_`|~)";
  }
  for (const std::string_view reserved : kClientHeaders) {
    if (same_ignoring_case(name, reserved)) {
      return std::string(reserved) + " is set by metrics-tee itself";
    }
  }
  // The name must be the part of the text before "=", or this offset would miss the value or lie
  // past the end. The length 3 is given because the NUL would otherwise end the literal early.
  if (text.substr(name.size() + 1)
          .find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string_view::npos) {
    return "the value of " + quoted +
           " would break the line (no CR, LF or NUL)";
  }
  return std::nullopt;
}

}  // namespace metrics_tee
