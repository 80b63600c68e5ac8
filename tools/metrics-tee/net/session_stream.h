// What a session of the HTTP server is carried over, TCP or TLS over TCP,
// with the deadline of the read under way and the ways a connection ends.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_SESSION_STREAM_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_SESSION_STREAM_H_

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "net/session_registry.h"

namespace metrics_tee {

// The streams a session is carried over. TLS runs over the socket itself,
// not Beast's stream: each of Beast's operations wakes another thread when
// it completes, and TLS writes records of 16 KiB, which would make a large
// response cost a wake-up for every record.
using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// One connection's `Stream`, its deadline and its end. Used on the
// session's strand only; the handlers it starts hold the session that owns
// it, which they are given.
template <class Stream>
class SessionStream {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // `context` is the TLS context, null for plain TCP.
  SessionStream(boost::asio::ip::tcp::socket accepted,
                std::shared_ptr<boost::asio::ssl::context> context)
      : context_(std::move(context)),
        stream_(make_stream(std::move(accepted), context_.get())) {
    if constexpr (kTls) {
      // A write is of all it is given, not of the first record alone.
      SSL_clear_mode(stream_.native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE);
      // Each record is sent on its own, smaller than a segment of the
      // loopback: Nagle's algorithm would hold each one back until the
      // one before is acknowledged.
      boost::beast::error_code ignored;
      socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    }
  }

  Stream& stream() { return stream_; }

  boost::asio::ip::tcp::socket& socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_.socket();
    }
  }

  // The client's address, without its port; empty when it is gone.
  std::string peer() {
    boost::beast::error_code error;
    const auto endpoint = socket().remote_endpoint(error);
    return error ? std::string() : endpoint.address().to_string();
  }

  // The deadline of the read or handshake under way: once it passes,
  // `owner` is closed. Over TLS a timer of this stream's own keeps it.
  void expires_at(Clock::time_point when, std::shared_ptr<Connection> owner) {
    if constexpr (kTls) {
      deadline_.expires_at(when);
      deadline_.async_wait(
          [owner = std::move(owner)](boost::beast::error_code error) {
            if (!error) owner->close_soon();  // else set anew, or cancelled
          });
    } else {
      stream_.expires_at(when);
    }
  }

  void expires_never() {
    if constexpr (kTls) {
      deadline_.cancel();
    } else {
      stream_.expires_never();
    }
  }

  // Whether a handshake failed on a request in plain HTTP.
  static bool plain_http(const boost::beast::error_code& error) {
    return error.category() == boost::asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(error.value())) ==
               SSL_R_HTTP_REQUEST;
  }

  // Sends `answer` on the socket itself, below TLS, then sends no more and
  // reads on until the client closes or the deadline passes, which then
  // closes `owner`: for a request in plain HTTP to the TLS port.
  void answer_in_plain(std::string answer, std::shared_ptr<Connection> owner,
                       Clock::duration wait) {
    out_ = std::move(answer);
    expires_at(Clock::now() + wait, owner);
    boost::asio::async_write(
        socket(), boost::asio::buffer(out_),
        [this, owner](boost::beast::error_code error, std::size_t) {
          if (error) {
            owner->close_soon();
            return;
          }
          boost::beast::error_code ignored;
          socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send,
                            ignored);
          drain(owner);
        });
  }

  // Reads and drops what the client sends until it closes, or the deadline
  // set passes; then closes `owner`. Over TLS, from the socket: only after
  // an answer in plain HTTP.
  void drain(std::shared_ptr<Connection> owner) {
    auto& from = [this]() -> auto& {
      if constexpr (kTls) {
        return socket();
      } else {
        return stream_;
      }
    }
    ();
    from.async_read_some(
        boost::asio::buffer(scratch_),
        [this, owner](boost::beast::error_code error, std::size_t) mutable {
          if (error) {
            owner->close_soon();
          } else {
            drain(std::move(owner));
          }
        });
  }

  // Closes the socket and cancels the deadline, so that nothing of the
  // connection waits on.
  void close() {
    if constexpr (kTls) {
      deadline_.cancel();
      boost::beast::error_code ignored;
      socket().close(ignored);
    } else {
      stream_.close();
    }
  }

 private:
  static Stream make_stream(boost::asio::ip::tcp::socket socket,
                            boost::asio::ssl::context* context) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *context);
    } else {
      return Stream(std::move(socket));
    }
  }

  const std::shared_ptr<boost::asio::ssl::context> context_;  // null: TCP
  Stream stream_;
  boost::asio::steady_timer deadline_{stream_.get_executor()};  // TLS only
  std::string out_;  // an answer in plain HTTP
  char scratch_[4096];
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_SESSION_STREAM_H_
