// Writing and pushing snapshots while the input flows, on threads of their
// own, so that a slow file, a FIFO without a reader or a slow Pushgateway
// never holds up the copy or the fold, and a slow Pushgateway never holds
// up the file.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_PUBLISHER_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_PUBLISHER_H_

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "exposition/formats.h"
#include "net/host_port.h"
#include "net/push_client.h"
#include "program/live_run.h"
#include "program/sender.h"

namespace metrics_tee {

// Which snapshots standard error gets when there is no file.
enum class StandardErrorSnapshots {
  every,  // at every interval, when asked and the final one
  asked,  // only those asked for by write_now() (SIGUSR1), and
          // write_summary()'s
};

// Where snapshots go.
struct Destinations {
  Format format = Format::table;
  std::optional<std::string> output;  // a file; standard error without one
  // Without a file: nothing is rendered for a snapshot left out.
  StandardErrorSnapshots standard_error = StandardErrorSnapshots::every;
  std::optional<PushTarget> push;  // always the Prometheus text
};

// How a run ends, for the final snapshot.
enum class RunEnd {
  complete,  // the final snapshot goes wherever the destinations say
  fatal,     // the run cannot go on: a file and the push still get what was
             // folded, standard error no table
};

// The one writer of a run's snapshots: interval snapshots, those SIGUSR1
// asks for and the final one are all written from one thread, one after
// the other, so that two never interleave in one file or descriptor.
// Pushes go out from a second thread beside it, each with the state
// current when its body begins; a push asked for while one is under way is
// made once that one ends, and further asks meanwhile add nothing, since
// the values are cumulative. The pushing thread's messages never land
// inside a snapshot: while one is being written they are held, and said
// after it.
//
// A failure is said once for as long as it repeats (the same -o error, the
// same push failure), then again when it changes or, with a message of its
// own, when the destination recovers.
class Publisher {
 public:
  using Seconds = std::chrono::duration<double>;

  // While stopping, a destination that accepts nothing for this long fails,
  // and the final snapshot is not written after the part of one.
  static constexpr std::chrono::seconds kStalledWriteLimit{10};

  // A push under way, or the final one, is abandoned kSignalGrace after a
  // termination signal is first seen.

  // With an `interval`, the snapshot is written and pushed at every
  // interval from start() on.
  Publisher(LiveRun& run, const Destinations& destinations,
            std::optional<Seconds> interval);
  // finish() must have been called if start() or write_now() was.
  ~Publisher();

  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Starts the threads if there is an interval; write_now() starts the
  // writing one too.
  void start();

  // Has the snapshot written (not pushed) as soon as the writing thread is
  // free.
  void write_now();

  // Writes the final snapshot, after the write in progress, and pushes it
  // at the same time, after abandoning an interval push under way (this one
  // has newer values): the write on the writing thread if it runs,
  // otherwise on the calling thread; the push on the pushing thread, or
  // after the write when that cannot be started. Returns once both have
  // ended. With RunEnd::fatal, standard error gets no snapshot.
  // Returns false, once it has logged why, if this or any earlier write or
  // push failed.
  bool finish(RunEnd end = RunEnd::complete);

  // After finish(), and after whatever else the run sends at its end (so
  // that it shows the counts of that): writes the current snapshot to
  // standard error on the calling thread, as --summary does when standard
  // error gets no other. Returns false, logged, if the write fails.
  bool write_summary();

 private:
  using Clock = SenderClock;

  // Whether a snapshot of this kind is written: those of the interval, or
  // the final one (when not `fatal`). One asked for always is.
  bool writes_ticks() const;
  bool writes_final() const;

  // An interval's write, with the push beside it.
  void write_tick(Clock::time_point due);
  // Writes the snapshot: the current state, or with `since`, one taken then
  // or after (see tick_state_since()). Returns false, having said why, if it
  // fails.
  bool write_snapshot(std::optional<Clock::time_point> since);
  bool write_guarded(std::optional<Clock::time_point> since = std::nullopt);
  void write_final();
  // Pushes the state, as write_snapshot() takes it, and says what became
  // of it.
  void push_snapshot(bool final,
                     std::optional<Clock::time_point> since = std::nullopt);
  void report_push(RequestResult& result, bool final);
  // Whether the push under way is to be given up.
  bool abandon_push(bool final);

  LiveRun& run_;
  const Destinations destinations_;
  const std::optional<Clock::duration> interval_;
  std::atomic<bool> fatal_{false};  // set before the final write is asked for
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  SignalGrace signal_;

  // Of the thread that writes.
  bool cut_short_ = false;     // a write gave up: the destination holds a part
  SaidOnce<int> write_error_;  // of the last write, 0 when it succeeded

  // Of the thread that pushes: the failure of the last push, empty when it
  // succeeded, and when the gateway asked to be left alone until.
  SaidOnce<std::string> push_failure_;
  std::optional<std::chrono::system_clock::time_point> hold_off_until_;

  // The pushing thread's messages, held while a snapshot is being written.
  MessageHold messages_{"pushes"};

  // Last: they end, their final sends made, before what those use goes.
  SendingThread writer_;
  SendingThread pusher_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_PUBLISHER_H_
