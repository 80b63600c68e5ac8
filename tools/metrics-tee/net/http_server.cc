#include "http_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include "await.h"
#include "threads.h"

namespace metrics_tee {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Per read and per write on a connection: a client that sends or reads
// nothing is dropped after this long. A request head, once begun, must also
// come whole within it.
constexpr std::chrono::seconds kIoTimeout{3};
// A request may carry no body; one announced as larger is refused.
constexpr std::uint64_t kMaxBody = 4096;
// A request line and headers together; a longer head gets 431.
constexpr std::uint32_t kMaxHead = 8 * 1024;
// Requests served on one connection before it is closed, so that clients
// that keep their connections take turns with those waiting for one.
constexpr int kMaxRequestsPerConnection = 5;
// How long stop() waits for requests in progress.
constexpr std::chrono::seconds kStopWait{5};
// Waits on a connection look this often whether the server stops.
constexpr std::chrono::milliseconds kWaitSlice{100};
// After a request whose bytes were not all read, how long the connection
// reads on before it closes, so that the reply is not lost to a reset.
constexpr std::chrono::milliseconds kDrainTime{500};

using Reply = http::response<http::empty_body>;
using RequestParser = http::request_parser<http::empty_body>;

// One accepted connection, served request by request on the calling thread.
// Each read and write is an asynchronous operation with a deadline, run on
// the connection's own io_context until it completes, so that the code reads
// as blocking calls that cannot block for longer than their deadlines.
class Connection {
 public:
  // `stopping` turns true when the server stops.
  Connection(net::io_context& io, tcp::socket socket,
             const std::vector<Route>& routes,
             const std::atomic<bool>& stopping)
      : io_(io),
        stream_(std::move(socket)),
        routes_(routes),
        stopping_(stopping) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the client or the server ends the connection.
  // Throws what a page throws while it is written.
  void serve() {
    bool unread = false;  // the client may have sent bytes not read
    for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
      RequestParser parser;
      parser.header_limit(kMaxHead);
      if (const beast::error_code error = read_head(parser)) {
        unread = refuse(error);
        break;
      }
      // A body is never read, and the next request would be looked for in
      // it.
      unread = parser.chunked() || parser.content_length().value_or(0) > 0;
      const bool keep = parser.get().keep_alive() && !unread &&
                        served + 1 < kMaxRequestsPerConnection;
      if (!respond(parser, keep) || !keep) break;
    }
    close(unread);
  }

 private:
  // Runs one operation, started by `start`, to its end. When
  // `end_on_stop`, it is cancelled once the server stops.
  template <class Start>
  beast::error_code await(bool end_on_stop, Start&& start) {
    if (end_on_stop && stopping_.load()) return net::error::operation_aborted;
    return metrics_tee::await(
        io_, std::forward<Start>(start),
        [this, end_on_stop] { return end_on_stop && stopping_.load(); },
        [this] { stream_.cancel(); });
  }

  // Waits, at most kIoTimeout, for a request to begin, then at most
  // kIoTimeout for the whole of its head.
  beast::error_code read_head(RequestParser& parser) {
    if (buffer_.size() == 0) {
      stream_.expires_after(kIoTimeout);
      const beast::error_code error = await(true, [this](auto handler) {
        stream_.async_read_some(
            buffer_.prepare(kReadSize),
            [this, handler](beast::error_code e, std::size_t n) mutable {
              buffer_.commit(n);
              handler(e);
            });
      });
      if (error) return error;
    }
    stream_.expires_after(kIoTimeout);
    return await(true, [this, &parser](auto handler) {
      http::async_read_header(stream_, buffer_, parser, std::move(handler));
    });
  }

  // Answers a head that could not be read, when it was too large or
  // malformed. Returns whether the client may have sent more than was read.
  bool refuse(const beast::error_code& error) {
    if (error == net::error::eof || error == http::error::end_of_stream) {
      return false;
    }
    if (error == http::error::header_limit) {
      send_text(reply(http::status::request_header_fields_too_large, 11, false),
                "request header fields too large\n", false);
    } else if (error.category() ==
                   http::make_error_code(http::error::bad_method).category() &&
               error != http::error::partial_message) {
      send_text(reply(http::status::bad_request, 11, false), "bad request\n",
                false);
    }
    return true;
  }

