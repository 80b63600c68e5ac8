#include "http_server.h"

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>
#include <type_traits>

#include "basic_auth.h"
#include "content_coding.h"
#include "socket_progress.h"
#include "threads.h"
#include "tls_contexts.h"

namespace metrics_tee {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A request head, from the moment the server waits for it, must come whole
// within this; a client that sends nothing, or trickles, is closed.
constexpr std::chrono::seconds kHeadTimeout{10};
// A streamed response goes out in writes of about this many bytes; over
// TLS, larger ones, as each part is made on a thread of its own (see
// send_next_piece()).
constexpr std::size_t kWriteSize = 256 * 1024;
constexpr std::size_t kTlsWriteSize = 1024 * 1024;
// A response is cut when the client takes no byte of it for this long.
constexpr std::chrono::seconds kProgressTimeout{10};
// A request may carry no body; one announced as larger is refused.
constexpr std::uint64_t kMaxBody = 4096;
// A request line and headers together; a longer head gets 431.
constexpr std::uint32_t kMaxHead = 8 * 1024;
// Requests served on one connection before it is closed, so that clients
// that keep their connections take turns with those waiting for one.
constexpr int kMaxRequestsPerConnection = 5;
// After a request whose bytes were not all read, how long the connection
// reads on before it closes, so that the reply is not lost to a reset.
constexpr std::chrono::milliseconds kDrainTime{500};
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long stop() waits for connections to end once told to.
constexpr std::chrono::seconds kStopWait{10};
// Descriptors kept free for the rest of the process: its inputs, the output
// file and its temporary, the push, the signal pipe, the server's own.
constexpr rlim_t kReservedDescriptors = 32;

using Reply = http::response<http::empty_body>;
using RequestParser = http::request_parser<http::empty_body>;

// The Date header's value for now, in the IMF-fixdate form, whatever the
// locale.
std::string http_date() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                      "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// The threads that run the connections: one a CPU this process may use,
// so that scrapes are written side by side, and never fewer than two.
int thread_count() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 2;
  return std::clamp(CPU_COUNT(&cpus), 2, 32);
}

// The connections the descriptor limit allows beside the process's own
// needs, having raised the soft limit to the hard one as servers do.
int descriptor_room(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  if (limit.rlim_cur <= kReservedDescriptors + 1) return 1;
  const rlim_t room = limit.rlim_cur - kReservedDescriptors;
  return room < static_cast<rlim_t>(wanted) ? static_cast<int>(room) : wanted;
}

class Connection;

// The connections open, oldest first, shared by the acceptor and stop(). A
// session leaves the list in its destructor, under the mutex, so that the
// pointer is good while the mutex is held; the weak pointer is locked only
// for the few acted on, and released after the mutex, since the last owner
// of a session destroys it.
struct Sessions {
  struct Entry {
    Connection* session;
    std::weak_ptr<Connection> owner;
  };
  std::mutex mutex;
  std::condition_variable none_left;
  std::list<Entry> open;  // guarded by mutex
};

// What every connection serves: the routes, and what guards them.
struct Site {
  std::vector<Route> routes;
  Protection protection;
};

// What the registry and the acceptor know of a connection, whatever it is
// carried over.
class Connection {
 public:
  explicit Connection(Sessions& sessions) : sessions_(sessions) {}

