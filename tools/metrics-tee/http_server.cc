#include "http_server.h"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>

namespace metrics_tee {

namespace {

// Per read and per write on a connection: a client that sends or reads
// nothing is dropped after this long.
constexpr std::chrono::seconds kIoTimeout{3};
// A request may carry no body; anything larger is refused.
constexpr std::size_t kMaxBody = 4096;
// A request line and headers together; a longer head gets 400.
constexpr std::size_t kMaxHead = 16 * 1024;
// How long stop() waits for requests in progress.
constexpr std::chrono::seconds kStopWait{5};
// Waits on a connection look this often whether the server stops.
constexpr std::chrono::milliseconds kWaitSlice{100};
// After a request whose bytes were not all read, how long the connection
// reads on before it closes, so that the reply is not lost to a reset.
constexpr std::chrono::milliseconds kDrainTime{500};

std::optional<int> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

// A fixed number of threads that take connections in turn. When all are busy
// and the waiting line is full, accepting stops until one is free, so that
// further clients wait in the kernel's backlog instead of in memory.
class BoundedPool : public httplib::TaskQueue {
 public:
  // Throws std::system_error, with no thread left running, when the
  // threads cannot be started.
  BoundedPool(std::size_t threads, std::size_t waiting) : waiting_(waiting) {
    try {
      for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
      }
    } catch (...) {
      shutdown();
      throw;
    }
  }

  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return jobs_.size() < waiting_ || closing_; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }

  // Wakes an enqueue() that waits for room, so that the accepting thread
  // can notice that the server stops.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    room_.notify_all();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      done_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty() || done_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        room_.notify_one();
      }
      job();
    }
  }

  const std::size_t waiting_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  bool done_ = false;
};

using Clock = std::chrono::steady_clock;

// A connection as httplib reads and writes it, with the bounds that its own
// stream lacks: a request head must come whole within kIoTimeout and fit in
// kMaxHead bytes, and waiting for a request or its head ends once the
// server stops. Writes keep their timeout, so that a reply in progress can
// still finish when the server stops.
class ConnectionStream final : public httplib::Stream {
 public:
  // `listener` is the server's listening socket, INVALID_SOCKET once it
  // stops.
  ConnectionStream(int fd, const std::atomic<int>& listener)
      : fd_(fd), listener_(listener) {}

  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  // Waits for the next request to begin; false when none comes within
  // `timeout`, or the server stops.
  bool wait_for_request(std::chrono::milliseconds timeout) const {
    return begin_ < end_ || wait(POLLIN, Clock::now() + timeout, true);
  }

  // A request begins: its head is counted and timed from here.
  void begin_head() {
    in_head_ = true;
    head_bytes_ = 0;
    head_deadline_ = Clock::now() + kIoTimeout;
  }

  // The head has been read whole.
  void end_head() { in_head_ = false; }

  // The connection cannot serve another request after this one.
  void close_after() { close_after_ = true; }
  bool closing() const { return close_after_; }

