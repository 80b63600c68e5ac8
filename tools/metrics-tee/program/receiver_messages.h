// What one remote-write receiver says on standard error: a failure once
// for as long as it repeats, a poison series once, held while the final
// snapshot is written. Of the receiver's sending thread, but hold() and
// release().

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_RECEIVER_MESSAGES_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_RECEIVER_MESSAGES_H_

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "base/log.h"
#include "net/push_client.h"
#include "net/retry_policy.h"
#include "program/sender.h"

namespace metrics_tee {

// A request answered 5xx (but 502, 503 or 504) this many times in a row is
// sent in halves: one series the receiver cannot store must not hold back
// the others.
inline constexpr int kSplitAfter = 5;

// Poison series named on standard error at most, each once.
inline constexpr std::size_t kMaxPoisonNamed = 1000;

// The first series of an encoded WriteRequest as the text names it,
// name{label="value",...}, for a message.
std::string first_series_name(std::string_view request);

// What one receiver has to say, each message after "remote write to URL":
// a failure once for as long as it repeats, a dropped series once, and
// from hold() to release() every message but say_static()'s held. Of the
// receiver's sending thread, but hold() and release().
class ReceiverMessages {
 public:
  explicit ReceiverMessages(std::string url) : url_(std::move(url)) {}

  void hold() { held_.hold(); }
  void release() noexcept { held_.release(); }

  // A request was accepted: after a failure, says that it was sent again.
  void accepted() {
    if (failure_.changed({})) say(LogLevel::info, "sent again");
  }

  // A failure is said once for as long as it repeats. One that gives the
  // snapshot up (a signal, the final one's timeout) is an error.
  void failed(const std::string& failure) {
    if (failure_.changed(failure)) say(LogLevel::error, "failed: " + failure);
  }

  // An answer repeats as its status (see repeat_key()). A warning while it
  // is tried again, an error when it is refused for good.
  void failed(const RequestResult& sent, const RetryAdvice& advice) {
    if (!failure_.changed(repeat_key(sent))) return;
    std::string what = "failed: " + sent.result.failure;
    if (advice.note != nullptr) {
      what.append(" (").append(advice.note).append(")");
    }
    say(advice.when == RetryAdvice::When::never ? LogLevel::error
                                                : LogLevel::warn,
        what);
  }

  // Names the first series of the WriteRequest `part`, dropped for being
  // answered `status` alone kSplitAfter times in a row: once, not again in
  // every snapshot that still holds it.
  void dropped(std::string_view part, unsigned status) {
    std::string name = first_series_name(part);
    if (poison_named_.size() < kMaxPoisonNamed &&
        poison_named_.insert(name).second) {
      say(LogLevel::error, "dropped " + name + ": answered " +
                               std::to_string(status) + " for it alone " +
                               std::to_string(kSplitAfter) + " times in a row");
    }
  }

  // For the handlers of guarded(), where memory may have run out: said at
  // once, never held.
  void say_static(const char* what, const char* detail = "") noexcept {
    log_parts(LogLevel::error, {"remote write to ", url_, " ", what, detail});
  }

 private:
  void say(LogLevel level, const std::string& what) noexcept {
    held_.say(level, {"remote write to ", url_, " ", what});
  }

  const std::string url_;
  MessageHold held_{"remote write"};
  SaidOnce<std::string> failure_;       // of the last request; empty: succeeded
  std::set<std::string> poison_named_;  // said on standard error
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_RECEIVER_MESSAGES_H_