  // Answers the request that `parser` has read the head of. Returns false
  // when the connection cannot serve another.
  bool respond(const RequestParser& parser, bool keep) {
    const http::request<http::empty_body>& request = parser.get();
    const unsigned version = request.version() == 10 ? 10 : 11;
    const bool head = request.method() == http::verb::head;
    if (parser.content_length().value_or(0) > kMaxBody) {
      send_text(reply(http::status::payload_too_large, version, false),
                "payload too large\n", head);
      return false;
    }
    const beast::string_view target = request.target();
    const beast::string_view path = target.substr(0, target.find('?'));
    const auto route =
        std::find_if(routes_.begin(), routes_.end(),
                     [&](const Route& r) { return path == r.path; });
    if (route == routes_.end()) {
      return send_text(reply(http::status::not_found, version, keep),
                       "not found\n", head);
    }
    if (request.method() != http::verb::get && !head) {
      Reply refusal = reply(http::status::method_not_allowed, version, keep);
      refusal.set(http::field::allow, "GET, HEAD");
      return send_text(std::move(refusal), "method not allowed\n", head);
    }
    Request asked;
    asked.path = std::string(path);
    asked.head = head;
    asked.accept = std::string(request[http::field::accept]);
    asked.accept_encoding = std::string(request[http::field::accept_encoding]);
    Response response;
    try {
      response = route->respond(asked);
    } catch (...) {
      return send_text(
          reply(http::status::internal_server_error, version, keep),
          "cannot make the page\n", head);
    }
    return send_response(response, version, head, keep);
  }

  static Reply reply(http::status status, unsigned version, bool keep) {
    Reply reply{status, version};
    reply.keep_alive(keep);
    return reply;
  }

  bool send_text(Reply reply, std::string_view text, bool head) {
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    return send(reply, text, head);
  }

  // Sends `reply` with `body` and its length; HEAD gets the headers only.
  bool send(Reply& reply, std::string_view body, bool head) {
    reply.content_length(body.size());
    return write_header(reply) &&
           (head || body.empty() ||
            write(net::const_buffer(body.data(), body.size())));
  }

  bool send_response(const Response& page, unsigned version, bool head,
                     bool keep) {
    Reply answer = reply(http::status::ok, version, keep);
    answer.set(http::field::content_type, page.content_type);
    for (const auto& [name, value] : page.headers) answer.set(name, value);
    // The snapshot changes from one request to the next, so parts of two
    // cannot be put together: a range is not served, the whole page is.
    answer.set(http::field::accept_ranges, "none");
    if (page.body) return send(answer, *page.body, head);
    // Written as it is made: a large snapshot never exists whole. HTTP/1.0
    // has no chunks; its end is the end of the connection.
    const bool chunked = version == 11;
    if (chunked) {
      answer.chunked(true);
    } else {
      answer.keep_alive(false);
    }
    if (!write_header(answer)) return false;
    if (head) return chunked;
    const bool whole = page.write([&](std::string_view piece) {
      if (piece.empty()) return true;  // an empty chunk would end the body
      const net::const_buffer data(piece.data(), piece.size());
      return chunked ? write(http::make_chunk(data)) : write(data);
    });
    return whole && chunked && write(http::make_chunk_last());
  }

  bool write_header(Reply& reply) {
    http::response_serializer<http::empty_body> serializer(reply);
    stream_.expires_after(kIoTimeout);
    return !await(false, [this, &serializer](auto handler) {
      http::async_write_header(stream_, serializer, std::move(handler));
    });
  }

  template <class Buffers>
  bool write(const Buffers& buffers) {
    stream_.expires_after(kIoTimeout);
    return !await(false, [this, &buffers](auto handler) {
      net::async_write(stream_, buffers, std::move(handler));
    });
  }

  // Ends the connection; when the client may have sent more than was read,
  // sends nothing more but reads on for a moment first.
  void close(bool drain) {
    beast::error_code ignored;
    tcp::socket& socket = stream_.socket();
    if (!socket.is_open()) return;  // closed by a timeout
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (drain) {
      char scratch[kReadSize];
      stream_.expires_after(kDrainTime);
      while (!await(true, [this, &scratch](auto handler) {
        stream_.async_read_some(net::buffer(scratch), std::move(handler));
      })) {
      }
    }
    stream_.socket().close(ignored);
  }

  static constexpr std::size_t kReadSize = 4096;

