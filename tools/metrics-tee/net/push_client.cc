#include "push_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "await.h"

namespace metrics_tee {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::chrono::seconds kTimeout{10};
// Of a reply's body, only the first line is shown.
constexpr std::uint64_t kMaxReplyBody = 64 * 1024;

// One HTTP exchange on a connection of its own, each step with a deadline:
// asynchronous operations run to their end on the exchange's own io_context.
class Exchange {
 public:
  Exchange() : stream_(io_) {}

  // Connects to `host`:`port`; what went wrong, or an empty string.
  std::string connect(const std::string& host, int port) {
    tcp::resolver resolver(io_);
    beast::error_code error;
    const tcp::resolver::results_type found = resolver.resolve(
        host, std::to_string(port), tcp::resolver::numeric_service, error);
    if (error) return "cannot connect";
    stream_.expires_after(kTimeout);
    error = await([this, &found](auto handler) {
      stream_.async_connect(found, std::move(handler));
    });
    if (error == beast::error::timeout) return "connection timed out";
    return error ? "cannot connect" : "";
  }

  // Sends `request` with `body` in chunks. False when the connection failed.
  bool send(http::request<http::empty_body>& request, const Contents& body) {
    request.chunked(true);
    http::request_serializer<http::empty_body> serializer(request);
    stream_.expires_after(kTimeout);
    if (await([this, &serializer](auto handler) {
          http::async_write_header(stream_, serializer, std::move(handler));
        })) {
      return false;
    }
    const bool whole = body([this](std::string_view piece) {
      // An empty chunk would end the body.
      return piece.empty() || write(http::make_chunk(net::const_buffer(
                                  piece.data(), piece.size())));
    });
    return whole && write(http::make_chunk_last());
  }

  // Reads the reply into `parser`; false when not even its head came.
  bool receive(http::response_parser<http::string_body>& parser) {
    stream_.expires_after(kTimeout);
    await([this, &parser](auto handler) {
      http::async_read(stream_, buffer_, parser, std::move(handler));
    });
    return parser.is_header_done();
  }

 private:
  template <class Start>
  beast::error_code await(Start&& start) {
    return metrics_tee::await(io_, std::forward<Start>(start));
  }

  template <class Buffers>
  bool write(const Buffers& buffers) {
    stream_.expires_after(kTimeout);
    return !await([this, &buffers](auto handler) {
      net::async_write(stream_, buffers, std::move(handler));
    });
  }

  net::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  constexpr std::size_t kShown = 200;
  if (line.size() > kShown) line = line.substr(0, kShown) + "...";
  return line;
}

}  // namespace

std::string push(const PushTarget& target, const Contents& body) {
  Exchange exchange;
  if (std::string failure = exchange.connect(target.host, target.port);
      !failure.empty()) {
    return failure;
  }
  http::request<http::empty_body> request(http::verb::put, target.path, 11);
  request.set(
      http::field::host,
      host_port_text(target.host, target.port == 80
                                      ? std::nullopt
                                      : std::optional<int>(target.port)));
  request.set(http::field::content_type,
              "text/plain; version=0.0.4; charset=utf-8");
  request.keep_alive(false);
  if (!exchange.send(request, body)) return "cannot send the request";
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBody);
  if (!exchange.receive(parser)) {
    return "no reply (connection closed or timed out)";
  }
  const unsigned status = parser.get().result_int();
  if (status >= 200 && status < 300) return "";
  std::string what = "status " + std::to_string(status);
  const std::string line = first_line(parser.get().body());
  if (!line.empty()) what += ": " + line;
  return what;
}

}  // namespace metrics_tee
