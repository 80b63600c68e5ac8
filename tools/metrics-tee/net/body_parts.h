// A streamed response body cut into the parts the server writes.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_BODY_PARTS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_BODY_PARTS_H_

#include <cstddef>
#include <future>
#include <memory>
#include <string>

#include "base/text_pieces.h"

namespace metrics_tee {

// `source` in parts of about kPartSize bytes, so that a fast client gets
// few large writes and a slow one costs no more than a part or two: each a
// chunk when `chunked`, then the last chunk. With `ahead` (over TLS), the
// part after the one handed out is made on a thread of its own while that
// one is encrypted and sent, so that the two take the time of the longer
// rather than of both; the parts are then of kAheadPartSize, so that the
// two held together cost no more than one part without.
class BodyParts {
 public:
  static constexpr std::size_t kPartSize = 256 * 1024;
  static constexpr std::size_t kAheadPartSize = kPartSize / 2;

  BodyParts(std::unique_ptr<PieceSource> source, bool chunked, bool ahead);
  // Waits for the part being made, if any.
  ~BodyParts();

  BodyParts(const BodyParts&) = delete;
  BodyParts& operator=(const BodyParts&) = delete;

  // The bytes to send next; empty once all are given. Throws what the
  // source throws: the client then sees a body cut short.
  std::string next();

  // Whether next() has given all there is.
  bool done() const { return ended_; }

 private:
  // What the source gives next, up to `size` bytes; empty at its end.
  static std::string part_of(PieceSource& source, std::size_t size);

  std::unique_ptr<PieceSource> source_;
  const bool chunked_;
  const bool ahead_;
  const std::size_t size_;  // of a part
  bool ended_ = false;
  // The part after the one handed out, being made; declared after source_,
  // so that it is waited for before source_ goes.
  std::future<std::string> made_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_BODY_PARTS_H_