  net::io_context& io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const std::vector<Route>& routes_;
  const std::atomic<bool>& stopping_;
};

}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(std::vector<Route> routes) : routes_(std::move(routes)) {}

  ~Impl() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

  bool bind(ListenAddress& address, std::string& error) {
    // Resolved first, so that an unknown host is told apart from a refusal.
    tcp::resolver resolver(accept_io_);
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
      acceptor_.open(endpoint.protocol(), failure);
      if (failure) continue;
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ignored);
      if (endpoint.address().is_v6()) {
        acceptor_.set_option(net::ip::v6_only(false), ignored);
      }
      acceptor_.bind(endpoint, failure);
      if (!failure) {
        acceptor_.listen(net::socket_base::max_listen_connections, failure);
      }
      if (!failure) {
        address.port = acceptor_.local_endpoint(ignored).port();
        protocol_ = endpoint.protocol();
        return true;
      }
      acceptor_.close(ignored);
    }
    error = failure ? failure.message() : "cannot bind";
    return false;
  }

  // Starts the threads. Throws std::system_error, with no thread left
  // running, when they cannot be started.
  void serve() {
    try {
      for (int i = 0; i < kMaxConnections; ++i) {
        threads_.push_back(start_thread([this] { run(&Impl::work); }));
      }
      threads_.push_back(start_thread([this] { run(&Impl::accept); }));
    } catch (...) {
      end_threads();
      for (std::thread& thread : threads_) thread.join();
      threads_.clear();
      throw;
    }
  }

  // Returns false when requests in progress outlasted the wait; their
  // threads are left running, and this object must then not be destroyed.
  bool stop() {
    if (threads_.empty()) return true;
    end_threads();
    bool ended;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ended = threads_ended_.wait_for(
          lock, kStopWait, [this] { return ended_ == threads_.size(); });
    }
    for (std::thread& thread : threads_) {
      if (ended) {
        thread.join();
      } else {
        thread.detach();
      }
    }
    threads_.clear();
    return ended;
  }

 private:
  // Runs `body` on a thread of the server's, and counts the thread out when
  // it ends. Nothing it throws leaves the thread.
  void run(void (Impl::*body)()) {
    try {
      (this->*body)();
    } catch (...) {
      end_threads();  // a server that lost a thread stops serving
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++ended_;
    threads_ended_.notify_all();
  }

  // Tells the threads to end once their requests in progress are done.
  void end_threads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
    // Ends an accept in progress; it is run by the accepting thread.
    net::post(accept_io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
  }

  // Accepts connections for the working threads while fewer than
  // kMaxConnections wait for one, so that further clients wait in the
  // kernel's backlog instead of in memory.
  void accept() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] {
          return waiting_.size() < kMaxConnections || stopping_;
        });
        if (stopping_) break;
      }
      tcp::socket socket(accept_io_);
      beast::error_code error;
      acceptor_.async_accept(socket,
                             [&error](beast::error_code e) { error = e; });
      accept_io_.restart();
      accept_io_.run();
      if (stopping_ || error == net::error::operation_aborted ||
          error == net::error::bad_descriptor) {
        break;
      }
      if (error) {
        // Out of descriptors or memory for a moment: a pause, not a spin.
        std::this_thread::sleep_for(kWaitSlice);
        continue;
      }
      const tcp::socket::native_handle_type fd = socket.release(error);
      if (error) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(fd);
      }
      ready_.notify_one();
    }
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

  // Serves waiting connections one after another; once the server stops,
  // those that have not begun are closed.
  void work() {
    for (;;) {
      tcp::socket::native_handle_type fd;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
        if (waiting_.empty()) return;
        fd = waiting_.front();
        waiting_.pop_front();
      }
      room_.notify_one();
      serve_connection(fd);
    }
  }

  void serve_connection(tcp::socket::native_handle_type fd) {
    try {
      net::io_context io;
      tcp::socket socket(io);
      beast::error_code error;
      socket.assign(protocol_, fd, error);
      if (error) {
        ::close(fd);
        return;
      }
      Connection(io, std::move(socket), routes_, stopping_).serve();
    } catch (...) {
      // The connection is closed, and the server serves on.
    }
  }

  std::vector<Route> routes_;
  net::io_context accept_io_;
  tcp::acceptor acceptor_{accept_io_};
  tcp protocol_ = tcp::v4();
  std::mutex mutex_;
  std::condition_variable room_;   // waiting_ has room, or stopping_
  std::condition_variable ready_;  // waiting_ has a connection, or stopping_
  std::condition_variable threads_ended_;
  std::deque<tcp::socket::native_handle_type> waiting_;
  std::atomic<bool> stopping_{false};
  std::size_t ended_ = 0;
  std::vector<std::thread> threads_;
};

HttpServer::HttpServer(std::vector<Route> routes)
    : impl_(std::make_unique<Impl>(std::move(routes))) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(const ListenAddress& address, std::string& error) {
  bound_ = address;
  if (!impl_->bind(bound_, error)) return false;
  try {
    impl_->serve();
  } catch (const std::system_error& failure) {
    error = std::string("cannot start its threads: ") + failure.what();
    return false;
  }
  return true;
}

void HttpServer::stop() {
  if (impl_ && !impl_->stop()) {
    // A connection thread is still inside the server: leave it the server's
    // memory rather than free it under its feet. The process is ending.
    static Impl* abandoned = nullptr;
    abandoned = impl_.release();
    static_cast<void>(abandoned);
  }
}

}  // namespace metrics_tee