  virtual ~Connection() {
    const std::lock_guard<std::mutex> lock(sessions_.mutex);
    sessions_.open.erase(position_);
    if (sessions_.open.empty()) sessions_.none_left.notify_all();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes its place in `sessions` (whose mutex the caller holds) and starts
  // reading the first request.
  virtual void start(std::list<Sessions::Entry>::iterator position) = 0;

  // True while the connection waits for a request (or a handshake):
  // closing it then loses nothing.
  bool idle() const { return idle_.load(); }

  // Takes the connection, if it is idle and not taken already, to be
  // closed for a newer one; the caller holds sessions.mutex and then calls
  // close_soon(). A connection taken stays in the list until it ends, and
  // is not taken twice: each connection beyond the limit must end one.
  bool take_for_eviction() {
    if (evicted_ || !idle_.load()) return false;
    evicted_ = true;
    return true;
  }

  // Ends the connection, whatever it is doing, as soon as its strand is
  // free.
  virtual void close_soon() = 0;

 protected:
  Sessions& sessions_;
  std::list<Sessions::Entry>::iterator position_;
  std::atomic<bool> idle_{false};

 private:
  bool evicted_ = false;  // guarded by sessions_.mutex
};

// The streams a session is carried over.
// TLS runs over the socket itself, not Beast's stream: each of Beast's
// operations wakes another thread when it completes, and TLS writes
// records of 16 KiB, which would make a large response cost a wake-up for
// every record.
using PlainStream = beast::tcp_stream;
using TlsStream = net::ssl::stream<tcp::socket>;

// One accepted connection, served request by request, over `Stream`: TCP,
// or TLS over TCP. Everything it does runs on its strand; an operation
// under way keeps it alive, and it ends when the last one completes.
template <class Stream>
class Session : public Connection,
                public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  static constexpr std::size_t kPartSize = kTls ? kTlsWriteSize : kWriteSize;

  // `context` is the TLS context, null for plain TCP.
  Session(tcp::socket socket, const Site& site, Sessions& sessions,
          std::shared_ptr<net::ssl::context> context)
      : Connection(sessions),
        context_(std::move(context)),
        stream_(make_stream(std::move(socket), context_.get())),
        site_(site) {
    if constexpr (kTls) {
      // A write is of all it is given (see send_rest()), not of the first
      // record alone.
      SSL_clear_mode(stream_.native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE);
      // Each record is sent on its own, smaller than a segment of the
      // loopback: Nagle's algorithm would hold each one back until the
      // one before is acknowledged.
      beast::error_code ignored;
      stream_.next_layer().set_option(tcp::no_delay(true), ignored);
    }
  }

