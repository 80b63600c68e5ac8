// One accepted connection of the HTTP server, over TCP or TLS: it reads
// request heads, hands each to the handler chain and sends the answer as
// the client takes it. It knows transport only: streams, deadlines, the
// progress watchdog, and its place in the registry.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_SESSION_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_SESSION_H_

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "net/body_parts.h"
#include "net/handlers.h"
#include "net/http_wire.h"
#include "net/progress_watch.h"
#include "net/session_registry.h"
#include "net/session_stream.h"

namespace metrics_tee {

// What every connection serves: the chain of handlers, and the headers the
// transport's own refusals carry as the chain's answers do.
struct Site {
  Handler handler;
  HeaderList headers;
};

namespace session_limits {
// A request head, from the moment the server waits for it, must come
// whole within this; a client that sends nothing, or trickles, is closed.
constexpr std::chrono::seconds kHeadTimeout{10};
// A request line and headers together; a longer head gets 431.
constexpr std::uint32_t kMaxHead = 8 * 1024;
// Requests served on one connection before it is closed, so that clients
// that keep their connections take turns with those waiting for one.
constexpr int kMaxRequestsPerConnection = 5;
// After a request whose bytes were not all read, how long the connection
// reads on before it closes, so that the reply is not lost to a reset.
constexpr std::chrono::milliseconds kDrainTime{500};
}  // namespace session_limits

// One accepted connection, served request by request, over `Stream`.
// Everything it does runs on its strand; an operation under way keeps it
// alive, and it ends when the last one completes. Closing it cancels every
// timer it has, so that its place is free at once.
template <class Stream>
class Session : public Connection,
                public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // `context` is the TLS context, null for plain TCP.
  Session(boost::asio::ip::tcp::socket socket, const Site& site,
          SessionRegistry& registry, SessionRegistry::Position position,
          std::shared_ptr<boost::asio::ssl::context> context)
      : Connection(registry, position),
        transport_(std::move(socket), std::move(context)),
        stream_(transport_.stream()),
        site_(site),
        watch_(stream_.get_executor()),
        peer_(transport_.peer()) {}

  void start() override {
    boost::asio::post(stream_.get_executor(),
                      [self = this->shared_from_this()] {
                        if constexpr (kTls) {
                          self->handshake();
                        } else {
                          self->read_head();
                        }
                      });
  }

  void close_soon() override {
    boost::asio::post(stream_.get_executor(),
                      [self = this->shared_from_this()] { self->close_now(); });
  }

 private:
  using Step = void (Session::*)();
  using Clock = std::chrono::steady_clock;

  boost::asio::ip::tcp::socket& socket() { return transport_.socket(); }

  void expires_at(Clock::time_point when) {
    transport_.expires_at(when, this->shared_from_this());
  }

  // The handshake and the first request head share the head's deadline, so
  // that a client that sends nothing holds no thread and no place for
  // longer than one that never sends a request.
  void handshake() {
    set_idle(true);
    first_deadline_ = Clock::now() + session_limits::kHeadTimeout;
    expires_at(*first_deadline_);
    stream_.async_handshake(
        boost::asio::ssl::stream_base::server,
        [self = this->shared_from_this()](boost::beast::error_code error) {
          if (!error) {
            self->read_head();
          } else if (SessionStream<Stream>::plain_http(error)) {
            self->refuse_plain_http();
          } else {
            self->close_now();  // refused, gone, late
          }
        });
  }

  // Answers a request in plain HTTP to the TLS port, in plain HTTP, with
  // 400 and the scheme to use, then closes.
  void refuse_plain_http() {
    set_idle(false);
    Response refusal = text_response(
        400, "this server speaks HTTPS: send the request over TLS\n");
    add_headers(refusal, site_.headers);
    transport_.answer_in_plain(
        response_head(refusal, 10, false, refusal.body->size()) + *refusal.body,
        this->shared_from_this(), session_limits::kDrainTime);
  }

