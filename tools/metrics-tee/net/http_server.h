// The HTTP endpoint of a live run. It knows nothing of what it serves: a
// route sees the request and answers with content and its type.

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

#include "base/text_pieces.h"
#include "net/host_port.h"

namespace metrics_tee {

class BasicAuth;
class TlsContexts;

// What a route is asked: a GET or HEAD of its path, and the headers that
// choose among representations (empty when absent).
struct Request {
  std::string path;  // without the query
  bool head = false;
  std::string accept;           // Accept
  std::string accept_encoding;  // Accept-Encoding
  // What the layers around the routes read: the method as sent, the one
  // Authorization header (none when absent or repeated), and the client's
  // address without its port.
  std::string method = "GET";
  std::optional<std::string> authorization;
  std::string peer;
};

// One response: a fixed body, sent with its length, or a stream, sent in
// chunks as the client takes them.
struct Response {
  int status = 200;
  // The connection ends once this response is sent.
  bool close = false;
  std::string content_type;
  std::shared_ptr<const std::string> body;  // when set, `stream` is not used
  std::unique_ptr<PieceSource> stream;      // made piece by piece
  // Further headers, name and value, such as Vary.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent gzip-compressed to a client whose Accept-Encoding takes gzip.
  bool compressible = false;
};

// What guards the endpoint beyond its connection limits.
struct Protection {
  // Serves HTTPS with the contexts these hand out; null: plain HTTP.
  std::shared_ptr<TlsContexts> tls;
  // Answers 401 to every request these credentials do not admit; null:
  // every request is served. Passwords not yet remembered are checked on a
  // pool of their own (see PasswordChecks), never on the server's threads.
  std::shared_ptr<const BasicAuth> auth;
  // Sent with every response, whatever its status.
  std::vector<std::pair<std::string, std::string>> headers;
};

// A path served with GET and HEAD, and what answers it. `respond` runs on
// the server's threads, concurrently, and may throw; the client then gets
// 500. So may the stream's next().
struct Route {
  std::string path;
  std::function<Response(const Request&)> respond;
};

// An asynchronous HTTP/1.1 server: connections wait on a few threads, one
// a CPU, and cost a descriptor and a small buffer each while they wait, so
// that idle or trickling clients never hold a scrape up. Each request goes
// through the chain of handlers made with the server (the configured
// headers, then basic auth, then gzip, then the routes: see handlers.h);
// the connections know transport only. A request head
// must come whole within 10 s; a response may take as long as it needs
// while the client takes bytes, and is cut when it takes none for 10 s.
class HttpServer {
 public:
  // Connections held at once, unless the descriptor limit allows fewer.
  static constexpr int kDefaultMaxConnections = 512;

  // Serves `routes` to at most `max_connections` clients at once: a client
  // beyond that takes the place of the one idle longest (waiting for its
  // request, or, over TLS, for the handshake), or is closed at once when
  // none is idle. Over TLS, the handshake and the first request head
  // together must come within the head's 10 s. A connection that closes
  // frees its place at once.
  explicit HttpServer(std::vector<Route> routes,
                      int max_connections = kDefaultMaxConnections,
                      Protection protection = {});
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `address` and starts serving on threads of its own. Returns false
  // with `error` saying why when the address cannot be resolved or bound.
  // Raises the soft limit on open descriptors to the hard one, and keeps
  // some of them free for the rest of the process.
  bool start(const ListenAddress& address, std::string& error);

  // The address bound, with the port chosen for port 0.
  const ListenAddress& bound() const { return bound_; }

  // Stops accepting, closes every connection, waits for the handlers under
  // way (a piece of a response being made is finished) and frees all that
  // the responses held, so that nothing of the routes is used afterwards.
  // No thread is left behind.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  ListenAddress bound_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_HTTP_SERVER_H_
