// Pushing a snapshot to a Pushgateway with HTTP PUT.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_PUSH_CLIENT_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_PUSH_CLIENT_H_

#include <optional>
#include <string>
#include <string_view>

#include "host_port.h"
#include "text_pieces.h"

namespace metrics_tee {

// PUTs `body`, the Prometheus text format, to `target`, sent in chunks as it
// is written, waiting at most 10 seconds for the connection and for each
// read and write. Returns an empty string on a 2xx reply, otherwise what
// went wrong: the status and the first line of the reply's body, or why no
// reply came.
std::string push(const PushTarget& target, const Contents& body);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_PUSH_CLIENT_H_
