// Splits a byte stream, handed over in blocks of any size, into lines ending
// at '\n', and passes on only the lines that carry the metric marker.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_LINE_SCANNER_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_LINE_SCANNER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace metrics_tee {

// Capture::tee ignores a line without the marker, so the scanner searches
// whole blocks for the marker and lets ordinary lines go by uncopied; it only
// counts them. A line is its bytes before '\n', nothing removed.
//
// A line whose end has not come yet is kept only as far as it can still
// matter, so that memory stays bounded on input without newlines: while it
// has no marker, a long first token, anything from a fourth token on, and
// the end of a value that a number can no longer reach are each cut down to
// a byte or two. The line handed on then differs from the input, but is
// split into the same tokens where they count, so that Capture::tee makes
// of it exactly what it would make of the whole line.
class LineScanner {
 public:
  // Called with each complete line that contains the marker. The view is
  // valid only during the call.
  using MarkedLineHandler = void (*)(void* context, std::string_view line);

  // A line begun in one block and not ended is cut down once it holds this
  // many bytes.
  static constexpr std::size_t kCompactAt = 64 * 1024;

  // Ordinary lines are counted only with `count_lines`; the count costs a
  // pass over every byte. `compact_at` is for tests.
  LineScanner(MarkedLineHandler on_marked, void* context, bool count_lines,
              std::size_t compact_at = kCompactAt)
      : on_marked_(on_marked),
        context_(context),
        count_lines_(count_lines),
        compact_at_(compact_at),
        next_compaction_(compact_at) {}

  // Scans the next `size` bytes of the stream.
  void feed(const char* data, std::size_t size);

  // Ends the current input: a last line without '\n' counts as a line.
  void end_of_input();

  // Forgets a line begun but not ended, without counting it.
  void discard_partial_line();

  // Lines seen so far, ended by '\n' or by end_of_input(); without
  // count_lines, only the marked ones.
  std::uint64_t lines() const { return lines_; }

  // Bytes kept of the line begun but not ended.
  std::size_t partial_size() const { return partial_.size(); }

 private:
  void start_partial(const char* begin, const char* end, bool marked);
  void extend_partial(const char* begin, const char* end);
  void complete_partial_line();
  void compact_partial();
  void count_newlines(const char* begin, const char* end);

  MarkedLineHandler on_marked_;
  void* context_;
  bool count_lines_;
  std::size_t compact_at_;
  std::size_t next_compaction_;  // partial_ is compacted once this long
  std::string partial_;  // the start of a line whose end has not come yet
  bool partial_marked_ = false;
  std::uint64_t lines_ = 0;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_LINE_SCANNER_H_
