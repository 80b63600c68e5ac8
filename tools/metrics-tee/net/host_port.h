// Reading addresses as the command line gives them: "HOST:PORT" for the
// address to listen on, and the URL of the Pushgateway to push to. Pure
// functions; safe from any thread.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_BASE_HOST_PORT_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_BASE_HOST_PORT_H_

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

// Where to listen: a host name or address literal (IPv6 without brackets)
// and a port, 0 for any free one.
struct ListenAddress {
  std::string host;
  int port = 0;
};

// Reads "PORT", "HOST:PORT" or "[IPv6]:PORT". A bare port means 127.0.0.1,
// so that nothing leaves the host unless an address is named.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

// "HOST" with brackets around an IPv6 address, then ":PORT" unless `port`
// is nothing.
std::string host_port_text(const std::string& host, std::optional<int> port);

// "HOST:PORT", with brackets around an IPv6 address.
inline std::string address_text(const ListenAddress& address) {
  return host_port_text(address.host, address.port);
}

// A push target: http[s]://[USER:PASSWORD@]HOST[:PORT]/metrics/job/JOB
// [/LABEL/VALUE]... The path is the grouping key and is sent exactly as
// given.
struct PushTarget {
  std::string url;   // as given but without user-info, for messages
  bool tls = false;  // https: the server is verified, the request encrypted
  std::string host;
  int port = 80;
  std::string path;
  // Basic-auth credentials, percent-decoded; no user, none are sent.
  std::string user;
  std::string password;
  // With tls, the PEM file of the CAs that verify the server; empty for
  // the system's store.
  std::string ca_file;
};

// `url` without the user-info of its authority, which may hold a
// password: what messages and labels may show.
std::string url_without_user_info(std::string_view url);

// The target named by `url`, http[s]://[USER[:PASSWORD]@]HOST[:PORT]/PATH
// with any path (port 80 or 443 by default), or nothing with `error`
// saying what is wrong of the `what` ("push URL"); `error` never holds the
// user-info.
std::optional<PushTarget> parse_http_url(std::string_view url,
                                         std::string_view what,
                                         std::string& error);

// The target named by `url`, or nothing with `error` saying what is wrong.
std::optional<PushTarget> parse_push_url(std::string_view url,
                                         std::string& error);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_BASE_HOST_PORT_H_
