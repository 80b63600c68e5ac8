// Writing and pushing snapshots while the input flows, on a thread of its
// own, so that a slow file, a FIFO without a reader or a slow Pushgateway
// never holds up the copy or the fold.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PUBLISHER_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PUBLISHER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "live_run.h"
#include "push_client.h"
#include "snapshot_format.h"

namespace metrics_tee {

// Where snapshots go.
struct Destinations {
  Format format = Format::table;
  std::optional<std::string> output;  // a file; standard error without one
  std::optional<PushTarget> push;     // always the Prometheus text
};

// Writes the snapshot of `run` to its file or to standard error. Returns
// false, having said why on standard error, when it cannot be written.
bool write_snapshot(LiveRun& run, const Destinations& destinations);

// Pushes the snapshot of `run`, if there is a push target. Returns false,
// having named the URL and the failure on standard error, when it fails.
bool push_snapshot(LiveRun& run, const Destinations& destinations);

class Publisher {
 public:
  using Seconds = std::chrono::duration<double>;

  // With an `interval`, the snapshot is written and pushed at every
  // interval from start() on.
  Publisher(LiveRun& run, const Destinations& destinations,
            std::optional<Seconds> interval);
  ~Publisher();

  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Starts the thread if there is an interval; write_now() starts it too.
  void start();

  // Has the snapshot written (not pushed) as soon as the thread is free.
  void write_now();

  // Stops the thread after the write or push in progress, if any. Gives up
  // waiting when a termination signal arrives: the thread is then left to
  // end with the process.
  void stop();

  // True once a write or push has failed.
  bool failed() const { return failed_.load(); }

 private:
  // Starts the thread unless it runs; false, said on standard error, when
  // it cannot be started.
  bool ensure_thread();
  void loop();
  // Writes the snapshot, and with `push` pushes it. Returns false, having
  // said why, if either fails.
  bool publish(bool push);

  LiveRun& run_;
  const Destinations destinations_;
  const std::optional<Seconds> interval_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool write_requested_ = false;  // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  bool finished_ = false;         // guarded by mutex_
  std::atomic<bool> failed_{false};
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PUBLISHER_H_
