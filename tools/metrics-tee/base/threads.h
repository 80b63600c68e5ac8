// Starting the tool's own threads. Signals are for the main thread: its
// waits are what a termination signal or SIGUSR1 is meant to end, so every
// other thread runs with all signals blocked.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_BASE_THREADS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_BASE_THREADS_H_

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace metrics_tee {

// While alive, every signal is blocked on the calling thread; threads
// started meanwhile inherit the mask. The previous mask is restored at the
// end of the scope, however it ends.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Runs `args...` as std::thread would, on a thread with all signals
// blocked. Throws std::system_error when no thread can be started.
template <class... Args>
std::thread start_thread(Args&&... args) {
  const SignalsBlocked blocked;
  return std::thread(std::forward<Args>(args)...);
}

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_BASE_THREADS_H_
