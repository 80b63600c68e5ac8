#include "push_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "await.h"

namespace metrics_tee {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Of a reply's body, only the first line is shown.
constexpr std::uint64_t kMaxReplyBody = 64 * 1024;

// One HTTP exchange on a connection of its own, all of it within one
// deadline: asynchronous operations run to their end on the exchange's own
// io_context, and each step asks whether to abandon the push.
class Exchange {
 public:
  explicit Exchange(const AbandonCheck& should_abandon)
      : stream_(io_),
        deadline_(Clock::now() + kPushDeadline),
        should_abandon_(should_abandon) {}

  // Why the last step that failed did.
  const beast::error_code& error() const { return error_; }
  bool abandoned() const { return abandoned_; }
  bool timed_out() const { return error_ == beast::error::timeout; }

  // Connects to `host`:`port`.
  bool connect(const std::string& host, int port) {
    tcp::resolver resolver(io_);
    const tcp::resolver::results_type found = resolver.resolve(
        host, std::to_string(port), tcp::resolver::numeric_service, error_);
    if (error_) return false;
    return run([this, &found](auto handler) {
      stream_.async_connect(found, std::move(handler));
    });
  }

  // Sends `request` with `body`: in chunks, unless it has a length.
  bool send(http::request<http::empty_body>& request, const Contents& body) {
    // Setting chunked, either way, erases Content-Length.
    const bool chunked = !request.has_content_length();
    if (chunked) request.chunked(true);
    http::request_serializer<http::empty_body> serializer(request);
    if (!run([this, &serializer](auto handler) {
          http::async_write_header(stream_, serializer, std::move(handler));
        })) {
      return false;
    }
    const bool whole = body([this, chunked](std::string_view piece) {
      const net::const_buffer bytes(piece.data(), piece.size());
      // An empty chunk would end the body.
      if (piece.empty()) return true;
      return chunked ? write(http::make_chunk(bytes)) : write(bytes);
    });
    return whole && (!chunked || write(http::make_chunk_last()));
  }

  // Reads the head of the reply into `parser`.
  bool receive_head(http::response_parser<http::string_body>& parser) {
    return run([this, &parser](auto handler) {
      http::async_read_header(stream_, buffer_, parser, std::move(handler));
    });
  }

  // Reads the rest of the reply, its head read, into `parser`.
  bool receive_body(http::response_parser<http::string_body>& parser) {
    return run([this, &parser](auto handler) {
      http::async_read(stream_, buffer_, parser, std::move(handler));
    });
  }

  // Whether any byte of the reply has come.
  bool got_some(const http::response_parser<http::string_body>& parser) const {
    return parser.got_some() || buffer_.size() != 0;
  }

 private:
  // Runs one step unless the push is to be abandoned or its deadline has
  // passed. A gateway that takes each piece within a slice of await() is
  // asked about here alone, between pieces.
  template <class Start>
  bool run(Start&& start) {
    if (abandoned_ || should_abandon()) {
      abandoned_ = true;
      error_ = net::error::operation_aborted;
      return false;
    }
    if (Clock::now() >= deadline_) {
      error_ = beast::error::timeout;
      return false;
    }
    stream_.expires_at(deadline_);
    error_ = metrics_tee::await(
        io_, std::forward<Start>(start), [this] { return should_abandon(); },
        [this] {
          abandoned_ = true;
          stream_.cancel();
        });
    if (abandoned_) error_ = net::error::operation_aborted;
    return !error_;
  }

  bool should_abandon() const { return should_abandon_ && should_abandon_(); }

  template <class Buffers>
  bool write(const Buffers& buffers) {
    return run([this, &buffers](auto handler) {
      net::async_write(stream_, buffers, std::move(handler));
    });
  }

