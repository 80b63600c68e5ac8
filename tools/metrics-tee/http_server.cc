#include "http_server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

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
// How long stop() waits for requests in progress.
constexpr std::chrono::seconds kStopWait{5};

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

void send_page(const Page& page, httplib::Response& response) {
  response.status = 200;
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
  httplib::Server server_;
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