  void start(std::list<Sessions::Entry>::iterator position) override {
    position_ = position;
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls) {
        self->handshake();
      } else {
        self->read_head();
      }
    });
  }

  void close_soon() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      beast::error_code ignored;
      self->socket().close(ignored);
    });
  }

 private:
  using Step = void (Session::*)();

  static Stream make_stream(tcp::socket socket, net::ssl::context* context) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *context);
    } else {
      return Stream(std::move(socket));
    }
  }

  tcp::socket& socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_.socket();
    }
  }

  // The deadline of the read or handshake under way: once it passes, the
  // connection is closed. Over TLS a timer of the session's own keeps it.
  void expires_at(std::chrono::steady_clock::time_point when) {
    if constexpr (kTls) {
      deadline_.expires_at(when);
      deadline_.async_wait(
          [self = this->shared_from_this()](beast::error_code error) {
            if (error) return;  // set anew, or cancelled
            beast::error_code ignored;
            self->socket().close(ignored);
          });
    } else {
      stream_.expires_at(when);
    }
  }

  void expires_after(std::chrono::steady_clock::duration wait) {
    expires_at(std::chrono::steady_clock::now() + wait);
  }

  void expires_never() {
    if constexpr (kTls) {
      deadline_.cancel();
    } else {
      stream_.expires_never();
    }
  }

  // The handshake and the first request head share the head's deadline, so
  // that a client that sends nothing holds no thread and no place for
  // longer than one that never sends a request.
  void handshake() {
    idle_ = true;
    first_deadline_ = std::chrono::steady_clock::now() + kHeadTimeout;
    expires_at(*first_deadline_);
    stream_.async_handshake(
        net::ssl::stream_base::server,
        [self = this->shared_from_this()](beast::error_code error) {
          if (error) {
            self->close_now();  // not TLS, refused, gone or timed out
          } else {
            self->read_head();
          }
        });
  }

  void read_head() {
    // An error answered before the request is known has a body, whatever
    // the request before it was.
    head_ = false;
    parser_.emplace();
    parser_->header_limit(kMaxHead);
    idle_ = true;
    if (first_deadline_) {
      expires_at(*first_deadline_);
      first_deadline_.reset();
    } else {
      expires_after(kHeadTimeout);
    }
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](
            beast::error_code error, std::size_t) { self->on_head(error); });
  }

  void on_head(const beast::error_code& error) {
    idle_ = false;
    if (!error) {
      respond();
      return;
    }
    if (error == http::error::header_limit) {
      send_error(http::status::request_header_fields_too_large, 11,
                 "request header fields too large\n");
    } else if (error.category() ==
                   http::make_error_code(http::error::bad_method).category() &&
               error != http::error::partial_message &&
               error != http::error::end_of_stream) {
      send_error(http::status::bad_request, 11, "bad request\n");
    } else {
      close_now();  // gone, timed out or closed by the server
    }
  }

  void respond() {
    const http::request<http::empty_body>& request = parser_->get();
    version_ = request.version() == 10 ? 10 : 11;
    head_ = request.method() == http::verb::head;
    const std::size_t hosts = request.count(http::field::host);
    // The endpoint takes no body, so no transfer coding: a body framed by
    // one could only be read as a further request.
    if (request.count(http::field::transfer_encoding) > 0 || hosts > 1 ||
        (hosts == 0 && version_ == 11)) {
      send_error(http::status::bad_request, version_, "bad request\n");
      return;
    }
    const std::uint64_t length = parser_->content_length().value_or(0);
    if (length > kMaxBody) {
      send_error(http::status::payload_too_large, version_,
                 "payload too large\n");
      return;
    }
    // A body is never read, and the next request would be looked for in
    // it.
    unread_ = length > 0;
    ++served_;
    keep_ =
        request.keep_alive() && !unread_ && served_ < kMaxRequestsPerConnection;
    // A client that asked to keep the connection may have sent its next
    // requests already: closing on them unread would reset the connection,
    // and the client would lose the end of this reply.
    if (request.keep_alive() && !keep_) unread_ = true;

    const beast::string_view target = origin_form(request.target());
    const beast::string_view path = target.substr(0, target.find('?'));
    if (site_.protection.auth && !admitted(request)) {
      Reply refusal = reply(http::status::unauthorized, keep_);
      refusal.set(http::field::www_authenticate,
                  beast::string_view(BasicAuth::kChallenge.data(),
                                     BasicAuth::kChallenge.size()));
      send_text(std::move(refusal), "unauthorized\n");
      return;
    }
    const std::vector<Route>& routes = site_.routes;
    const auto route =
        std::find_if(routes.begin(), routes.end(),
                     [&](const Route& r) { return path == r.path; });
    if (route == routes.end()) {
      send_text(http::status::not_found, "not found\n", keep_);
      return;
    }
    if (request.method() != http::verb::get && !head_) {
      Reply refusal = reply(http::status::method_not_allowed, keep_);
      refusal.set(http::field::allow, "GET, HEAD");
      send_text(std::move(refusal), "method not allowed\n");
      return;
    }
    Request asked;
    asked.path = std::string(path);
    asked.head = head_;
    asked.accept = list_value(request, http::field::accept);
    asked.accept_encoding = list_value(request, http::field::accept_encoding);
    Response response;
    try {
      response = route->respond(asked);
    } catch (...) {
      send_text(http::status::internal_server_error, "cannot make the page\n",
                keep_);
      return;
    }
    if (response.compressible && accepts_gzip(asked.accept_encoding)) {
      try {
        response.stream = gzip_source(
            response.stream ? std::move(response.stream)
                            : text_source(std::move(response.body)));
      } catch (const std::bad_alloc&) {
        send_text(http::status::service_unavailable, "out of memory\n", false);
        return;
      }
      response.body.reset();
      response.headers.emplace_back("Content-Encoding", "gzip");
    }
    send_response(std::move(response));
  }

  // Whether the request's one Authorization header admits it.
  bool admitted(const http::request<http::empty_body>& request) const {
    if (request.count(http::field::authorization) != 1) return false;
    const beast::string_view value = request[http::field::authorization];
    return site_.protection.auth->admits(
        std::string_view(value.data(), value.size()));
  }

  // The path and query of a request target: a client may send the
  // absolute form (http://host/path), which a server must take.
  static beast::string_view origin_form(beast::string_view target) {
    for (const beast::string_view scheme : {"http://", "https://"}) {
      if (target.size() < scheme.size() ||
          !beast::iequals(target.substr(0, scheme.size()), scheme)) {
        continue;
      }
      const beast::string_view rest = target.substr(scheme.size());
      // Without a path the target is "/", whose query no route reads.
      const std::size_t end = rest.find_first_of("/?");
      if (end == beast::string_view::npos || rest[end] == '?') return "/";
      return rest.substr(end);
    }
    return target;
  }

  // A list header's value: a client may send it on several lines, which
  // together make one list.
  static std::string list_value(const http::request<http::empty_body>& request,
                                http::field field) {
    std::string value;
    const auto [first, last] = request.equal_range(field);
    for (auto line = first; line != last; ++line) {
      if (!value.empty()) value += ", ";
      value += std::string_view(line->value().data(), line->value().size());
    }
    return value;
  }

  Reply reply(http::status status, bool keep) const {
    Reply reply{status, version_};
    reply.set(http::field::date, http_date());
    reply.keep_alive(keep);
    for (const auto& [name, value] : site_.protection.headers) {
      reply.set(name, value);
    }
    return reply;
  }

  static std::string header_text(const Reply& reply) {
    std::ostringstream text;
    text << reply.base();
    return text.str();
  }

  // An error that ends the connection: the client may have sent more than
  // was read, so the connection reads on a moment before it closes.
  void send_error(http::status status, unsigned version,
                  std::string_view text) {
    version_ = version;
    keep_ = false;
    unread_ = true;
    send_text(status, text, false);
  }

  void send_text(http::status status, std::string_view text, bool keep) {
    send_text(reply(status, keep), text);
  }

  void send_text(Reply answer, std::string_view text) {
    answer.set(http::field::content_type, "text/plain; charset=utf-8");
    answer.content_length(text.size());
    std::string bytes = header_text(answer);
    if (!head_) bytes += text;
    send(std::move(bytes), &Session::end_response);
  }

  void send_response(Response response) {
    Reply answer = reply(static_cast<http::status>(response.status), keep_);
    answer.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) answer.set(name, value);
    // The snapshot changes from one request to the next, so parts of two
    // cannot be put together: a range is not served, the whole page is.
    answer.set(http::field::accept_ranges, "none");
    if (response.body || !response.stream) {
      const std::string_view body =
          response.body ? std::string_view(*response.body) : "";
      answer.content_length(body.size());
      std::string bytes = header_text(answer);
      if (!head_) bytes += body;
      send(std::move(bytes), &Session::end_response);
      return;
    }
    // Written as the client takes it: a large snapshot never exists whole.
    // HTTP/1.0 has no chunks; its end is the end of the connection.
    chunked_ = version_ == 11;
    if (chunked_) {
      answer.chunked(true);
    } else {
      answer.keep_alive(false);
      unread_ = unread_ || keep_;  // as for a client that asked to keep it
      keep_ = false;
    }
    if (head_) {
      send(header_text(answer), &Session::end_response);
      return;
    }
    body_ = std::move(response.stream);
    send(header_text(answer), &Session::send_next_piece);
  }

  // What `body` gives next, up to kPartSize bytes; empty at its end.
  static std::string next_part(PieceSource& body) {
    std::string data;
    std::string piece;
    while (data.size() < kPartSize && body.next(piece)) data += piece;
    return data;
  }

  // Sends what the stream gives next, as one chunk of up to kPartSize
  // bytes, so that a fast client gets few large writes. Over TLS, the part
  // after it is made on another thread while this one is encrypted and
  // sent, so that the two take the time of the longer rather than of both.
  void send_next_piece() {
    std::string data;
    try {
      data = ahead_.valid() ? ahead_.get() : next_part(*body_);
    } catch (...) {
      // Too late for a status: the client sees a body that is cut short.
      close_now();
      return;
    }
    if constexpr (kTls) {
      if (!data.empty()) {
        try {
          ahead_ = std::async(std::launch::async, &Session::next_part,
                              std::ref(*body_));
        } catch (const std::system_error&) {
          // No thread to spare: the next part is made here, in turn.
        }
      }
    }
    if (data.empty()) {
      drop_body();  // what it holds goes before the client's next request
      if (chunked_) {
        send("0\r\n\r\n", &Session::end_response);
      } else {
        end_response();
      }
      return;
    }
    if (!chunked_) {
      send(std::move(data), &Session::send_next_piece);
      return;
    }
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string chunk;
    chunk.reserve(static_cast<std::size_t>(n) + data.size() + 2);
    chunk.append(size, static_cast<std::size_t>(n));
    chunk += data;
    chunk += "\r\n";
    send(std::move(chunk), &Session::send_next_piece);
  }

  // Lets the body go, once any part being made of it is done.
  void drop_body() {
    if (ahead_.valid()) {
      try {
        ahead_.get();
      } catch (...) {
        // The body is given up: what went wrong in it matters no more.
      }
    }
    body_.reset();
  }

  void end_response() {
    drop_body();
    if (keep_) {
      read_head();
    } else {
      close(unread_);
    }
  }

  // Sends `bytes`, then takes `then`. The deadline is on progress: each
  // write that the kernel takes part of starts it anew.
  void send(std::string bytes, Step then) {
    out_ = std::move(bytes);
    sent_ = 0;
    then_ = then;
    send_rest();
  }

  void send_rest() {
    expires_never();  // the watchdog looks after writes
    writing_ = true;
    watch_progress();
    // Over TLS a write takes all of `out_`, a piece of about kPartSize in
    // records of 16 KiB, and completes once: a completion a record made a
    // scrape over TLS twice as slow. The watchdog sees the client's progress
    // within it in the bytes the client acknowledges.
    stream_.async_write_some(
        net::const_buffer(out_.data() + sent_, out_.size() - sent_),
        [self = this->shared_from_this()](beast::error_code error,
                                          std::size_t n) {
          self->writing_ = false;
          if (error) {
            self->close_now();
            return;
          }
          self->sent_ += n;
          self->written_ += n;
          if (self->sent_ < self->out_.size()) {
            self->send_rest();
            return;
          }
          self->out_.clear();
          (self.get()->*(self->then_))();
        });
  }

  // Ends the connection; when the client may have sent more than was read,
  // sends nothing more but reads on for a moment first.
  void close(bool drain) {
    if constexpr (kTls) {
      // The close_notify tells the client the response is whole; the
      // client's own, or the end of the connection, ends the wait.
      expires_after(kDrainTime);
      stream_.async_shutdown([self = this->shared_from_this()](
                                 beast::error_code) { self->close_now(); });
      return;
    }
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!drain) {
      close_now();
      return;
    }
    expires_after(kDrainTime);
    drain_rest();
  }

  void drain_rest() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = this->shared_from_this()](
                                beast::error_code error, std::size_t) {
                              if (error) {
                                self->close_now();
                              } else {
                                self->drain_rest();
                              }
                            });
  }

  // Progress is bytes the kernel took from the server, bytes the client
  // took from the kernel, or bytes the client acknowledged. A write's
  // completion alone would not do: a kernel that holds megabytes for a slow
  // client reports room only once much of it has drained, which may take
  // longer than the deadline while the client reads steadily; and over TLS
  // a write takes a whole piece and completes once, while the kernel's
  // queue may stay full as a slow client takes bytes.
  void watch_progress() {
    if (watching_) return;
    watching_ = true;
    watched_written_ = written_;
    watched_queued_ = queued_bytes();
    watched_acknowledged_ = bytes_acknowledged(socket().native_handle());
    watchdog_.expires_after(kProgressTimeout);
    watchdog_.async_wait(
        [self = this->shared_from_this()](beast::error_code error) {
          self->watching_ = false;
          if (error || !self->writing_) return;
          const int queued = self->queued_bytes();
          const std::uint64_t acknowledged =
              bytes_acknowledged(self->socket().native_handle());
          if (self->written_ == self->watched_written_ &&
              !(queued >= 0 && queued < self->watched_queued_) &&
              acknowledged <= self->watched_acknowledged_) {
            self->close_now();  // the client took nothing
            return;
          }
          self->watch_progress();
        });
  }

  // Bytes sent but not yet taken by the client, or -1 if unknown.
  int queued_bytes() {
    int queued = -1;
    if (ioctl(socket().native_handle(), SIOCOUTQ, &queued) != 0) {
      return -1;
    }
    return queued;
  }

  void close_now() {
    drop_body();
    watchdog_.cancel();
    beast::error_code ignored;
    socket().close(ignored);
  }

  const std::shared_ptr<net::ssl::context> context_;  // null without TLS
  Stream stream_;
  net::steady_timer deadline_{stream_.get_executor()};  // over TLS only
  const Site& site_;
  // Over TLS, until the first request head: when the handshake began, plus
  // the head's time.
  std::optional<std::chrono::steady_clock::time_point> first_deadline_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_ = false;
  bool unread_ = false;
  bool chunked_ = false;
  int served_ = 0;
  std::unique_ptr<PieceSource> body_;
  // Over TLS, the part of body_ after the one being sent, being made;
  // declared after body_, so that it is waited for before body_ goes.
  std::future<std::string> ahead_;
  std::string out_;
  std::size_t sent_ = 0;
  net::steady_timer watchdog_{stream_.get_executor()};
  bool writing_ = false;
  bool watching_ = false;
  std::uint64_t written_ = 0;  // bytes the kernel took, in all
  std::uint64_t watched_written_ = 0;
  int watched_queued_ = -1;
  std::uint64_t watched_acknowledged_ = 0;
  Step then_ = nullptr;
  char scratch_[4096];
};

}  // namespace