  net::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const Clock::time_point deadline_;
  const AbandonCheck& should_abandon_;
  beast::error_code error_;
  bool abandoned_ = false;
};

// Why a step ended early, for a message: "the 10 s deadline passed", "the
// connection was closed", or what the system said.
std::string reason(const Exchange& exchange) {
  const beast::error_code& error = exchange.error();
  if (exchange.timed_out()) {
    return "the " + std::to_string(kPushDeadline.count()) +
           " s deadline passed";
  }
  if (error == net::error::eof || error == http::error::end_of_stream ||
      error == http::error::partial_message) {
    return "the connection was closed";
  }
  return error.message();
}

// A reply whose bytes do not read as HTTP, rather than one cut short.
bool unreadable(const beast::error_code& error) {
  return error.category() ==
             http::make_error_code(http::error::end_of_stream).category() &&
         error != http::error::end_of_stream &&
         error != http::error::partial_message;
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  constexpr std::size_t kShown = 200;
  if (line.size() > kShown) line = line.substr(0, kShown) + "...";
  return line;
}

RequestResult failed(std::string failure) {
  return {{PushResult::Outcome::failed, std::move(failure)}, 0, {}};
}

RequestResult abandoned(const char* step) {
  return {{PushResult::Outcome::abandoned, step}, 0, {}};
}

// What the reply read into `parser` says, its head whole.
RequestResult judge(Exchange& exchange,
                    http::response_parser<http::string_body>& parser) {
  const unsigned status = parser.get().result_int();
  RequestResult result;
  result.status = status;
  const auto retry_after = parser.get().find(http::field::retry_after);
  if (retry_after != parser.get().end()) {
    result.retry_after = std::string(retry_after->value());
  }
  if (status >= 200 && status < 300) return result;
  // The body only explains the status, which stands whether or not all of
  // it comes.
  exchange.receive_body(parser);
  std::string what = "status " + std::to_string(status);
  const std::string line = first_line(parser.get().body());
  if (!line.empty()) what += ": " + line;
  result.result = {PushResult::Outcome::failed, std::move(what)};
  return result;
}

}  // namespace

PushResult push(const PushTarget& target, std::string_view content_type,
                const Contents& body, const AbandonCheck& should_abandon) {
  OutgoingRequest request;
  request.content_type = content_type;
  return send_request(target, request, body, should_abandon).result;
}

RequestResult send_request(const PushTarget& target,
                           const OutgoingRequest& outgoing,
                           const Contents& body,
                           const AbandonCheck& should_abandon) {
  Exchange exchange(should_abandon);
  if (!exchange.connect(target.host, target.port)) {
    if (exchange.abandoned()) return abandoned("while connecting");
    return failed("cannot connect (" + reason(exchange) + ")");
  }
  http::request<http::empty_body> request(
      outgoing.post ? http::verb::post : http::verb::put, target.path, 11);
  request.set(
      http::field::host,
      host_port_text(target.host, target.port == 80
                                      ? std::nullopt
                                      : std::optional<int>(target.port)));
  request.set(http::field::content_type,
              beast::string_view(outgoing.content_type.data(),
                                 outgoing.content_type.size()));
  for (const auto& [name, value] : outgoing.fields) request.set(name, value);
  if (outgoing.length) request.content_length(*outgoing.length);
  request.keep_alive(false);
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBody);
  if (!exchange.send(request, body)) {
    if (exchange.abandoned()) return abandoned("while sending the request");
    std::string failure = "cannot send the request (" + reason(exchange) + ")";
    // A gateway may answer, and close, before it has read the whole
    // request; its reply then says more than the broken connection.
    if (!exchange.timed_out() && exchange.receive_head(parser)) {
      return judge(exchange, parser);
    }
    return failed(std::move(failure));
  }
  if (!exchange.receive_head(parser)) {
    if (exchange.abandoned()) return abandoned("while waiting for the reply");
    if (unreadable(exchange.error())) {
      return failed("reply unreadable (" + exchange.error().message() + ")");
    }
    return failed(
        (exchange.got_some(parser) ? "reply incomplete (" : "no reply (") +
        reason(exchange) + ")");
  }
  return judge(exchange, parser);
}

}  // namespace metrics_tee
