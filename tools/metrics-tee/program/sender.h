// What every sender of snapshots (the -o file, the push, each remote-write
// receiver) does the same way, whatever it sends and however it retries:
// the interval ticks, the grace a termination signal leaves, messages held
// while a snapshot is being written, and a failure said once while it
// repeats.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_SENDER_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_SENDER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"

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

// The thread that sends to one destination: at every interval from start()
// (with an interval), whenever asked, and once at the end, one send after
// the other, never two at once. What a send is, how it encodes and how it
// retries, is the user's, in the callbacks given; they run on the thread
// (the final one on the caller's when the thread never started) and must
// throw nothing.
class SendingThread {
 public:
  struct Callbacks {
    // An interval's send: `due` is when it was due.
    std::function<void(SenderClock::time_point due)> tick;
    // A send asked for by ask(), with the time given there.
    std::function<void(std::optional<SenderClock::time_point> since)> asked;
    // The final send.
    std::function<void()> final;
  };

  // `what` names the sending in a message that the thread cannot start
  // ("pushing snapshots"). Without an `interval`, sends only when asked and
  // at the end.
  SendingThread(std::string what, std::optional<SenderClock::duration> interval,
                Callbacks callbacks);
  // Has the final send made and joins, unless finish() has.
  ~SendingThread();

  SendingThread(const SendingThread&) = delete;
  SendingThread& operator=(const SendingThread&) = delete;

  // Starts the thread unless it runs; false, logged as an error, when it
  // cannot be started.
  bool start();
  bool running() const { return thread_.joinable(); }

  // Has a send made as soon as the thread is free, with `since`; asks
  // meanwhile add nothing, but the latest `since` counts. Starts nothing.
  void ask(std::optional<SenderClock::time_point> since = std::nullopt);

  // Has the final send made once the one under way ends (no interval's or
  // asked one after it).
  void begin_final();

  // Waits for the final send: joins the thread, or makes the send here when
  // there is none. Calls begin_final() if it has not been.
  void finish();

  // Whether begin_final() has been called. Any thread.
  bool final_requested();

  // When the interval's send after the one under way is due; the far
  // future without an interval. Any thread.
  SenderClock::time_point next_due();

  // Waits until `until`, or until `give_up` says so (asked at least every
  // 100 ms, since signals do not wake the wait) or, unless it is for the
  // `final` send, the final send is asked for. False when it did not wait
  // to the end. For the thread's sends.
  bool pause_until(SenderClock::time_point until,
                   const std::function<bool()>& give_up, bool final);

 private:
  void loop();

  const std::string what_;
  const Callbacks callbacks_;
  std::optional<IntervalTicks> ticks_;  // of the thread, after start()
  const std::optional<SenderClock::duration> interval_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;                            // guarded by mutex_
  std::optional<SenderClock::time_point> since_;  // guarded by mutex_
  bool final_ = false;                            // guarded by mutex_
  SenderClock::time_point next_due_;              // guarded by mutex_
};

// Logs a sender's messages, or holds them while a snapshot is being written
// to standard error (at most kMaxHeld, the rest counted) and logs them after
// it, each at the level it was said at. Any thread; say() throws nothing.
class MessageHold {
 public:
  static constexpr std::size_t kMaxHeld = 64;

  // `about` names the messages in the line about those dropped ("pushes").
  explicit MessageHold(const char* about) : about_(about) {}

  // Logs the concatenated `parts` at `level`, or holds them.
  void say(LogLevel level,
           std::initializer_list<std::string_view> parts) noexcept;

  // Holds every message from here on.
  void hold();
  // Logs what was held, and how many were dropped, then holds no more.
  void release() noexcept;

 private:
  struct Held {
    LogLevel level;
    std::string text;
  };

  const char* const about_;
  std::mutex mutex_;
  bool holding_ = false;     // guarded by mutex_
  std::vector<Held> held_;   // guarded by mutex_
  std::size_t dropped_ = 0;  // guarded by mutex_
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
