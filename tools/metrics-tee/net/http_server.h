// The HTTP endpoint of a live run. It owns the listening socket and a bounded
// pool of connection threads; what it serves comes from the routes it is
// given, which it calls on those threads, concurrently. It knows nothing of
// what it serves: a route sees the request and answers with content and its
// type.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_HTTP_SERVER_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_HTTP_SERVER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host_port.h"
#include "text_pieces.h"

namespace metrics_tee {

// What a route is asked: a GET or HEAD of its path, and the headers that
// choose among representations (empty when absent).
struct Request {
  std::string path;  // without the query
  bool head = false;
  std::string accept;           // Accept
  std::string accept_encoding;  // Accept-Encoding
};

// One response: a fixed body, sent with its length, or one written as it is
// made, sent in chunks.
struct Response {
  std::string content_type;
  std::shared_ptr<const std::string> body;  // when set, `write` is not used
  Contents write;  // its sink returns false when the client has gone
  // Further headers, name and value, such as Vary.
  std::vector<std::pair<std::string, std::string>> headers;
};

// A path served with GET and HEAD, and what answers it. `respond` may
// throw; the client then gets 500.
struct Route {
  std::string path;
  std::function<Response(const Request&)> respond;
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

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_HTTP_SERVER_H_
