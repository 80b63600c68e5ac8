// Termination signals as events the main loop can wait for.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_BASE_SIGNALS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_BASE_SIGNALS_H_

#include <chrono>

namespace metrics_tee {

// Catches SIGINT, SIGTERM and SIGHUP, which then interrupt blocking calls
// instead of ending the process, and SIGUSR1, which asks for a snapshot;
// ignores SIGPIPE, so that a closed reader shows up as EPIPE. Returns false
// if the handlers cannot be set.
bool catch_termination_signals();

// The first termination signal caught, or 0.
int caught_signal();

// What ended a wait.
enum class Wake {
  readable,   // the descriptor can be read without blocking
  timeout,    // the time given ran out
  snapshot,   // SIGUSR1 asked for a snapshot (reported once per signal)
  terminate,  // a termination signal was caught
};

// Waits until `fd` can be read without blocking, `timeout_ms` pass (-1:
// no limit), SIGUSR1 arrives or a termination signal is caught. A negative
// `fd` waits for the signals and the time only. An error of poll() itself
// is left for read() to report, as readable.
Wake wait_readable(int fd, int timeout_ms);

// Sleeps for `duration`, or until a termination signal is caught.
void sleep_unless_terminated(std::chrono::duration<double> duration);

// Waits until `fd` can be written without blocking. When `interruptible`, a
// termination signal caught before or during the wait ends it: returns false
// for the signal.
bool wait_writable(int fd, bool interruptible);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_BASE_SIGNALS_H_
