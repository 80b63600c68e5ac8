// Pushing a snapshot to a Pushgateway with HTTP PUT, and the requests of
// remote write: over HTTP, or HTTPS with the server verified, with the
// target's basic-auth credentials if it has them.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_PUSH_CLIENT_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_PUSH_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_pieces.h"
#include "net/host_port.h"

namespace metrics_tee {

// The whole of a push, from connecting to the end of the reply's head, is
// given up once this has passed since it began.
inline constexpr std::chrono::seconds kPushDeadline{10};

// Asked about every 100 ms while a push waits on the gateway (and between
// the pieces of the body); once it returns true, the push is abandoned
// within about 100 ms. Called on the pushing thread only; an empty one
// never abandons.
using AbandonCheck = std::function<bool()>;

struct PushResult {
  enum class Outcome {
    accepted,   // a 2xx reply
    failed,     // `failure` says why
    abandoned,  // `should_abandon` said so; `failure` names the step
  };
  Outcome outcome = Outcome::accepted;
  // Unless accepted: the status and the first line of the reply's body;
  // why no reply or only a part of one came ("no reply (...)", "reply
  // incomplete (...)"); why it could not connect or send; or, when
  // abandoned, the step it was at ("while sending the request"). A TLS
  // handshake the server's certificate failed says which check failed
  // ("TLS handshake failed (certificate verify failed: certificate has
  // expired)").
  std::string failure;
};

// What became of a request of send_request().
struct RequestResult {
  PushResult result;
  // The reply's status, 0 when none came.
  unsigned status = 0;
  // The reply's Retry-After, as sent; empty without one.
  std::string retry_after;
};

// What send_request() sends besides its body.
struct OutgoingRequest {
  bool post = false;  // POST rather than PUT
  std::string_view content_type;
  // Fields beyond Host, Content-Type and the framing.
  std::vector<std::pair<std::string, std::string>> fields;
  // With a length, the body is sent with Content-Length and must be of that
  // many bytes; without one, in chunks as it is written.
  std::optional<std::uint64_t> length;
};

// Whether servers can be verified with the CAs of `ca_file` (empty: the
// system's store), loaded once for every HTTPS request after; false with
// `error` saying why not. send_request() loads them itself when needed:
// this tells a bad file at once.
bool prepare_tls_client(const std::string& ca_file, std::string& error);

// Sends `request` with `body` to `target`, within kPushDeadline for the
// whole exchange, as push() does.
RequestResult send_request(const PushTarget& target,
                           const OutgoingRequest& request, const Contents& body,
                           const AbandonCheck& should_abandon);

// What a failure repeats as, for saying it once while it does: an answer's
// status ("status 500"), whose body line may or may not have been read, or
// the failure itself when no answer came.
std::string repeat_key(const RequestResult& sent);

// PUTs `body`, of the media type `content_type`, to `target`, sent in
// chunks as it is written, within kPushDeadline for the whole exchange. A
// 2xx head is enough: the rest of that reply is not waited for. May throw
// std::bad_alloc, from `body` or its own strings.
RequestResult push(const PushTarget& target, std::string_view content_type,
                   const Contents& body, const AbandonCheck& should_abandon);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_PUSH_CLIENT_H_
