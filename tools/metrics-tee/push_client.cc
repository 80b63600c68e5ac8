/*
 * Turns a push URL into a host, port and path, and sends a snapshot there with an HTTP PUT through
 * httplib. parse_push_url() cuts off the scheme, has parse_authority() read the host and port,
 * then walks the path's segments; push() takes the resulting target and streams the body as it is
 * produced. Success is an empty string. A failure is worded by describe() when no reply came, and
 * otherwise from the status and first_line(). Nothing is kept between calls.
 */
#include "push_client.h"

#include <httplib.h>

#include <chrono>

namespace metrics_tee {

namespace {

constexpr std::chrono::seconds kTimeout{10};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "[v6]:port", "host:port" or "host" into `target`.
bool parse_authority(std::string_view authority, PushTarget& target) {
  std::string_view port;
  bool has_port = false;
  if (starts_with(authority, "[")) {
    const std::size_t close = authority.find(']');
    // An IPv6 address needs brackets because its own colons would look like the start of a port.
    // They are dropped from the host, so [::1]:9091 gives host ::1 and port 9091, while an empty
    // pair is refused.
    if (close == std::string_view::npos || close == 1) return false;
    target.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    // The first colon splits host from port, so an unbracketed ::1 gets an empty host and is
    // refused below.
    const std::size_t colon = authority.find(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (target.host.empty()) return false;
  }
  if (!has_port) return true;
  // At most five digits keeps `number` within 99999, so it cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return false;
  int number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > 65535) return false;
  target.port = number;
  return true;
}

std::string describe(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "cannot connect";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Read:
      return "no reply (connection closed or timed out)";
    case httplib::Error::Write:
      return "cannot send the request";
    default:
      return httplib::to_string(error);
  }
}

// Bounds what a reply can add to an error message: a long body is cut to 200 bytes plus the dots.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  constexpr std::size_t kShown = 200;
  if (line.size() > kShown) line = line.substr(0, kShown) + "...";
  return line;
}

}  // namespace

std::optional<PushTarget> parse_push_url(std::string_view url,
                                         std::string& error) {
  constexpr std::string_view kScheme = "http://";
  if (!starts_with(url, kScheme)) {
    error = "push URL must start with http://";
    return std::nullopt;
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  PushTarget target;
  target.url = std::string(url);
  if (slash == std::string_view::npos ||
      !parse_authority(rest.substr(0, slash), target)) {
    error = "bad host or port in push URL";
    return std::nullopt;
  }
  target.path = std::string(rest.substr(slash));
  // /metrics/job/JOB (or job@base64/...) followed by LABEL/VALUE pairs: an
  // even number of non-empty segments after /metrics.
  std::string_view path = target.path;
  bool ok = (starts_with(path, "/metrics/job/") ||
             starts_with(path, "/metrics/job@base64/")) &&
            path.find_first_of("?#") == std::string_view::npos;
  std::size_t segments = 0;
  for (std::string_view p = path.substr(sizeof("/metrics") - 1);
       ok && !p.empty();) {
    p.remove_prefix(1);
    const std::size_t end = std::min(p.find('/'), p.size());
    // An empty segment, from a doubled or trailing slash, ends the walk with `ok` false.
    // /metrics/job/a/b gives the three segments job, a and b, and fails the even count below.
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

std::string push(const PushTarget& target, const Contents& body) {
  httplib::Client client(target.host, target.port);
  client.set_connection_timeout(kTimeout);
  client.set_read_timeout(kTimeout);
  client.set_write_timeout(kTimeout);
  const httplib::Result result = client.Put(
      target.path,
      [&body](std::size_t, httplib::DataSink& sink) {
        const bool whole = body([&sink](std::string_view piece) {
          return sink.write(piece.data(), piece.size());
        });
        // done() ends the chunked body and is called only when every piece was written. Returning
        // false instead makes httplib abandon the request, so a snapshot cut short does not arrive
        // as a complete one.
        if (whole) sink.done();
        return whole;
      },
      "text/plain; version=0.0.4; charset=utf-8");
  // An empty result means no HTTP reply at all; a reply with an error status still gets past this
  // line.
  if (!result) return describe(result.error());
  if (result->status >= 200 && result->status < 300) return "";
  std::string what = "status " + std::to_string(result->status);
  const std::string line = first_line(result->body);
  if (!line.empty()) what += ": " + line;
  return what;
}

}  // namespace metrics_tee