class HttpServer::Impl {
 public:
  Impl(std::vector<Route> routes, int max_connections, Protection protection)
      : site_{std::move(routes), std::move(protection)},
        wanted_connections_(max_connections),
        loop_(std::make_unique<Loop>()) {}

  ~Impl() { stop(); }

  bool bind(ListenAddress& address, std::string& error) {
    tcp::acceptor& acceptor = loop_->acceptor;
    // Resolved first, so that an unknown host is told apart from a refusal.
    tcp::resolver resolver(loop_->io);
    beast::error_code failure;
    const tcp::resolver::results_type found = resolver.resolve(
        address.host, std::to_string(address.port),
        tcp::resolver::passive | tcp::resolver::numeric_service, failure);
    if (failure) {
      error = failure.message();
      return false;
    }
    for (const tcp::endpoint endpoint : found) {
      beast::error_code ignored;
      acceptor.open(endpoint.protocol(), failure);
      if (failure) continue;
      acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
      if (endpoint.address().is_v6()) {
        acceptor.set_option(net::ip::v6_only(false), ignored);
      }
      acceptor.bind(endpoint, failure);
      if (!failure) {
        acceptor.listen(net::socket_base::max_listen_connections, failure);
      }
      if (!failure) {
        address.port = acceptor.local_endpoint(ignored).port();
        return true;
      }
      acceptor.close(ignored);
    }
    error = failure ? failure.message() : "cannot bind";
    return false;
  }

