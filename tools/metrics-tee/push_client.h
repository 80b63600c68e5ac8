// Pushing a snapshot to a Pushgateway with HTTP PUT.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PUSH_CLIENT_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PUSH_CLIENT_H_

#include <optional>
#include <string>
#include <string_view>

#include "text_pieces.h"

namespace metrics_tee {

// A push target: http://HOST[:PORT]/metrics/job/JOB[/LABEL/VALUE]... The
// path is the grouping key and is sent exactly as given.
struct PushTarget {
  std::string url;  // as given, for messages
  std::string host;
  int port = 80;
  std::string path;
};

// The target named by `url`, or nothing with `error` saying what is wrong.
std::optional<PushTarget> parse_push_url(std::string_view url,
                                         std::string& error);

// PUTs `body`, the Prometheus text format, to `target`, sent in chunks as it
// is written, waiting at most 10 seconds for the connection and for each
// read and write. Returns an empty string on a 2xx reply, otherwise what
// went wrong: the status and the first line of the reply's body, or why no
// reply came.
std::string push(const PushTarget& target, const Contents& body);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PUSH_CLIENT_H_
