#include "exposition/text_writer.h"

#include <charconv>
#include <cmath>

namespace metrics_tee {

std::string_view value_text(double value, char (&buffer)[kValueTextSize]) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, written out in full where that stays
  // readable (as JavaScript prints numbers): 200000000 rather than 2e+08.
  char* const end = buffer + kValueTextSize;
  std::to_chars_result result =
      std::to_chars(buffer, end, value, std::chars_format::scientific);
  const char* e = std::find(buffer, result.ptr, 'e');
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), result.ptr, exponent);
  if (exponent >= -7 && exponent < 21) {
    result = std::to_chars(buffer, end, value, std::chars_format::fixed);
  }
  return {buffer, static_cast<std::size_t>(result.ptr - buffer)};
}

std::string format_value(double value) {
  char buffer[kValueTextSize];
  return std::string(value_text(value, buffer));
}

}  // namespace metrics_tee
