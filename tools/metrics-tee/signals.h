// Termination signals as events the main loop can wait for.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_SIGNALS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_SIGNALS_H_

namespace metrics_tee {

// Catches SIGINT, SIGTERM and SIGHUP, which then interrupt blocking calls
// instead of ending the process, and ignores SIGPIPE, so that a closed
// reader shows up as EPIPE. Returns false if the handlers cannot be set.
bool catch_termination_signals();

// The first termination signal caught, or 0.
int caught_signal();

// Waits until `fd` can be read without blocking or a termination signal is
// caught. Returns false for the signal.
bool wait_readable(int fd);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_SIGNALS_H_
