/*
 * Turns a piece source into the writes of a response body. next() takes the part prepared by the
 * previous call, or makes one itself, then starts the following part and frames the current one.
 * Only one thread reads the source at a time, because made_ is collected before another part is
 * started.
 */
#include "net/body_parts.h"

#include <cstdio>
#include <functional>
#include <system_error>
#include <utility>

namespace metrics_tee {

BodyParts::BodyParts(std::unique_ptr<PieceSource> source, bool chunked,
                     bool ahead)
    : source_(std::move(source)),
      chunked_(chunked),
      ahead_(ahead),
      size_(ahead ? kAheadPartSize : kPartSize) {}

BodyParts::~BodyParts() {
  if (!made_.valid()) return;
  try {
    made_.get();
  } catch (...) {
    // The body is given up: what went wrong in it matters no more.
  }
}

// A piece is added whole, so a part can pass `size` by less than one piece.
std::string BodyParts::part_of(PieceSource& source, std::size_t size) {
  std::string data;
  std::string piece;
  while (data.size() < size && source.next(piece)) data += piece;
  return data;
}

std::string BodyParts::next() {
  if (ended_) return {};
  std::string data = made_.valid() ? made_.get() : part_of(*source_, size_);
  // This must come before the framing: a chunk of size zero would end the body.
  if (data.empty()) {
    ended_ = true;
    return chunked_ ? "0\r\n\r\n" : "";
  }
  if (ahead_) {
    try {
      made_ = std::async(std::launch::async, &BodyParts::part_of,
                         std::ref(*source_), size_);
    } catch (const std::system_error&) {
      // No thread to spare: the next part is made in turn.
    }
  }
  if (!chunked_) return data;
  // Sixteen hex digits, CRLF and the terminator take 19 bytes.
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string chunk;
  chunk.reserve(static_cast<std::size_t>(n) + data.size() + 2);
  chunk.append(size, static_cast<std::size_t>(n));
  chunk += data;
  chunk += "\r\n";
  return chunk;
}

}  // namespace metrics_tee
