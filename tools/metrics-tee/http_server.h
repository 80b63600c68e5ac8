// The HTTP endpoint of a live run. It owns the listening socket and a bounded
// pool of connection threads; what it serves comes from the pages it is
// given, which it calls on those threads, concurrently.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_HTTP_SERVER_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_HTTP_SERVER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text_pieces.h"

namespace metrics_tee {

// Where to listen: a host name or address literal (IPv6 without brackets)
// and a port, 0 for any free one.
struct ListenAddress {
  std::string host;
  int port = 0;
};

// Reads "PORT", "HOST:PORT" or "[IPv6]:PORT". A bare port means 127.0.0.1,
// so that nothing leaves the host unless an address is named.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

// "HOST:PORT", with brackets around an IPv6 address.
std::string address_text(const ListenAddress& address);

// One response: a fixed body, sent with its length, or one written as it is
// made, sent in chunks.
struct Page {
  std::string content_type;
  std::shared_ptr<const std::string> body;  // when set, `write` is not used
  Contents write;  // its sink returns false when the client has gone
};

// A path served with GET and HEAD, and what produces its page.
struct Route {
  std::string path;
  std::function<Page()> page;
};

class HttpServer {
 public:
  // Connections served at once; more wait in the listen backlog.
  static constexpr int kMaxConnections = 16;

  explicit HttpServer(std::vector<Route> routes);
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `address` and starts serving on threads of its own. Returns false
  // with `error` saying why when the address cannot be resolved or bound.
  bool start(const ListenAddress& address, std::string& error);

  // The address bound, with the port chosen for port 0.
  const ListenAddress& bound() const { return bound_; }

  // Stops accepting and waits, at most a few seconds, for the requests in
  // progress; a client that sends or reads nothing is not waited for longer.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  ListenAddress bound_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_HTTP_SERVER_H_