  // Starts the threads. Throws std::system_error, with no thread left
  // running, when they cannot be started.
  void serve() {
    max_connections_ = descriptor_room(wanted_connections_);
    net::post(loop_->acceptor.get_executor(), [this] { accept(); });
    const int threads = thread_count();
    try {
      for (int i = 0; i < threads; ++i) {
        threads_.push_back(start_thread([this] { run(); }));
      }
    } catch (...) {
      stop();
      throw;
    }
  }

  void stop() {
    if (!loop_) return;
    stopping_ = true;
    net::post(loop_->acceptor.get_executor(), [this] {
      beast::error_code ignored;
      loop_->acceptor.close(ignored);
      loop_->pause.cancel();
    });
    std::vector<std::shared_ptr<Connection>> closing;
    {
      std::unique_lock<std::mutex> lock(sessions_.mutex);
      for (const Sessions::Entry& entry : sessions_.open) {
        if (std::shared_ptr<Connection> session = entry.owner.lock()) {
          closing.push_back(std::move(session));
        }
      }
    }
    for (const std::shared_ptr<Connection>& session : closing) {
      session->close_soon();
    }
    closing.clear();
    if (!threads_.empty()) {
      std::unique_lock<std::mutex> lock(sessions_.mutex);
      sessions_.none_left.wait_for(lock, kStopWait,
                                   [this] { return sessions_.open.empty(); });
    }
    // A handler under way is waited for; what the others still hold goes
    // with the io_context, here, before the routes' owner goes.
    loop_->io.stop();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    loop_.reset();
  }

