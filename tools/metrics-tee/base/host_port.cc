/*
 * Parses ports, HOST[:PORT] pairs and http URLs, and writes a pair back as text. The parsers build
 * on one another: parse_push_url() narrows what parse_http_url() accepts, which takes its
 * authority from parse_host_port(), which leaves the digits to parse_port(). Failure is an empty
 * optional throughout; the two URL parsers also put a message in `error`, which they leave alone
 * on success.
 */
#include "host_port.h"

#include <utility>

namespace metrics_tee {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Leading zeros pass, so "00080" is 80. The five-character limit keeps the sum at 99999 or less,
// far from overflowing an int, before the range check. Zero is accepted here; parse_http_url()
// refuses it itself.
std::optional<int> parse_port(std::string_view text) {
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
    // Without a colon, substr() takes the whole text as the host and `rest` stays empty, which
    // leaves the port unset.
    const std::size_t colon = text.find(':');
    parsed.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
    // A second colon: an IPv6 address, which needs its brackets.
    if (rest.find(':', 1) != std::string_view::npos) return std::nullopt;
  }
  if (parsed.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    // Only text after a closing bracket can fail this, as in "[::1]9091".
    if (rest.front() != ':') return std::nullopt;
    parsed.port = parse_port(rest.substr(1));
    if (!parsed.port) return std::nullopt;
  }
  return parsed;
}

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  if (text.find_first_of(":[") == std::string_view::npos) {
    const std::optional<int> port = parse_port(text);
    if (!port) return std::nullopt;
    return ListenAddress{"127.0.0.1", *port};
  }
  const std::optional<HostPort> parsed = parse_host_port(text);
  if (!parsed || !parsed->port) return std::nullopt;
  return ListenAddress{parsed->host, *parsed->port};
}

std::string host_port_text(const std::string& host, std::optional<int> port) {
  std::string text =
      host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) text += ":" + std::to_string(*port);
  return text;
}

std::optional<PushTarget> parse_http_url(std::string_view url,
                                         std::string_view what,
                                         std::string& error) {
  constexpr std::string_view kScheme = "http://";
  if (!starts_with(url, kScheme)) {
    error = std::string(what) + " must start with http://";
    return std::nullopt;
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  PushTarget target;
  target.url = std::string(url);
  const std::optional<HostPort> authority =
      parse_host_port(rest.substr(0, slash));
  // An absent port does not compare equal to 0, so it passes here and becomes 80 below; an
  // explicit ":0" is refused.
  if (slash == std::string_view::npos || !authority || authority->port == 0) {
    error = "bad host or port in " + std::string(what);
    return std::nullopt;
  }
  target.host = authority->host;
  target.port = authority->port.value_or(80);
  target.path = std::string(rest.substr(slash));
  if (target.path.find('#') != std::string::npos) {
    error = std::string(what) + " must not have a fragment";
    return std::nullopt;
  }
  return target;
}

std::optional<PushTarget> parse_push_url(std::string_view url,
                                         std::string& error) {
  std::optional<PushTarget> parsed = parse_http_url(url, "push URL", error);
  if (!parsed) return std::nullopt;
  PushTarget target = std::move(*parsed);
  // /metrics/job/JOB (or job@base64/...) followed by LABEL/VALUE pairs: an
  // even number of non-empty segments after /metrics.
  std::string_view path = target.path;
  bool ok = (starts_with(path, "/metrics/job/") ||
             starts_with(path, "/metrics/job@base64/")) &&
            path.find_first_of("?#") == std::string_view::npos;
  std::size_t segments = 0;
  // `p` starts at the slash after /metrics, and each round drops one slash and one segment.
  // "/job/a/env/b" counts four; a trailing or doubled slash gives an empty segment, which clears
  // `ok`.
  for (std::string_view p = path.substr(sizeof("/metrics") - 1);
       ok && !p.empty();) {
    p.remove_prefix(1);
    const std::size_t end = std::min(p.find('/'), p.size());
    ok = end > 0;
    ++segments;
    p.remove_prefix(end);
  }
  if (!ok || segments % 2 != 0) {
    error = "push URL path must be /metrics/job/JOB[/LABEL/VALUE]...";
    return std::nullopt;
  }
  return target;
}

}  // namespace metrics_tee