  void read_head() {
    // An error answered before the request is known has a body, whatever
    // the request before it was.
    head_ = false;
    parser_.emplace();
    parser_->header_limit(session_limits::kMaxHead);
    set_idle(true);
    if (first_deadline_) {
      expires_at(*first_deadline_);
      first_deadline_.reset();
    } else {
      expires_at(Clock::now() + session_limits::kHeadTimeout);
    }
    boost::beast::http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](boost::beast::error_code error,
                                          std::size_t) {
          self->on_head(error);
        });
  }

  void on_head(const boost::beast::error_code& error) {
    namespace http = boost::beast::http;
    set_idle(false);
    if (!error) {
      respond();
    } else if (error == http::error::header_limit) {
      send_refusal({431, "request header fields too large\n"}, 11);
    } else if (error.category() ==
                   http::make_error_code(http::error::bad_method).category() &&
               error != http::error::partial_message &&
               error != http::error::end_of_stream) {
      send_refusal({400, "bad request\n"}, 11);
    } else {
      close_now();  // gone, timed out or closed by the server
    }
  }

  void respond() {
    const RequestHead& head = parser_->get();
    const unsigned version = head.version() == 10 ? 10 : 11;
    const std::uint64_t length = parser_->content_length().value_or(0);
    if (const std::optional<Refusal> refusal = refusal_of(head, length)) {
      send_refusal(*refusal, version);
      return;
    }
    version_ = version;
    head_ = head.method() == boost::beast::http::verb::head;
    // A body is never read, and the next request would be looked for in
    // it.
    unread_ = length > 0;
    ++served_;
    keep_ = head.keep_alive() && !unread_ &&
            served_ < session_limits::kMaxRequestsPerConnection;
    // A client that asked to keep the connection may have sent its next
    // requests already: closing on them unread would reset the connection,
    // and the client would lose the end of this reply.
    if (head.keep_alive() && !keep_) unread_ = true;
    const Request request = request_of(head, peer_);
    auto self = this->shared_from_this();
    Respond answer = [self](Response response) {
      auto held = std::make_shared<Response>(std::move(response));
      boost::asio::dispatch(self->stream_.get_executor(), [self, held] {
        self->send_response(std::move(*held));
      });
    };
    try {
      site_.handler(request, std::move(answer));
    } catch (...) {
      send_response(text_response(500, "cannot make the page\n"));
    }
  }

  // A refusal that ends the connection: the client may have sent more than
  // was read, so the connection reads on a moment before it closes.
  void send_refusal(const Refusal& refusal, unsigned version) {
    version_ = version;
    keep_ = false;
    unread_ = true;
    Response response = text_response(refusal.status, refusal.text);
    add_headers(response, site_.headers);
    send_response(std::move(response));
  }

  void send_response(Response response) {
    if (response.close && keep_) {
      unread_ = true;  // as for a client that asked to keep it
      keep_ = false;
    }
    if (response.body || !response.stream) {
      const std::string_view body =
          response.body ? std::string_view(*response.body) : "";
      std::string bytes = response_head(response, version_, keep_, body.size());
      if (!head_) bytes += body;
      send(std::move(bytes), &Session::end_response);
      return;
    }
    // Written as the client takes it: a large snapshot never exists whole.
    // HTTP/1.0 has no chunks; its end is the end of the connection.
    chunked_ = version_ == 11;
    if (!chunked_) {
      unread_ = unread_ || keep_;
      keep_ = false;
    }
    std::string bytes = response_head(response, version_, keep_, std::nullopt);
    if (head_) {
      send(std::move(bytes), &Session::end_response);
      return;
    }
    body_ =
        std::make_unique<BodyParts>(std::move(response.stream), chunked_, kTls);
    send(std::move(bytes), &Session::send_next_piece);
  }

  // Sends the body's next part, and after its last, ends the response.
  void send_next_piece() {
    std::string data;
    try {
      data = body_->next();
    } catch (...) {
      // Too late for a status: the client sees a body that is cut short.
      close_now();
      return;
    }
    const bool last = body_->done();
    // What it holds goes before the client's next request.
    if (last) body_.reset();
    if (data.empty()) {
      end_response();
      return;
    }
    send(std::move(data),
         last ? &Session::end_response : &Session::send_next_piece);
  }

  void end_response() {
    body_.reset();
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
    transport_.expires_never();  // the watchdog looks after writes
    watch_.watch(this->shared_from_this(), socket().native_handle());
    // Over TLS a write takes all of `out_`, a part of the body (BodyParts) in
    // records of 16 KiB, and completes once: a completion a record made a
    // scrape over TLS twice as slow. The watchdog sees the client's progress
    // within it in the bytes the client acknowledges.
    stream_.async_write_some(
        boost::asio::const_buffer(out_.data() + sent_, out_.size() - sent_),
        [self = this->shared_from_this()](boost::beast::error_code error,
                                          std::size_t n) {
          self->watch_.wrote(n);
          // A write may complete whole after the connection was closed.
          if (error || self->closed_) {
            self->close_now();
            return;
          }
          self->sent_ += n;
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
    expires_at(Clock::now() + session_limits::kDrainTime);
    if constexpr (kTls) {
      // The close_notify tells the client the response is whole; the
      // client's own, or the end of the connection, ends the wait.
      stream_.async_shutdown(
          [self = this->shared_from_this()](boost::beast::error_code) {
            self->close_now();
          });
      return;
    }
    boost::beast::error_code ignored;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    if (!drain) {
      close_now();
      return;
    }
    transport_.drain(this->shared_from_this());
  }

  // Ends the connection at once: every timer is cancelled, so that nothing
  // of it waits on and its place is free as soon as what runs now is done.
  void close_now() {
    closed_ = true;
    body_.reset();
    watch_.cancel();
    transport_.close();
  }

  SessionStream<Stream> transport_;
  Stream& stream_;  // transport_'s
  const Site& site_;
  ProgressWatch watch_;
  std::string peer_;  // the client's address
  // Over TLS, until the first request head: when the handshake began, plus
  // the head's time.
  std::optional<Clock::time_point> first_deadline_;
  boost::beast::flat_buffer buffer_;
  std::optional<
      boost::beast::http::request_parser<boost::beast::http::empty_body>>
      parser_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_ = false;
  bool unread_ = false;
  bool chunked_ = false;
  int served_ = 0;
  std::unique_ptr<BodyParts> body_;
  std::string out_;
  std::size_t sent_ = 0;
  Step then_ = nullptr;
  bool closed_ = false;  // by close_now(): what completes after does nothing
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_SESSION_H_
