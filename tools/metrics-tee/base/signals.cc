#include "base/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>

namespace metrics_tee {

namespace {

// Atomics, not volatile sig_atomic_t: threads other than the one the
// handler runs on read them (a push asks whether a signal has come), and
// lock-free atomics are safe in a handler.
std::atomic<int> first_signal{0};
std::atomic<int> snapshot_requests{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A signal that lands between a check of first_signal and a blocking read
// would be missed; the handler also writes to this pipe, which the wait for
// input watches, so none is.
int wake_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGUSR1) {
    snapshot_requests.store(1);
  } else {
    int none = 0;
    first_signal.compare_exchange_strong(none, signal_number);
  }
  const char byte = 0;
  [[maybe_unused]] ssize_t ignored = write(wake_pipe[1], &byte, 1);
  errno = saved_errno;
}

}  // namespace

bool catch_termination_signals() {
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;

  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    if (sigaction(signal_number, &action, nullptr) != 0) return false;
  }
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

int caught_signal() { return first_signal; }

namespace {

void drain_wake_pipe() {
  char bytes[64];
  while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

Wake wait_readable(int fd, int timeout_ms) {
  pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (first_signal != 0) return Wake::terminate;
    if (snapshot_requests.exchange(0) != 0) return Wake::snapshot;
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wake::timeout;
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = poll(fds, fd >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno != EINTR) return Wake::readable;  // read() reports
    if (ready > 0 && fds[0].revents != 0) drain_wake_pipe();
    if (ready > 0 && fd >= 0 && fds[1].revents != 0 && first_signal == 0 &&
        snapshot_requests == 0) {
      return Wake::readable;
    }
  }
}

void sleep_unless_terminated(std::chrono::duration<double> duration) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    if (wait_readable(-1, ms) == Wake::terminate) return;
  }
}

bool wait_writable(int fd, bool interruptible) {
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_pipe[0], POLLIN, 0}};
  const nfds_t watched = interruptible && wake_pipe[0] >= 0 ? 2 : 1;
  for (;;) {
    if (interruptible && first_signal != 0) return false;
    const int ready = poll(fds, watched, -1);
    if (ready < 0 && errno != EINTR) return true;  // write() reports it
    // A snapshot request stays noted for wait_readable(); its byte must go,
    // or poll() would return at once from now on.
    if (ready > 0 && watched == 2 && fds[1].revents != 0) drain_wake_pipe();
    if (ready > 0 && fds[0].revents != 0) {
      return !(interruptible && first_signal != 0);
    }
  }
}

}  // namespace metrics_tee
