/*
 * Cuts a stream of blocks into lines and passes those that hold a marker to a callback. Each block
 * is searched for the marker first, and line bounds are sought around a hit. An unfinished line is
 * carried between feed() calls until a later block or end_of_input() completes it.
 */
#include "line_scanner.h"

#include <string.h>

#include <algorithm>

#include "marker_search.h"

namespace metrics_tee {

namespace {

const char* find_newline(const char* begin, const char* end) {
  return static_cast<const char*>(memchr(begin, '\n', end - begin));
}

// The start of the line that holds `at`, not looking before `begin`.
const char* line_start(const char* begin, const char* at) {
  const void* newline = memrchr(begin, '\n', at - begin);
  return newline ? static_cast<const char*>(newline) + 1 : begin;
}

}  // namespace

void LineScanner::feed(const char* data, std::size_t size) {
  const char* p = data;
  const char* const end = data + size;

  if (!partial_.empty()) {
    const char* newline = find_newline(p, end);
    if (newline == nullptr) {
      partial_.append(p, end);
      return;
    }
    partial_.append(p, newline);
    complete_partial_line();
    p = newline + 1;
  }

  while (p < end) {
    const char* marker = find_marker(p, end);
    if (marker == nullptr) {
      const char* rest = line_start(p, end);
      count_newlines(p, rest);
      // Kept even though no marker was found, because one may be split between this block and the
      // next.
      partial_.assign(rest, end);
      return;
    }
    const char* start = line_start(p, marker);
    count_newlines(p, start);
    const char* newline = find_newline(marker, end);
    if (newline == nullptr) {
      partial_.assign(start, end);
      return;
    }
    // The count above stopped at the start of this line, so its own newline is added here.
    ++lines_;
    line_.assign(start, newline);
    on_marked_(context_, line_);
    p = newline + 1;
  }
}

void LineScanner::end_of_input() {
  if (!partial_.empty()) complete_partial_line();
}

void LineScanner::complete_partial_line() {
  ++lines_;
  const char* begin = partial_.data();
  if (find_marker(begin, begin + partial_.size()) != nullptr) {
    // The callback must copy what it keeps, as partial_ is cleared next.
    on_marked_(context_, partial_);
  }
  partial_.clear();
}

void LineScanner::count_newlines(const char* begin, const char* end) {
  if (count_lines_) {
    lines_ += static_cast<std::uint64_t>(std::count(begin, end, '\n'));
  }
}

}  // namespace metrics_tee
