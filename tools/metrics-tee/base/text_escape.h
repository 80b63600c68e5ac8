// Byte-string helpers for writing metric names into text formats: UTF-8
// validation and the escapes that keep terminals and parsers safe.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_BASE_TEXT_ESCAPE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_BASE_TEXT_ESCAPE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace metrics_tee {

// The length of the well-formed UTF-8 sequence at the start of `text`, and
// its code point; length 0 when the first bytes are not one (truncated,
// overlong, a surrogate, or beyond U+10FFFF). `text` must not be empty.
struct Utf8Char {
  std::size_t length;
  char32_t code_point;
};
Utf8Char decode_utf8(std::string_view text);

// Appends `byte` as two lower-case hexadecimal digits.
void append_hex(std::string& out, unsigned char byte);

// True when all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` made safe to print on a terminal: printable UTF-8 stays as it is;
// a backslash becomes "\\"; control characters (C0, DEL, C1), bidirectional
// overrides and bytes that are not UTF-8 become "\xHH" per byte.
std::string terminal_safe(std::string_view text);

// The number of code points in UTF-8 `text`: its width in columns for text
// without wide characters.
std::size_t display_width(std::string_view text);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_BASE_TEXT_ESCAPE_H_
