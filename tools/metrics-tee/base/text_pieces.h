// Texts handed over piece by piece, so that a large one never has to exist
// whole: a snapshot written into a file, a socket or a push.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_BASE_TEXT_PIECES_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_BASE_TEXT_PIECES_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace metrics_tee {

// The largest piece a writer of the tool's hands to a PieceSink.
inline constexpr std::size_t kMaxPieceSize = 64 * 1024;

// Receives a text piece by piece; returns false to stop it (a closed
// socket, a failed write).
using PieceSink = std::function<bool(std::string_view)>;

// Writes a text, piece by piece, into the sink it is given. Returns false if
// the sink stopped it. May throw std::bad_alloc.
using Contents = std::function<bool(const PieceSink&)>;

// Gives a text piece by piece on demand, for a reader that takes it at its
// own pace (a socket), so that no thread waits while the reader is slow.
class PieceSource {
 public:
  virtual ~PieceSource() = default;

  // Sets `piece` to the next piece, of one byte or more, and returns true;
  // returns false once the text is done. May throw std::bad_alloc.
  virtual bool next(std::string& piece) = 0;
};

// Hands all of `source` to `sink`. Returns false if the sink stopped it.
inline bool drain(PieceSource& source, const PieceSink& sink) {
  std::string piece;
  while (source.next(piece)) {
    if (!sink(piece)) return false;
  }
  return true;
}

// `text` as Contents: one piece. `text` must outlive the result.
inline Contents whole(std::string_view text) {
  return [text](const PieceSink& sink) { return text.empty() || sink(text); };
}

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_BASE_TEXT_PIECES_H_
