#include "net/push_client.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "net/await.h"

namespace metrics_tee {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Of a reply's body, only the first line is shown.
constexpr std::uint64_t kMaxReplyBody = 64 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The TLS client contexts, one for each CA file ("" for the system's
// store), made once and shared by every exchange after.
std::shared_ptr<net::ssl::context> client_context(const std::string& ca_file,
                                                  std::string& error) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<net::ssl::context>> made;
  const std::lock_guard<std::mutex> lock(mutex);
  if (auto found = made.find(ca_file); found != made.end()) {
    return found->second;
  }
  auto context =
      std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  SSL_CTX* const native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  beast::error_code failure;
  context->set_verify_mode(net::ssl::verify_peer, failure);
  if (ca_file.empty()) {
    context->set_default_verify_paths(failure);
  } else {
    // Opened without blocking and taken only if it is a regular file: a
    // FIFO would hold the run up before it reads any input.
    const int fd = ::open(ca_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0) {
      error = ca_file + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    ::close(fd);
    if (!S_ISREG(status.st_mode)) {
      error = ca_file + ": not a regular file";
      return nullptr;
    }
    context->load_verify_file(ca_file, failure);
  }
  if (failure) {
    const char* reason =
        ERR_reason_error_string(static_cast<unsigned long>(failure.value()));
    error = (ca_file.empty() ? std::string("the system's CA store")
                             : ca_file + ": no PEM certificate in it") +
            " (" + (reason != nullptr ? reason : failure.message()) + ")";
    ERR_clear_error();
    return nullptr;
  }
  made.emplace(ca_file, context);
  return context;
}

// Why a step ended early, for a message: "the 10 s deadline passed", "the
// connection was closed", or what the system (or OpenSSL) said.
std::string reason(const beast::error_code& error) {
  if (error == beast::error::timeout) {
    return "the " + std::to_string(kPushDeadline.count()) +
           " s deadline passed";
  }
  if (error == net::error::eof || error == http::error::end_of_stream ||
      error == http::error::partial_message) {
    return "the connection was closed";
  }
  return error.message();
}

// One HTTP exchange on a connection of its own, over `Stream` (TCP, or TLS
// over TCP), all of it within one deadline: asynchronous operations run to
// their end on the exchange's own io_context, and each step asks whether
// to abandon the push.
template <class Stream>
class Exchange {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // `context` is the TLS context, null for plain TCP.
  Exchange(const AbandonCheck& should_abandon, net::ssl::context* context)
      : stream_(make_stream(io_, context)),
        deadline_(Clock::now() + kPushDeadline),
        should_abandon_(should_abandon) {}

  // Why the last step that failed did.
  const beast::error_code& error() const { return error_; }
  bool abandoned() const { return abandoned_; }
  bool timed_out() const { return error_ == beast::error::timeout; }

  // Connects to `host`:`port`, and over TLS makes sure it is `host`.
  bool connect(const std::string& host, int port) {
    tcp::resolver resolver(io_);
    const tcp::resolver::results_type found = resolver.resolve(
        host, std::to_string(port), tcp::resolver::numeric_service, error_);
    if (error_) return false;
    if (!run([this, &found](auto handler) {
          lowest().async_connect(found, std::move(handler));
        })) {
      return false;
    }
    if constexpr (kTls) {
      SSL* const ssl = stream_.native_handle();
      beast::error_code not_an_address;
      net::ip::make_address(host, not_an_address);
      // An address is matched against the certificate's IP names, a name
      // against its DNS names, and sent to the server to choose by.
      const bool named =
          not_an_address ? SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                               SSL_set1_host(ssl, host.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl),
                                                         host.c_str()) == 1;
      if (!named) {
        error_ = net::error::invalid_argument;
        return false;
      }
      const bool done = run([this](auto handler) {
        stream_.async_handshake(net::ssl::stream_base::client,
                                std::move(handler));
      });
      handshake_failed_ = !done;
      return done;
    }
    return true;
  }

  // Whether connecting failed in the TLS handshake.
  bool handshake_failed() const { return handshake_failed_; }

  // Why the handshake failed: with the check the server's certificate
  // failed, as OpenSSL names it, when that was why.
  std::string tls_failure() {
    std::string why = reason(error_);
    if constexpr (kTls) {
      const long verified = SSL_get_verify_result(stream_.native_handle());
      if (verified != X509_V_OK) {
        why += ": ";
        why += X509_verify_cert_error_string(verified);
      }
    }
    return why;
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
    lowest().expires_at(deadline_);
    error_ = metrics_tee::await(
        io_, std::forward<Start>(start), [this] { return should_abandon(); },
        [this] {
          abandoned_ = true;
          lowest().cancel();
        });
    if (abandoned_) error_ = net::error::operation_aborted;
    return !error_;
  }

  bool should_abandon() const { return should_abandon_ && should_abandon_(); }

  static Stream make_stream(net::io_context& io, net::ssl::context* context) {
    if constexpr (kTls) {
      return Stream(io, *context);
    } else {
      return Stream(io);
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  template <class Buffers>
  bool write(const Buffers& buffers) {
    return run([this, &buffers](auto handler) {
      net::async_write(stream_, buffers, std::move(handler));
    });
  }

  net::io_context io_;
  Stream stream_;
  beast::flat_buffer buffer_;
  const Clock::time_point deadline_;
  const AbandonCheck& should_abandon_;
  beast::error_code error_;
  bool abandoned_ = false;
  bool handshake_failed_ = false;
};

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
template <class Exchange>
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

// "Basic BASE64(user:password)".
std::string basic_credentials(const PushTarget& target) {
  const std::string pair = target.user + ":" + target.password;
  std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(pair.data()),
                      static_cast<int>(pair.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

template <class Stream>
RequestResult exchange_with(const PushTarget& target,
                            const OutgoingRequest& outgoing,
                            const Contents& body,
                            const AbandonCheck& should_abandon,
                            net::ssl::context* context) {
  Exchange<Stream> exchange(should_abandon, context);
  if (!exchange.connect(target.host, target.port)) {
    if (exchange.abandoned()) return abandoned("while connecting");
    if (exchange.handshake_failed()) {
      return failed("TLS handshake failed (" + exchange.tls_failure() + ")");
    }
    return failed("cannot connect (" + reason(exchange.error()) + ")");
  }
  http::request<http::empty_body> request(
      outgoing.post ? http::verb::post : http::verb::put, target.path, 11);
  const int default_port = target.tls ? 443 : 80;
  request.set(
      http::field::host,
      host_port_text(target.host, target.port == default_port
                                      ? std::nullopt
                                      : std::optional<int>(target.port)));
  if (!target.user.empty()) {
    request.set(http::field::authorization, basic_credentials(target));
  }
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
    std::string failure =
        "cannot send the request (" + reason(exchange.error()) + ")";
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
        reason(exchange.error()) + ")");
  }
  return judge(exchange, parser);
}

}  // namespace

bool prepare_tls_client(const std::string& ca_file, std::string& error) {
  return client_context(ca_file, error) != nullptr;
}

RequestResult send_request(const PushTarget& target,
                           const OutgoingRequest& outgoing,
                           const Contents& body,
                           const AbandonCheck& should_abandon) {
  if (!target.tls) {
    return exchange_with<PlainStream>(target, outgoing, body, should_abandon,
                                      nullptr);
  }
  std::string error;
  const std::shared_ptr<net::ssl::context> context =
      client_context(target.ca_file, error);
  if (!context) return failed("cannot verify the server (" + error + ")");
  return exchange_with<TlsStream>(target, outgoing, body, should_abandon,
                                  context.get());
}

RequestResult push(const PushTarget& target, std::string_view content_type,
                   const Contents& body, const AbandonCheck& should_abandon) {
  OutgoingRequest request;
  request.content_type = content_type;
  return send_request(target, request, body, should_abandon);
}

std::string repeat_key(const RequestResult& sent) {
  if (sent.status != 0) return "status " + std::to_string(sent.status);
  return sent.result.failure;
}

}  // namespace metrics_tee
