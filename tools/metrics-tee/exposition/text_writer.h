// What the format writers share: text collected into pieces for a sink, and
// numbers written the one way every format writes them.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_TEXT_WRITER_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_TEXT_WRITER_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/text_pieces.h"

namespace metrics_tee {

// Decimal text that reads back as exactly `value`, with the fewest digits
// that do: in full for exponents from -7 to 20 (200000000, 0.25), otherwise
// in scientific notation (1e+300). NaN and the infinities are "NaN", "+Inf"
// and "-Inf".
std::string format_value(double value);

// Room for any format_value() text.
inline constexpr std::size_t kValueTextSize = 512;

// format_value() written into `buffer`, without an allocation.
std::string_view value_text(double value, char (&buffer)[kValueTextSize]);

// Collects text and hands it to a sink in pieces of kMaxPieceSize bytes, so
// that no line, however long its name, is ever held whole. Not copyable.
class TextWriter {
 public:
  explicit TextWriter(const PieceSink& sink) : sink_(sink) {
    buffer_.reserve(kMaxPieceSize);
  }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  TextWriter& operator+=(std::string_view text) {
    while (text.size() > kMaxPieceSize - buffer_.size()) {
      const std::size_t room = kMaxPieceSize - buffer_.size();
      buffer_.append(text.data(), room);
      text.remove_prefix(room);
      flush();
    }
    buffer_.append(text.data(), text.size());
    return *this;
  }

  TextWriter& operator+=(char c) {
    if (buffer_.size() == kMaxPieceSize) flush();
    buffer_ += c;
    return *this;
  }

  // `count` copies of `c`.
  void append(std::size_t count, char c) {
    while (count > 0) {
      if (buffer_.size() == kMaxPieceSize) flush();
      const std::size_t n = std::min(count, kMaxPieceSize - buffer_.size());
      buffer_.append(n, c);
      count -= n;
    }
  }

  // format_value() of `value`.
  void append_value(double value) {
    char buffer[kValueTextSize];
    *this += value_text(value, buffer);
  }

  // False once the sink has refused a piece; what follows is dropped, so a
  // writer need look only now and then.
  bool ok() const { return ok_; }

  // Pieces handed to the sink so far: a writer that works a part at a time
  // stops once this moves.
  std::size_t pieces() const { return pieces_; }

  // Hands over what is left. Returns ok().
  bool finish() {
    if (!buffer_.empty()) flush();
    return ok_;
  }

 private:
  void flush() {
    if (ok_ && !sink_(buffer_)) ok_ = false;
    buffer_.clear();
    ++pieces_;
  }

  const PieceSink& sink_;
  std::string buffer_;
  bool ok_ = true;
  std::size_t pieces_ = 0;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_TEXT_WRITER_H_
