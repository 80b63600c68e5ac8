// Sending snapshots to Prometheus remote-write receivers: each receiver has
// a thread of its own, so that a slow or failing receiver never holds up
// the copy, the endpoint, the other receivers or the writes and pushes.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_REMOTE_WRITER_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_REMOTE_WRITER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exposition/remote_write.h"
#include "net/host_port.h"
#include "program/live_run.h"
#include "program/sender.h"

namespace metrics_tee {

struct RemoteWriteOptions {
  std::vector<PushTarget> receivers;
  std::vector<ExtraLabel> labels;  // valid names, none reserved, each once
  // Header fields sent with every request besides the client's own: names
  // are HTTP tokens and none is one the client sets; values hold no CR, LF
  // or NUL.
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t batch = 2000;  // series in one request at most
  double timeout = 30;       // seconds the final snapshot may take
  bool stale = false;        // stale markers after the final snapshot
};

// Backoff between tries of a request that failed for a reason that may
// pass (see remote_write_retry()).
inline constexpr std::chrono::milliseconds kFirstRetry{30};
inline constexpr std::chrono::milliseconds kLongestRetry{5000};

// The times one receiver's samples carry: the clock's, unless that would
// not move past the last time given (a fast interval, a clock set back),
// since a receiver refuses a second value for a series at one time.
// Intentionally copyable.
class TimestampClock {
 public:
  // The time for samples taken when the clock reads `now_ms` (ms since the
  // epoch): `now_ms`, or one past the last time given when that is not
  // earlier.
  std::int64_t next(std::int64_t now_ms) {
    last_ = last_ && *last_ >= now_ms ? *last_ + 1 : now_ms;
    return *last_;
  }

 private:
  std::optional<std::int64_t> last_;  // the last time given
};

class RemoteReceiver;

// At every interval from start() on, each receiver is sent the current
// state; a snapshot that a receiver has not taken when the next one is due
// is given up for it, since the values are cumulative. At the end, the
// final snapshot, and stale markers after it when asked. A request the
// receiver keeps answering 5xx for is sent in halves, down to single
// series, and a series still answered 5xx alone is dropped. Each
// receiver's timestamps move strictly forward.
class RemoteWriters {
 public:
  using Seconds = std::chrono::duration<double>;

  // `user_agent` is sent with every request.
  RemoteWriters(LiveRun& run, const RemoteWriteOptions& options,
                Seconds interval, std::string user_agent);
  // Stops and joins the threads if finish() has not.
  ~RemoteWriters();

  RemoteWriters(const RemoteWriters&) = delete;
  RemoteWriters& operator=(const RemoteWriters&) = delete;

  // Starts a thread for each receiver; false, logged as an error, when
  // one cannot be started (the run then sends nothing to it).
  bool start();

  // Has every receiver send the final snapshot, at once and beside the
  // caller. From here on, what the threads have to say is held until
  // finish().
  void begin_final();

  // Waits until every receiver has taken the final snapshot (and the stale
  // markers), failed to, or run out of the timeout; says what was held and
  // what failed, and for each receiver that lost any, how many samples were
  // refused and how many snapshots given up. True when every receiver took
  // the final snapshot and lost nothing before it.
  bool finish();

  // Whether sending is to be given up for a termination signal: one was
  // seen kSignalGrace or more ago. Any thread.
  bool signal_expired();

 private:
  std::vector<std::unique_ptr<RemoteReceiver>> receivers_;
  SignalGrace signal_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_REMOTE_WRITER_H_
