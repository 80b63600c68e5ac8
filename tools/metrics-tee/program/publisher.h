// Writing and pushing snapshots while the input flows, on a thread of its
// own, so that a slow file, a FIFO without a reader or a slow Pushgateway
// never holds up the copy or the fold.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_PUBLISHER_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_PUBLISHER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "formats.h"
#include "host_port.h"
#include "live_run.h"

namespace metrics_tee {

// Where snapshots go.
struct Destinations {
  Format format = Format::table;
  std::optional<std::string> output;  // a file; standard error without one
  std::optional<PushTarget> push;     // always the Prometheus text
};

// The one writer of a run's snapshots: interval snapshots, those SIGUSR1
// asks for and the final one all go out from one thread, one after the
// other, so that two never interleave in one file or descriptor.
class Publisher {
 public:
  using Seconds = std::chrono::duration<double>;

  // While stopping, a destination that accepts nothing for this long fails,
  // and the final snapshot is not written after the part of one.
  static constexpr std::chrono::seconds kStalledWriteLimit{10};

  // With an `interval`, the snapshot is written and pushed at every
  // interval from start() on.
  Publisher(LiveRun& run, const Destinations& destinations,
            std::optional<Seconds> interval);
  // finish() must have been called if start() or write_now() was.
  ~Publisher();

  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Starts the thread if there is an interval; write_now() starts it too.
  void start();

  // Has the snapshot written (not pushed) as soon as the thread is free.
  void write_now();

  // Writes the final snapshot and pushes it, after the write in progress:
  // on the publishing thread if it runs, which then ends, otherwise on the
  // calling thread. `note`, unless null, is said on standard error first;
  // it must outlive the call.
  // Returns false, once it has said why on standard error, if this or any
  // earlier write or push failed.
  bool finish(const char* note);

 private:
  // Starts the thread unless it runs; false, said on standard error, when
  // it cannot be started.
  bool ensure_thread();
  void loop();
  // Writes the snapshot, and with `push` pushes it. Returns false, having
  // said why, if either fails.
  bool publish(bool push);
  bool write_snapshot();
  bool push_snapshot();
  void publish_final();

  LiveRun& run_;
  const Destinations destinations_;
  const std::optional<Seconds> interval_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool write_requested_ = false;  // guarded by mutex_
  bool final_requested_ = false;  // guarded by mutex_
  const char* note_ = nullptr;    // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  bool cut_short_ = false;  // a write gave up: the destination holds a part
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_PUBLISHER_H_
