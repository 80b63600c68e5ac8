/*
 * Splits an address into host and optional port by scanning the text alone, with no name lookup;
 * both the bracketed and the plain form leave a remainder that is checked once at the end.
 */
#include "host_port.h"

namespace metrics_tee {

std::optional<int> parse_port(std::string_view text) {
  // Five digits give at most 99999, so the sum cannot overflow an int before the range check
  // below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

std::optional<HostPort> parse_host_port(std::string_view text) {
  HostPort parsed;
  std::string_view rest;  // ":PORT", or empty
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parsed.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    // Without a colon, npos makes substr() take the whole text as the host.
    parsed.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
    // A second colon: an IPv6 address, which needs its brackets.
    if (rest.find(':', 1) != std::string_view::npos) return std::nullopt;
  }
  if (parsed.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    parsed.port = parse_port(rest.substr(1));
    if (!parsed.port) return std::nullopt;
  }
  return parsed;
}

}  // namespace metrics_tee
