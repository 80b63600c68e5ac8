#include "net/http_server.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <system_error>

#include "base/threads.h"
#include "net/handlers.h"
#include "net/password_checks.h"
#include "net/session.h"
#include "net/session_registry.h"
#include "net/tls_contexts.h"

namespace metrics_tee {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long stop() waits for connections to end once told to.
constexpr std::chrono::seconds kStopWait{10};
// How often the certificate files are looked at for a renewal, and the
// memory a burst of connections left is looked at.
constexpr std::chrono::seconds kTickEvery{1};
// Descriptors kept free for the rest of the process: its inputs, the output
// file and its temporary, the push, the signal pipe, the server's own.
constexpr rlim_t kReservedDescriptors = 32;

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

}  // namespace

class HttpServer::Impl {
 public:
  Impl(std::vector<Route> routes, int max_connections, Protection protection)
      : tls_(std::move(protection.tls)),
        wanted_connections_(max_connections),
        loop_(std::make_unique<Loop>()) {
    if (protection.auth) {
      // A verdict that bcrypt reached goes back to the connections'
      // threads, so that the pool's own only ever run bcrypt.
      checks_ = std::make_shared<PasswordChecks>(
          std::move(protection.auth),
          [&io = loop_->io](std::function<void()> verdict) {
            net::post(io, std::move(verdict));
          });
    }
    site_.headers = protection.headers;
    site_.handler = serving_chain(std::move(routes),
                                  std::move(protection.headers), checks_);
  }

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
    housekeeping();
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
      loop_->tick.cancel();
    });
    std::vector<std::shared_ptr<Connection>> closing;
    {
      const std::lock_guard<std::mutex> lock(registry_.mutex());
      closing = registry_.all();
    }
    for (const std::shared_ptr<Connection>& session : closing) {
      session->close_soon();
    }
    closing.clear();
    // The checks waiting hold their connections: dropped, they let them go.
    if (checks_) checks_->stop();
    if (!threads_.empty()) registry_.wait_until_empty(kStopWait);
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
          pause(acceptor.get_executor()),
          tick(net::make_strand(io)) {}
    net::io_context io;
    tcp::acceptor acceptor;
    net::steady_timer pause;
    net::steady_timer tick;  // for housekeeping()
  };

  // Now and every kTickEvery, apart from the accept path: looks at the
  // certificate files (a renewal read as a client comes would hold every
  // new client up), and once a burst of connections has passed (some
  // admitted in the tick before, none in this one), hands the memory that
  // their sessions and TLS state left free in the allocator's arenas back
  // to the system, so that a burst does not leave the run larger.
  void housekeeping() {
    if (stopping_) return;
    if (tls_) tls_->refresh();
    const std::uint64_t admitted = admitted_.load();
    if (admitted == admitted_at_tick_ && admitted != admitted_at_trim_) {
      malloc_trim(0);
      admitted_at_trim_ = admitted;
    }
    admitted_at_tick_ = admitted;
    loop_->tick.expires_after(kTickEvery);
    loop_->tick.async_wait([this](beast::error_code error) {
      if (!error) housekeeping();
    });
  }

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
    std::shared_ptr<net::ssl::context> context;
    if (tls_) context = tls_->current();
    // Released after the mutex, since it may be the last owner.
    std::shared_ptr<Connection> evicted;
    std::optional<SessionRegistry::Position> position;
    {
      const std::lock_guard<std::mutex> lock(registry_.mutex());
      if (static_cast<int>(registry_.size()) >= max_connections_) {
        evicted = registry_.evict_oldest_idle();
      }
      if (evicted || static_cast<int>(registry_.size()) < max_connections_) {
        position = registry_.add();
      }
    }
    if (evicted) evicted->close_soon();
    if (!position) return;  // every place busy: the socket closes
    ++admitted_;
    std::shared_ptr<Connection> session;
    try {
      if (context) {
        session = std::make_shared<Session<TlsStream>>(
            std::move(socket), site_, registry_, *position, std::move(context));
      } else {
        session = std::make_shared<Session<PlainStream>>(
            std::move(socket), site_, registry_, *position, nullptr);
      }
    } catch (...) {
      registry_.remove_unclaimed(*position);
      throw;
    }
    {
      const std::lock_guard<std::mutex> lock(registry_.mutex());
      SessionRegistry::bind(*position, session);
      // stop() sets stopping_ before it takes the mutex to close every
      // session: one bound after that would be missed, and hold stop() up
      // until it timed out.
      if (stopping_) return;
    }
    session->start();
  }

  const std::shared_ptr<TlsContexts> tls_;  // null: plain HTTP
  std::shared_ptr<PasswordChecks> checks_;  // null: no basic auth
  Site site_;
  const int wanted_connections_;
  int max_connections_ = 1;
  SessionRegistry registry_;  // outlives the loop, whose sessions leave it
  std::unique_ptr<Loop> loop_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> admitted_{0};  // connections, in all
  std::uint64_t admitted_at_tick_ = 0;      // on the tick's strand
  std::uint64_t admitted_at_trim_ = 0;      // on the tick's strand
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
