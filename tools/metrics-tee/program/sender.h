// What every sender of snapshots (the -o file, the push, each remote-write
// receiver) does the same way, whatever it sends and however it retries:
// the interval ticks, the grace a termination signal leaves, messages held
// while a snapshot is being written, and a failure said once while it
// repeats.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_SENDER_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_SENDER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics_tee {

using SenderClock = std::chrono::steady_clock;

// A send under way, or the final one, is abandoned this long after a
// termination signal is first seen: long enough for a destination that
// answers at once to take the final snapshot of a run a signal stops,
// short enough that the run ends within a second of the signal.
inline constexpr std::chrono::milliseconds kSignalGrace{500};

// When the first termination signal was seen by a sender. Any thread.
class SignalGrace {
 public:
  // When a termination signal was first seen here, counting from now if
  // this is the first look since one was caught; nothing before one.
  std::optional<SenderClock::time_point> seen();

  // Whether kSignalGrace has passed since a signal was seen.
  bool expired();

 private:
  // Clock ticks of the first termination signal seen; 0 before one.
  std::atomic<std::int64_t> seen_{0};
};

// The times of a sender's interval snapshots.
class IntervalTicks {
 public:
  // The first tick is an interval from now.
  explicit IntervalTicks(SenderClock::duration interval);

  // When the next snapshot is due.
  SenderClock::time_point next() const { return next_; }
  SenderClock::duration interval() const { return interval_; }

  // Moves on past the tick taken: after a slow send, the next one is an
  // interval from now rather than a burst of those missed.
  void advance();

 private:
  SenderClock::duration interval_;
  SenderClock::time_point next_;
};

// Says a sender's messages on standard error, or holds them while a
// snapshot is being written (at most kMaxHeld, the rest counted) and says
// them after it. Any thread; say() throws nothing.
class MessageHold {
 public:
  static constexpr std::size_t kMaxHeld = 64;

  // `about` names the messages in the line about those dropped ("pushes").
  explicit MessageHold(const char* about) : about_(about) {}

  // Says the concatenated `parts`, or holds them.
  void say(std::initializer_list<std::string_view> parts) noexcept;

  // Holds every message from here on.
  void hold();
  // Says what was held, and how many were dropped, then holds no more.
  void release();

 private:
  const char* const about_;
  std::mutex mutex_;
  bool holding_ = false;           // guarded by mutex_
  std::vector<std::string> held_;  // guarded by mutex_
  std::size_t dropped_ = 0;        // guarded by mutex_
};

// A failure is said once for as long as it repeats: remembers the last
// outcome, `Key{}` standing for success. Not thread-safe: one per sending
// thread.
template <class Key>
class SaidOnce {
 public:
  // Whether `outcome` differs from the last one, which it becomes: a new
  // failure, or success after one, to be said.
  bool changed(Key outcome) {
    if (outcome == last_) return false;
    last_ = std::move(outcome);
    return true;
  }
  // The last outcome.
  const Key& last() const { return last_; }

 private:
  Key last_{};
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_SENDER_H_
