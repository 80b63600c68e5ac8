#include "signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace metrics_tee {

namespace {

volatile sig_atomic_t first_signal = 0;

// A signal that lands between a check of first_signal and a blocking read
// would be missed; the handler also writes to this pipe, which the wait for
// input watches, so none is.
int wake_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
  const int saved_errno = errno;
  if (first_signal == 0) first_signal = signal_number;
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
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(signal_number, &action, nullptr) != 0) return false;
  }
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

int caught_signal() { return first_signal; }

bool wait_readable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
  while (first_signal == 0) {
    const int ready = poll(fds, 2, -1);
    if (ready > 0) return first_signal == 0 && fds[1].revents == 0;
    if (ready < 0 && errno != EINTR) return true;  // let read() report it
  }
  return false;
}

}  // namespace metrics_tee
