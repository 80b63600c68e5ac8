#include "fold/line_scanner.h"

#include <metrics/line_format.h>
#include <string.h>

#include <algorithm>

#include "fold/marker_search.h"

namespace metrics_tee {

namespace {

using vorel::metrics::metric_marker;

// The bytes at the end of a line without the marker where a marker could
// still begin, completed by what comes next.
constexpr std::size_t kMarkerTail = metric_marker.size() - 1;

// A partial line's buffer grown past this by one long line is given back.
constexpr std::size_t kKeptPartialBytes = 4 * LineScanner::kCompactAt;

const char* find_newline(const char* begin, const char* end) {
  return static_cast<const char*>(memchr(begin, '\n', end - begin));
}

// The start of the line that holds `at`, not looking before `begin`.
const char* line_start(const char* begin, const char* at) {
  const void* newline = memrchr(begin, '\n', at - begin);
  return newline ? static_cast<const char*>(newline) + 1 : begin;
}

// The white space strtod() skips before a number in the "C" locale, less
// the space and the newline, which no token holds.
bool is_leading_space(char c) {
  return c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Every byte that strtod() may take as part of a number, whatever its form:
// digits, signs, the point, exponents, hexadecimal digits, "inf", "infinity"
// and "nan(...)". A number never reaches past the first other byte.
bool may_be_in_number(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '+' ||
         c == '-' || c == '(' || c == ')';
}

// Rewrites a line from the front, each piece taken from at or after the
// place it goes to.
class Rewrite {
 public:
  explicit Rewrite(char* line) : line_(line) {}

  void put(std::string_view text) {
    memcpy(line_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void move(std::size_t from, std::size_t count) {
    memmove(line_ + size_, line_ + from, count);
    size_ += count;
  }
  std::size_t size() const { return size_; }

 private:
  char* line_;
  std::size_t size_ = 0;
};

// What of `line`, which has no '\n' yet, decides what Capture::tee makes of
// the whole line, whatever comes after: a shorter line, in place, that gives
// the same result for any continuation. Returns its size, which is never
// more than `size`.
//
// The line is split at runs of spaces, and a metric line has exactly three
// tokens: a tag, compared whole with the two tags; a name, kept whole; and
// a value, read as strtod() reads it. A run of spaces counts as one space,
// and any marker lies within a token. Without a marker so far, a marker can
// only begin in the last kMarkerTail bytes, so those are always kept.
std::size_t compact(char* line, std::size_t size, bool marked) {
  // The first three tokens; a fourth once it has begun.
  std::size_t begin[3];
  std::size_t end[3];
  int tokens = 0;
  for (std::size_t at = 0;;) {
    if (tokens == 3) {
      tokens = 4;
      break;
    }
    const void* space = memchr(line + at, ' ', size - at);
    const std::size_t stop =
        space ? static_cast<const char*>(space) - line : size;
    begin[tokens] = at;
    end[tokens] = stop;
    ++tokens;
    if (space == nullptr) break;
    at = stop;
    while (at < size && line[at] == ' ') ++at;
  }

  Rewrite out(line);
  if (marked) {
    // Four tokens and a marker: malformed, whatever comes.
    constexpr std::string_view kMalformed = "[metric: x x x";
    if (tokens < 4 || size <= kMalformed.size()) return size;
    out.put(kMalformed);
    return out.size();
  }

  // The last kMarkerTail bytes of the token still growing, set apart first
  // where pieces put before them could reach them.
  const auto last_token_tail = [&](std::size_t token_begin, char* tail) {
    const std::size_t length = std::min(kMarkerTail, size - token_begin);
    memcpy(tail, line + size - length, length);
    return std::string_view(tail, length);
  };
  char tail[kMarkerTail];
  if (tokens == 4) {
    // Never a metric line: only a marker to come matters.
    const void* space = memrchr(line, ' ', size);
    const std::size_t last = static_cast<const char*>(space) - line + 1;
    const std::string_view kept = last_token_tail(last, tail);
    if (6 + kept.size() >= size) return size;
    out.put("x x x ");
    out.put(kept);
    return out.size();
  }
  if (tokens == 1) {
    // A first token this long, without the marker, is no tag and never can
    // be: any other byte that is no part of a marker stands for it.
    if (size <= 1 + kMarkerTail) return size;
    const std::string_view kept = last_token_tail(0, tail);
    out.put("x");
    out.put(kept);
    return out.size();
  }

  // The tag is complete and, without the marker, no tag.
  out.put(end[0] > 0 ? "x " : " ");
  if (tokens == 2) {
    out.move(begin[1], size - begin[1]);
    return out.size();
  }
  out.move(begin[1], end[1] - begin[1]);
  out.put(" ");
  // The value: strtod() skips white space before the number, so it can
  // go; and once a byte that no number can hold has come, what follows
  // matters only for a marker.
  std::size_t number = begin[2];
  while (number < size && is_leading_space(line[number])) ++number;
  std::size_t stop = number;
  while (stop < size && may_be_in_number(line[stop])) ++stop;
  if (stop < size && size - (stop + 1) > kMarkerTail + 1) {
    out.move(number, stop + 1 - number);
    // Keeps the bytes before the tail from forming a marker with it.
    out.put("x");
    out.move(size - kMarkerTail, kMarkerTail);
  } else {
    out.move(number, size - number);
  }
  return out.size();
}

}  // namespace

void LineScanner::feed(const char* data, std::size_t size) {
  const char* p = data;
  const char* const end = data + size;

  if (!partial_.empty()) {
    const char* newline = find_newline(p, end);
    extend_partial(p, newline != nullptr ? newline : end);
    if (newline == nullptr) return;
    complete_partial_line();
    p = newline + 1;
  }

  while (p < end) {
    const char* marker = find_marker(p, end);
    if (marker == nullptr) {
      const char* rest = line_start(p, end);
      count_newlines(p, rest);
      start_partial(rest, end, /*marked=*/false);
      return;
    }
    const char* start = line_start(p, marker);
    count_newlines(p, start);
    const char* newline = find_newline(marker, end);
    if (newline == nullptr) {
      start_partial(start, end, /*marked=*/true);
      return;
    }
    ++lines_;
    on_marked_(context_, std::string_view(start, newline - start));
    p = newline + 1;
  }
}

void LineScanner::end_of_input() {
  if (!partial_.empty()) complete_partial_line();
}

void LineScanner::discard_partial_line() {
  partial_.clear();
  partial_marked_ = false;
  next_compaction_ = compact_at_;
  if (partial_.capacity() > kKeptPartialBytes) std::string().swap(partial_);
}

void LineScanner::start_partial(const char* begin, const char* end,
                                bool marked) {
  partial_.assign(begin, end);
  partial_marked_ = marked;
  if (partial_.size() >= next_compaction_) compact_partial();
}

void LineScanner::extend_partial(const char* begin, const char* end) {
  const std::size_t old_size = partial_.size();
  partial_.append(begin, end);
  if (!partial_marked_) {
    // A marker that the new bytes complete begins at most kMarkerTail
    // bytes before them.
    const char* data = partial_.data();
    const std::size_t from = old_size - std::min(old_size, kMarkerTail);
    partial_marked_ =
        find_marker(data + from, data + partial_.size()) != nullptr;
  }
  if (partial_.size() >= next_compaction_) compact_partial();
}

void LineScanner::complete_partial_line() {
  ++lines_;
  if (partial_marked_) on_marked_(context_, partial_);
  discard_partial_line();
}

void LineScanner::compact_partial() {
  partial_.resize(compact(partial_.data(), partial_.size(), partial_marked_));
  // Scanning again only once the line has doubled keeps the cost linear.
  next_compaction_ = std::max(compact_at_, 2 * partial_.size());
}

void LineScanner::count_newlines(const char* begin, const char* end) {
  if (count_lines_) {
    lines_ += static_cast<std::uint64_t>(std::count(begin, end, '\n'));
  }
}

}  // namespace metrics_tee
