// Splits a byte stream, handed over in blocks of any size, into lines ending
// at '\n', and passes on only the lines that carry the metric marker.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_LINE_SCANNER_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_LINE_SCANNER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace metrics_tee {

// Capture::tee ignores a line without the marker, so the scanner searches
// whole blocks for the marker and lets ordinary lines go by uncopied; it only
// counts them. A line is its bytes before '\n', nothing removed.
class LineScanner {
 public:
  // Called with each complete line that contains the marker. The reference is
  // valid only during the call.
  using MarkedLineHandler = void (*)(void* context, const std::string& line);

  // Ordinary lines are counted only with `count_lines`; the count costs a
  // pass over every byte.
  LineScanner(MarkedLineHandler on_marked, void* context, bool count_lines)
      : on_marked_(on_marked), context_(context), count_lines_(count_lines) {}

  // Scans the next `size` bytes of the stream.
  void feed(const char* data, std::size_t size);

  // Ends the current input: a last line without '\n' counts as a line.
  void end_of_input();

  // Forgets a line begun but not ended, without counting it.
  void discard_partial_line() { partial_.clear(); }

  // Lines seen so far, ended by '\n' or by end_of_input(); without
  // count_lines, only the marked ones.
  std::uint64_t lines() const { return lines_; }

 private:
  void complete_partial_line();
  void count_newlines(const char* begin, const char* end);

  MarkedLineHandler on_marked_;
  void* context_;
  bool count_lines_;
  std::string partial_;  // the start of a line whose end has not come yet
  std::string line_;     // reused for lines that lie within one block
  std::uint64_t lines_ = 0;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_LINE_SCANNER_H_