 private:
  // What the threads run: torn down whole by stop().
  struct Loop {
    Loop()
        : io(thread_count()),
          acceptor(net::make_strand(io)),
          pause(acceptor.get_executor()) {}
    net::io_context io;
    tcp::acceptor acceptor;
    net::steady_timer pause;
  };

  void run() {
    for (;;) {
      try {
        loop_->io.run();
        return;
      } catch (...) {
        // A handler that throws loses its connection, not the server.
      }
    }
  }

  void accept() {
    if (stopping_) return;
    loop_->acceptor.async_accept(
        net::make_strand(loop_->io),
        [this](beast::error_code error, tcp::socket socket) {
          if (stopping_ || error == net::error::operation_aborted ||
              error == net::error::bad_descriptor) {
            return;
          }
          if (error) {
            // Out of descriptors or memory for a moment: a pause, not a
            // spin.
            loop_->pause.expires_after(kAcceptPause);
            loop_->pause.async_wait([this](beast::error_code) { accept(); });
            return;
          }
          try {
            admit(std::move(socket));
          } catch (const std::bad_alloc&) {
            // Out of memory for this client: it is let go, and the next
            // one is taken as ever.
          }
          accept();
        });
  }

  // Serves `socket`, making room for it if the server is full.
  void admit(tcp::socket socket) {
    // Taken before the mutex: it may read the certificate files again.
    std::shared_ptr<net::ssl::context> context;
    if (site_.protection.tls) context = site_.protection.tls->current();
    // Both released after the mutex, since either may be the last owner.
    std::shared_ptr<Connection> evicted;
    std::shared_ptr<Connection> session;
    {
      const std::lock_guard<std::mutex> lock(sessions_.mutex);
      // stop() sets stopping_ before it takes the mutex to close every
      // session: a session let in after that would be missed, and hold
      // stop() up until it timed out.
      if (stopping_) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
      }
      if (static_cast<int>(sessions_.open.size()) >= max_connections_) {
        evicted = oldest_idle();
        if (!evicted) {
          beast::error_code ignored;
          socket.close(ignored);
          return;
        }
      }
      // The place first, so that a session that exists always has one.
      const auto position =
          sessions_.open.insert(sessions_.open.end(), {nullptr, {}});
      try {
        if (context) {
          session = std::make_shared<Session<TlsStream>>(
              std::move(socket), site_, sessions_, std::move(context));
        } else {
          session = std::make_shared<Session<PlainStream>>(
              std::move(socket), site_, sessions_, nullptr);
        }
      } catch (...) {
        sessions_.open.erase(position);
        throw;
      }
      *position = {session.get(), session};
      session->start(position);
    }
    if (evicted) evicted->close_soon();
  }

  // The connection that has waited longest for a request, or null when
  // every one is busy. sessions_.mutex is held.
  std::shared_ptr<Connection> oldest_idle() {
    for (const Sessions::Entry& entry : sessions_.open) {
      // Asked through the plain pointer, good while the mutex is held: a
      // session locked and let go here could be destroyed under it.
      if (entry.session == nullptr || !entry.session->take_for_eviction()) {
        continue;
      }
      if (std::shared_ptr<Connection> session = entry.owner.lock()) {
        return session;
      }
    }
    return nullptr;
  }

  const Site site_;
  const int wanted_connections_;
  int max_connections_ = 1;
  Sessions sessions_;  // outlives the loop, whose sessions leave it
  std::unique_ptr<Loop> loop_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

HttpServer::HttpServer(std::vector<Route> routes, int max_connections,
                       Protection protection)
    : impl_(std::make_unique<Impl>(std::move(routes), max_connections,
                                   std::move(protection))) {}

HttpServer::~HttpServer() = default;

bool HttpServer::start(const ListenAddress& address, std::string& error) {
  bound_ = address;
  if (!impl_->bind(bound_, error)) return false;
  try {
    impl_->serve();
  } catch (const std::system_error& failure) {
    error = failure.what();
    return false;
  }
  return true;
}

void HttpServer::stop() { impl_->stop(); }

}  // namespace metrics_tee
