/*
 * Checks UTF-8 and escapes text for a terminal, in both cases by taking one sequence at a time off
 * the front of a view with decode_utf8(). A length of 0 from it means malformed input: validation
 * stops there, while escaping writes out one byte and goes on. Nothing here keeps state between
 * calls.
 */
#include "base/text_escape.h"

namespace metrics_tee {

void append_hex(std::string& out, unsigned char byte) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

namespace {

void append_hex_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  append_hex(out, byte);
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Code points that change how a terminal shows what follows them.
bool disturbs_terminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||  // C0, DEL, C1 controls
         (c >= 0x202A && c <= 0x202E) ||          // bidi embeddings
         (c >= 0x2066 && c <= 0x2069) ||          // bidi isolates
         c == 0x200E || c == 0x200F;              // direction marks
}

}  // namespace

Utf8Char decode_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};

  std::size_t length;
  char32_t c;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up only values past U+10FFFF, so
  // they fail here along with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  // Each continuation byte adds six bits: E2 82 AC starts with c = 0x2, goes to 0x82, then to
  // 0x20AC.
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return {0, 0};
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below the 0x800 its length
  // needs.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {length, c};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char ch = decode_utf8(text);
    if (ch.length == 0) return false;
    text.remove_prefix(ch.length);
  }
  return true;
}

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char ch = decode_utf8(text);
    if (ch.length == 0) {
      // Only one byte is consumed, so a valid character right after a broken one is still found.
      append_hex_escape(out, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (ch.code_point == '\\') {
      out += "\\\\";
    } else if (disturbs_terminal(ch.code_point)) {
      // Escapes the encoded bytes, not the code point: U+202E comes out as \xe2\x80\xae.
      for (std::size_t i = 0; i < ch.length; ++i) {
        append_hex_escape(out, static_cast<unsigned char>(text[i]));
      }
    } else {
      out.append(text.data(), ch.length);
    }
    text.remove_prefix(ch.length);
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (char c : text) {
    if (!is_continuation(static_cast<unsigned char>(c))) ++width;
  }
  return width;
}

}  // namespace metrics_tee
