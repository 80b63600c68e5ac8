#include "program/publisher.h"

#include <errno.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <utility>

#include "base/log.h"
#include "base/output.h"
#include "net/retry_policy.h"

namespace metrics_tee {

namespace {

std::optional<SenderClock::duration> as_duration(
    std::optional<Publisher::Seconds> interval) {
  if (!interval) return std::nullopt;
  return std::chrono::duration_cast<SenderClock::duration>(*interval);
}

}  // namespace

Publisher::Publisher(LiveRun& run, const Destinations& destinations,
                     std::optional<Seconds> interval)
    : run_(run),
      destinations_(destinations),
      interval_(as_duration(interval)),
      writer_("writing snapshots", interval_,
              {[this](Clock::time_point due) { write_tick(due); },
               [this](std::optional<Clock::time_point>) {
                 if (!write_guarded()) failed_.store(true);
               },
               [this] { write_final(); }}),
      // Asked by the writer at each interval; the final push carries the
      // current state.
      pusher_("pushing snapshots", std::nullopt,
              {[](Clock::time_point) {},
               [this](std::optional<Clock::time_point> since) {
                 push_snapshot(/*final=*/false, since);
               },
               [this] { push_snapshot(/*final=*/true); }}) {}

Publisher::~Publisher() {
  // finish() joins the threads; this is only for a run that ends by an
  // exception before it, which takes the process down anyway: the threads'
  // final sends are made as for a run that cannot go on.
  fatal_.store(true);
  stopping_.store(true);
}

bool Publisher::writes_ticks() const {
  return destinations_.output ||
         destinations_.standard_error == StandardErrorSnapshots::every;
}

bool Publisher::writes_final() const {
  if (destinations_.output) return true;
  return !fatal_.load() &&
         destinations_.standard_error == StandardErrorSnapshots::every;
}

void Publisher::start() {
  if (!interval_) return;
  // The writing thread also has the pushes made at the interval.
  if ((writes_ticks() || destinations_.push) && !writer_.start()) {
    failed_.store(true);
  }
  if (destinations_.push && !pusher_.start()) failed_.store(true);
}

void Publisher::write_now() {
  if (!writer_.start()) {
    failed_.store(true);
    return;
  }
  writer_.ask();
}

bool Publisher::finish(RunEnd end) {
  stopping_.store(true);
  // From here the grace a signal leaves a push is counted.
  signal_.seen();
  fatal_.store(end == RunEnd::fatal);
  // The final push goes out beside the final write; without its thread,
  // after it.
  if (destinations_.push) {
    pusher_.start();
    pusher_.begin_final();
  }
  writer_.finish();
  if (destinations_.push) pusher_.finish();
  return !failed_.load();
}

bool Publisher::write_summary() {
  const int error =
      write_contents(STDERR_FILENO, run_.contents(destinations_.format));
  if (error != 0) report_error("cannot write the snapshot", error);
  return error == 0;
}

bool Publisher::abandon_push(bool final) {
  // The final push follows, with newer values.
  if (!final && stopping_.load()) return true;
  return signal_.expired();
}

// Snapshots ------------------------------------------------------------------

namespace {

// Ends a snapshot's write however it ends.
template <class End>
class AtExit {
 public:
  explicit AtExit(End end) : end_(std::move(end)) {}
  ~AtExit() { end_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  End end_;
};

}  // namespace

bool Publisher::write_snapshot(std::optional<Clock::time_point> since) {
  // A write in progress when the run stops is waited for while it moves;
  // a reader that takes nothing for kStalledWriteLimit is given up.
  const StallCheck give_up = [this](std::chrono::steady_clock::duration idle) {
    return stopping_.load() && idle >= kStalledWriteLimit;
  };
  const Contents text = run_.contents(destinations_.format, since);
  int error = 0;
  {
    messages_.hold();
    const AtExit ended([this] { messages_.release(); });
    error = destinations_.output
                ? write_output(*destinations_.output, text, give_up)
                : write_contents(STDERR_FILENO, text, give_up);
  }
  const int before = write_error_.last();
  const bool changed = write_error_.changed(error);
  if (error == ETIMEDOUT) cut_short_ = true;
  // Standard error cannot take a message about itself: the exit status
  // tells.
  if (!destinations_.output) return error == 0;
  if (error == 0) {
    if (before != 0)
      log_info(*destinations_.output + ": snapshots are written again");
    return true;
  }
  if (!changed) return false;  // said already
  if (error == ETIMEDOUT) {
    log_error(*destinations_.output +
              ": gave up the snapshot: nothing was taken for " +
              std::to_string(kStalledWriteLimit.count()) + " s");
  } else {
    report_error(*destinations_.output, error);
  }
  return false;
}

// Nothing may leave the thread: an exception there would end the process.
bool Publisher::write_guarded(std::optional<Clock::time_point> since) {
  try {
    // After a part of a snapshot, another would follow on from the cut.
    return !cut_short_ && write_snapshot(since);
  } catch (const std::bad_alloc&) {
    log_parts(LogLevel::error, {"out of memory: cannot write the snapshot"});
  } catch (const std::exception& error) {
    log_parts(LogLevel::error, {"cannot write the snapshot: ", error.what()});
  }
  return false;
}

void Publisher::write_final() {
  if (writes_final() && !write_guarded()) failed_.store(true);
}

void Publisher::write_tick(Clock::time_point due) {
  const Clock::time_point since = tick_state_since(due, *interval_);
  // The push goes out beside the write, not after it.
  if (destinations_.push) pusher_.ask(since);
  if (writes_ticks() && !write_guarded(since)) failed_.store(true);
}

// Nothing may leave the thread: an exception there would end the process.
void Publisher::push_snapshot(bool final,
                              std::optional<Clock::time_point> since) {
  try {
    // An interval push the gateway asked (by Retry-After) to be spared is
    // left out; the final one is made whatever it asked.
    if (!final && hold_off_until_ &&
        std::chrono::system_clock::now() < *hold_off_until_) {
      return;
    }
    // A final push that a signal's grace has already run out for is not
    // begun at all.
    RequestResult result =
        abandon_push(final)
            ? RequestResult{{PushResult::Outcome::abandoned, "before it began"},
                            0,
                            {}}
            : push(*destinations_.push,
                   format_row(Format::prometheus).content_type,
                   run_.contents(Format::prometheus, since),
                   [this, final] { return abandon_push(final); });
    report_push(result, final);
  } catch (const std::bad_alloc&) {
    failed_.store(true);
    messages_.say(LogLevel::error, {"out of memory: cannot push the snapshot"});
  } catch (const std::exception& error) {
    failed_.store(true);
    messages_.say(LogLevel::error,
                  {"cannot push the snapshot: ", error.what()});
  }
}

void Publisher::report_push(RequestResult& sent, bool final) {
  const std::string& url = destinations_.push->url;
  PushResult& result = sent.result;
  hold_off_until_.reset();
  switch (result.outcome) {
    case PushResult::Outcome::accepted:
      if (push_failure_.changed({})) {
        messages_.say(LogLevel::info, {"push to ", url, " succeeded again"});
      }
      return;
    case PushResult::Outcome::abandoned:
      // Only the run's stopping abandons one before the final push, which
      // then carries its values and says how it went.
      if (!final) return;
      failed_.store(true);
      messages_.say(
          LogLevel::error,
          {"push to ", url, " failed: abandoned on a termination signal ",
           result.failure});
      return;
    case PushResult::Outcome::failed:
      break;
  }
  failed_.store(true);
  const auto now = std::chrono::system_clock::now();
  const RetryAdvice advice = push_retry({sent.status, sent.retry_after}, now);
  if (advice.when == RetryAdvice::When::after) {
    hold_off_until_ = now + advice.wait;
  }
  // An answer repeats as its status: the line of its body after it may be
  // cut off when the run stops while it is read.
  if (!push_failure_.changed(repeat_key(sent))) return;  // said already
  messages_.say(LogLevel::error, {"push to ", url, " failed: ", result.failure,
                                  advice.note != nullptr ? " (" : "",
                                  advice.note != nullptr ? advice.note : "",
                                  advice.note != nullptr ? ")" : ""});
}

}  // namespace metrics_tee
