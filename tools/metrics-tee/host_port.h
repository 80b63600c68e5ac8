// Reading "HOST:PORT" as the command line gives it, for the address to
// listen on and the Pushgateway to push to.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_HOST_PORT_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_HOST_PORT_H_

#include <optional>
#include <string>
#include <string_view>

namespace metrics_tee {

struct HostPort {
  std::string host;         // an IPv6 address without its brackets
  std::optional<int> port;  // 0 to 65535; nothing when none was given
};

// Reads "HOST", "HOST:PORT", "[IPv6]" or "[IPv6]:PORT". Nothing for an
// empty host, an IPv6 address without brackets, a port that is not a
// decimal number up to 65535 (or is empty after its colon), or anything
// after the closing bracket but ":PORT".
std::optional<HostPort> parse_host_port(std::string_view text);

// A port: decimal digits, at most 65535; or nothing.
std::optional<int> parse_port(std::string_view text);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_HOST_PORT_H_
