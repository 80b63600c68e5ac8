/*
 * Parses ports, host and port pairs, and http or https URLs, and writes them back as text. The
 * parsers build on one another: parse_push_url narrows what parse_http_url accepts, which gives
 * the authority to parse_host_port, which leaves the digits to parse_port. A failure travels back
 * up as an empty optional, and the two URL parsers also set `error`. Nothing is shared between
 * calls, and results own their strings, so the text passed in need not outlive the call.
 */
#include "net/host_port.h"

#include <algorithm>
#include <utility>

namespace metrics_tee {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The value 0 to 15 of a hex digit in either case, or -1, which percent_decoded takes as a bad
// escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its %XX escapes decoded, or nothing for a bad escape.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must be there: "%41" passes with i = 0 and size 3, while "%4" is refused before
    // text[i + 2] is read.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%3A", 3 * 16 + 10 = 58, a colon.
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

}  // namespace

std::optional<int> parse_port(std::string_view text) {
  // Five digits at most keep the sum at 99999 or less, so `port` cannot overflow before the range
  // check. Leading zeros count: "00080" is 80, "000080" is refused.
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
    // Without a colon, substr(0, npos) takes the whole text as the host and `rest` stays empty.
    const std::size_t colon = text.find(':');
    parsed.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
    // A second colon: an IPv6 address, which needs its brackets.
    if (rest.find(':', 1) != std::string_view::npos) return std::nullopt;
  }
  if (parsed.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    // Only the bracketed form can fail here, as in "[::1]80"; otherwise `rest` was cut at its
    // colon.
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
  // A colon in the host marks an IPv6 address: "::1" with 80 gives "[::1]:80", which
  // parse_host_port reads back.
  std::string text =
      host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) text += ":" + std::to_string(*port);
  return text;
}

std::string url_without_user_info(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  const std::size_t host = start + 3;
  // The authority ends at the first slash after the scheme, or at the end of the text, so an '@'
  // in the path is left alone.
  const std::size_t end = std::min(url.find('/', host), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
}

// The first check that fails decides the message. Messages are built from `what` and fixed words,
// never from the URL's own text, which may hold a password.
std::optional<PushTarget> parse_http_url(std::string_view url,
                                         std::string_view what,
                                         std::string& error) {
  // A URL goes into the request line and the Host header as it is: a
  // space, a control byte or a byte past ASCII there would end the line or
  // add a header of its own. Such bytes are %-escaped in a URL.
  for (const char c : url) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      error = std::string(what) +
              " holds a space, a control character or a byte past ASCII "
              "(%-escape it)";
      return std::nullopt;
    }
  }
  PushTarget target;
  target.tls = starts_with(url, "https://");
  if (!target.tls && !starts_with(url, "http://")) {
    error = std::string(what) + " must start with http:// or https://";
    return std::nullopt;
  }
  const std::string_view rest = url.substr(url.find("://") + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority_text = rest.substr(0, slash);
  // The last '@' ends the user-info, so an unescaped one in a password stays part of it.
  const std::size_t at = authority_text.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user_info = authority_text.substr(0, at);
    // Split before decoding, at the first colon, so an escaped colon cannot move the boundary. A
    // user that decodes to one with a colon is refused below, since basic auth joins user and
    // password with a colon.
    const std::size_t colon = user_info.find(':');
    std::optional<std::string> user =
        percent_decoded(user_info.substr(0, colon));
    std::optional<std::string> password =
        colon == std::string_view::npos
            ? std::optional<std::string>("")
            : percent_decoded(user_info.substr(colon + 1));
    if (!user || !password || user->empty() ||
        user->find(':') != std::string::npos) {
      error = "bad user-info in " + std::string(what) +
              " (use USER:PASSWORD@, %-escaped)";
      return std::nullopt;
    }
    target.user = std::move(*user);
    target.password = std::move(*password);
    authority_text = authority_text.substr(at + 1);
  }
  target.url = url_without_user_info(url);
  const std::optional<HostPort> authority = parse_host_port(authority_text);
  // A missing port passes, as an empty optional does not equal 0; an explicit port 0 cannot be
  // connected to.
  if (!authority || authority->port == 0) {
    error = "bad host or port in " + std::string(what);
    return std::nullopt;
  }
  // Must come before the path is cut out below: substr throws when its start is npos.
  if (slash == std::string_view::npos) {
    error = std::string(what) + " has no path after HOST:PORT";
    return std::nullopt;
  }
  target.host = authority->host;
  target.port = authority->port.value_or(target.tls ? 443 : 80);
  target.path = std::string(rest.substr(slash));
  if (target.path.find('#') != std::string::npos) {
    error = std::string(what) + " must not have a fragment";
    return std::nullopt;
  }
  return target;
}

std::optional<PushTarget> parse_push_url(std::string_view url,
                                         std::string& error) {
  constexpr char kPathForm[] =
      "the path must be /metrics/job/JOB[/LABEL/VALUE]...";
  std::optional<PushTarget> parsed = parse_http_url(url, "the URL", error);
  if (!parsed) {
    // Depends on the words "no path" in parse_http_url's message; change both together.
    if (error.find("no path") != std::string::npos) error = kPathForm;
    return std::nullopt;
  }
  PushTarget target = std::move(*parsed);
  // /metrics/job/JOB (or job@base64/...) followed by LABEL/VALUE pairs: an
  // even number of non-empty segments after /metrics.
  const std::string_view path = target.path;
  const std::string_view prefix = "/metrics";
  bool ok = (starts_with(path, "/metrics/job/") ||
             starts_with(path, "/metrics/job@base64/")) &&
            path.find_first_of("?#") == std::string_view::npos;
  std::size_t segments = 0;
  // Each turn starts at a slash, drops it and measures the segment up to the next.
  // "/metrics/job/a/b/c" has four segments and passes, "/metrics/job/a/b" has three and fails, and
  // a trailing or doubled slash gives an empty segment, which clears `ok`.
  for (std::string_view p = ok ? path.substr(prefix.size()) : "";
       ok && !p.empty();) {
    p.remove_prefix(1);
    const std::size_t end = std::min(p.find('/'), p.size());
    ok = end > 0;
    ++segments;
    p.remove_prefix(end);
  }
  if (!ok || segments % 2 != 0) {
    error = kPathForm;
    return std::nullopt;
  }
  return target;
}

}  // namespace metrics_tee