  // Ends the connection; after a request that was not read to its end, it
  // sends nothing more but reads on for a moment first.
  void close_connection() {
    if (close_after_) {
      shutdown(fd_, SHUT_WR);
      const Clock::time_point until = Clock::now() + kDrainTime;
      while (wait(POLLIN, until, true) &&
             ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT) > 0) {
      }
    }
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }

  bool is_readable() const override {
    if (begin_ < end_) return true;
    const Clock::time_point next_read = Clock::now() + kIoTimeout;
    if (!in_head_) return wait(POLLIN, next_read, false);
    return wait(POLLIN, std::min(next_read, head_deadline_), true);
  }

  bool is_writable() const override {
    return wait(POLLOUT, Clock::now() + kIoTimeout, false);
  }

  ssize_t read(char* data, std::size_t size) override {
    if (in_head_ && head_bytes_ >= kMaxHead) {
      close_after_ = true;  // httplib replies 400 to a head it cannot read
      return -1;
    }
    if (begin_ == end_) {
      if (!is_readable()) {
        close_after_ = true;
        return -1;
      }
      ssize_t got;
      do {
        got = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    std::size_t n = std::min(size, end_ - begin_);
    if (in_head_) n = std::min(n, kMaxHead - head_bytes_);
    std::memcpy(data, buffer_ + begin_, n);
    begin_ += n;
    if (in_head_) head_bytes_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* data, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent;
    do {
      sent = ::send(fd_, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  // What is served does not depend on who asks.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }

  int socket() const override { return fd_; }

 private:
  // Waits for `events` until `deadline`, or until the server stops when
  // `end_on_stop`; true when they came.
  bool wait(short events, Clock::time_point deadline, bool end_on_stop) const {
    for (;;) {
      if (end_on_stop && listener_.load() == INVALID_SOCKET) return false;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd watched = {fd_, events, 0};
      const int ready = poll(
          &watched, 1, static_cast<int>(std::min(left, kWaitSlice).count()));
      if (ready > 0) return true;  // an error or hang-up shows in the next call
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  const int fd_;
  const std::atomic<int>& listener_;
  char buffer_[4096];
  std::size_t begin_ = 0;  // unread bytes of buffer_ are [begin_, end_)
  std::size_t end_ = 0;
  bool in_head_ = false;
  std::size_t head_bytes_ = 0;
  Clock::time_point head_deadline_;
  bool close_after_ = false;
};

// httplib's server serving each connection through a ConnectionStream.
class BoundedServer final : public httplib::Server {
 private:
  bool process_and_close_socket(int fd) override {
    ConnectionStream stream(fd, svr_sock_);
    const std::chrono::seconds idle(keep_alive_timeout_sec_);
    bool ok = true;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.wait_for_request(idle)) break;
      stream.begin_head();
      bool client_closes = false;
      ok = process_request(
          stream, left == 1, client_closes,
          [&stream](httplib::Request& request) { prepare(request, stream); });
      if (!ok || client_closes || stream.closing()) break;
    }
    stream.close_connection();
    return ok;
  }

  // Called once the head of `request` has been read.
  static void prepare(httplib::Request& request, ConnectionStream& stream) {
    stream.end_head();
    // The snapshot changes from one request to the next, so parts of two
    // cannot be put together: a range is not served, the whole page is.
    request.ranges.clear();
    // A body is never read, and the next request would be looked for in it.
    if (request.has_header("Transfer-Encoding") ||
        (request.has_header("Content-Length") &&
         request.get_header_value("Content-Length") != "0")) {
      stream.close_after();
    }
  }
};

void send_page(const Page& page, httplib::Response& response) {
  response.status = 200;
  response.set_header("Accept-Ranges", "none");
  if (std::shared_ptr<const std::string> body = page.body) {
    // The body is shared, not copied: each response reads it in place.
    const std::size_t size = body->size();
    response.set_content_provider(size, page.content_type,
                                  [body](std::size_t offset, std::size_t length,
                                         httplib::DataSink& sink) {
                                    constexpr std::size_t kPiece = 64 * 1024;
                                    return sink.write(body->data() + offset,
                                                      std::min(length, kPiece));
                                  });
    return;
  }
  // Written as it is made, in chunks: a large snapshot never exists whole.
  response.set_chunked_content_provider(
      page.content_type,
      [write = page.write](std::size_t, httplib::DataSink& sink) {
        const bool whole = write([&sink](std::string_view piece) {
          return sink.write(piece.data(), piece.size());
        });
        if (whole) sink.done();
        return whole;
      });
}

void send_text(httplib::Response& response, int status,
               const std::string& text) {
  response.status = status;
  response.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  ListenAddress address;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1 ||
        close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    address.host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':');
             colon != std::string_view::npos) {
    address.host = std::string(text.substr(0, colon));
    if (address.host.empty() || address.host.find(':') != std::string::npos) {
      return std::nullopt;  // an IPv6 address needs its brackets
    }
    port_text = text.substr(colon + 1);
  } else {
    address.host = "127.0.0.1";
    port_text = text;
  }
  const std::optional<int> port = parse_port(port_text);
  if (!port) return std::nullopt;
  address.port = *port;
  return address;
}

std::string address_text(const ListenAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" +
         std::to_string(address.port);
}

class HttpServer::Impl {
 public:
  explicit Impl(std::vector<Route> routes) : routes_(std::move(routes)) {
    // The pool is made in serve(), on the caller's thread, where a failure
    // to start its threads can be reported; the server takes it over.
    server_.new_task_queue = [this] { return pool_.load(); };
    server_.set_read_timeout(kIoTimeout);
    server_.set_write_timeout(kIoTimeout);
    server_.set_keep_alive_timeout(kIoTimeout.count());
    server_.set_payload_max_length(kMaxBody);
    server_.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          handle(request, response);
          return httplib::Server::HandlerResponse::Handled;
        });
  }

  bool bind(ListenAddress& address, std::string& error) {
    // Resolve first, so that an unknown host is told apart from a refusal.
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int failure =
            getaddrinfo(address.host.c_str(), nullptr, &hints, &found)) {
      error = gai_strerror(failure);
      return false;
    }
    freeaddrinfo(found);
    errno = 0;
    if (address.port == 0) {
      const int port = server_.bind_to_any_port(address.host);
      if (port < 0) {
        error = errno != 0 ? std::strerror(errno) : "cannot bind";
        return false;
      }
      address.port = port;
    } else if (!server_.bind_to_port(address.host, address.port)) {
      error = errno != 0 ? std::strerror(errno) : "cannot bind";
      return false;
    }
    return true;
  }

  // Throws std::system_error when the threads cannot be started.
  void serve() {
    auto pool = std::make_unique<BoundedPool>(kMaxConnections, kMaxConnections);
    pool_.store(pool.get());
    std::promise<void> finished;
    stopped_ = finished.get_future();
    try {
      listener_ = std::thread([this, done = std::move(finished)]() mutable {
        server_.listen_after_bind();
        done.set_value();
      });
    } catch (...) {
      pool_.store(nullptr);
      throw;
    }
    pool.release();  // the server owns it from here on
    // Serving has begun once the listener runs; a stop() before that would
    // find nothing to stop.
    while (!server_.is_running() && stopped_.wait_for(std::chrono::milliseconds(
                                        1)) != std::future_status::ready) {
    }
  }

  // Returns false when requests in progress outlasted the wait.
  bool stop() {
    if (!listener_.joinable()) return true;
    // The pool lives until the listener has stopped accepting, so it is
    // woken before the server is told to stop.
    if (BoundedPool* pool = pool_.load()) pool->close();
    server_.stop();
    if (stopped_.wait_for(kStopWait) != std::future_status::ready) {
      listener_.detach();
      return false;
    }
    listener_.join();
    return true;
  }

 private:
  void handle(const httplib::Request& request, httplib::Response& response) {
    const auto route =
        std::find_if(routes_.begin(), routes_.end(),
                     [&](const Route& r) { return r.path == request.path; });
    if (route == routes_.end()) {
      send_text(response, 404, "not found\n");
      return;
    }
    if (request.method != "GET" && request.method != "HEAD") {
      response.set_header("Allow", "GET, HEAD");
      send_text(response, 405, "method not allowed\n");
      return;
    }
    send_page(route->page(), response);
  }

  std::vector<Route> routes_;
  BoundedServer server_;
  std::atomic<BoundedPool*> pool_{nullptr};  // owned by server_
  std::thread listener_;
  std::future<void> stopped_;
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
