/*
 * Runs a background thread that sends at intervals, when asked and once more at the end, and
 * provides what such a thread needs: a grace period after a termination signal, a schedule of
 * ticks and a hold for log messages. Callers set flags under the mutex and wake the thread. It
 * runs its callbacks with the mutex released, so that they can call next_due() or pause_until()
 * without deadlock. The final callback is the loop's last act; if no thread is running, finish()
 * calls it on the caller's thread instead.
 */
#include "program/sender.h"

#include <cstdio>
#include <new>
#include <system_error>

#include "base/signals.h"
#include "base/threads.h"

namespace metrics_tee {

std::optional<SenderClock::time_point> SignalGrace::seen() {
  if (caught_signal() == 0) return std::nullopt;
  const std::int64_t now = SenderClock::now().time_since_epoch().count();
  std::int64_t seen = 0;
  // Zero means no signal noticed yet. The first caller to notice stores its time; for later ones
  // the exchange fails and loads that time into `seen`, so all measure the grace from the same
  // moment.
  if (seen_.compare_exchange_strong(seen, now)) seen = now;
  return SenderClock::time_point(SenderClock::duration(seen));
}

bool SignalGrace::expired() {
  const std::optional<SenderClock::time_point> at = seen();
  return at && SenderClock::now() - *at >= kSignalGrace;
}

IntervalTicks::IntervalTicks(SenderClock::duration interval)
    : interval_(interval), next_(SenderClock::now() + interval) {}

void IntervalTicks::advance() {
  next_ += interval_;
  const SenderClock::time_point now = SenderClock::now();
  // Missed ticks are skipped, not made up. With an interval of 10 s and a tick due at 20, a send
  // that ends at 25 leaves the next at 30, but one that ends at 35 moves it to 45.
  if (next_ <= now) next_ = now + interval_;
}

SendingThread::SendingThread(std::string what,
                             std::optional<SenderClock::duration> interval,
                             Callbacks callbacks)
    : what_(std::move(what)),
      callbacks_(std::move(callbacks)),
      interval_(interval),
      next_due_(SenderClock::time_point::max()) {}

SendingThread::~SendingThread() {
  if (!thread_.joinable()) return;
  begin_final();
  thread_.join();
}

bool SendingThread::start() {
  if (thread_.joinable()) return true;
  if (interval_) {
    ticks_.emplace(*interval_);
    const std::lock_guard<std::mutex> lock(mutex_);
    next_due_ = ticks_->next();
  }
  try {
    thread_ = start_thread(&SendingThread::loop, this);
  } catch (const std::system_error& error) {
    log_parts(LogLevel::error, {"cannot start ", what_, ": ", error.what()});
    return false;
  }
  return true;
}

void SendingThread::ask(std::optional<SenderClock::time_point> since) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    asked_ = true;
    since_ = since;
  }
  wake_.notify_all();
}

void SendingThread::begin_final() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    final_ = true;
  }
  wake_.notify_all();
}

void SendingThread::finish() {
  begin_final();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    callbacks_.final();
  }
}

bool SendingThread::final_requested() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return final_;
}

SenderClock::time_point SendingThread::next_due() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return next_due_;
}

bool SendingThread::pause_until(SenderClock::time_point until,
                                const std::function<bool()>& give_up,
                                bool final) {
  for (;;) {
    if (give_up()) return false;
    const SenderClock::time_point now = SenderClock::now();
    if (now >= until) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto interrupted = [this, final] { return !final && final_; };
    if (interrupted()) return false;
    // Waits 100 ms at most before looking again, since a change in what give_up() returns need not
    // wake the thread. With `final` set the predicate stays false, so the final send can still
    // pause between tries.
    wake_.wait_until(lock,
                     std::min(until, now + std::chrono::milliseconds(100)),
                     interrupted);
  }
}

void SendingThread::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const std::optional<SenderClock::time_point> due =
        ticks_ ? std::optional<SenderClock::time_point>(ticks_->next())
               : std::nullopt;
    const auto ready = [&] {
      return final_ || asked_ || (due && SenderClock::now() >= *due);
    };
    if (due) {
      wake_.wait_until(lock, *due, ready);
    } else {
      wake_.wait(lock, ready);
    }
    // Tested first, so a tick or an ask pending at the same time gives way to the final send.
    if (final_) break;
    if (due && SenderClock::now() >= *due) {
      // The interval's send takes the place of one asked for meanwhile.
      asked_ = false;
      // During the tick, next_due() already gives the time after it: 30 for a tick due at 20 with
      // an interval of 10.
      next_due_ = *due + ticks_->interval();
      lock.unlock();
      callbacks_.tick(*due);
      ticks_->advance();
      lock.lock();
      next_due_ = ticks_->next();
      continue;
    }
    // Cleared before unlocking, so that an ask made while the callback runs is kept for the next
    // round. Asks that pile up become one, with the latest `since`.
    asked_ = false;
    const std::optional<SenderClock::time_point> since = since_;
    lock.unlock();
    callbacks_.asked(since);
    lock.lock();
  }
  lock.unlock();
  callbacks_.final();
}

void MessageHold::say(LogLevel level,
                      std::initializer_list<std::string_view> parts) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!holding_) {
    // Logged with the mutex held, so a new message cannot overtake those release() is writing out.
    log_parts(level, parts);
    return;
  }
  if (held_.size() >= kMaxHeld) {
    ++dropped_;
    return;
  }
  try {
    std::string message;
    for (const std::string_view part : parts) message += part;
    held_.push_back({level, std::move(message)});
  } catch (const std::bad_alloc&) {
    // A message there is no memory for is counted like one over the limit, as nothing may be
    // thrown from here.
    ++dropped_;
  }
}

void MessageHold::hold() {
  const std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void MessageHold::release() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  holding_ = false;
  for (const Held& message : held_) log_parts(message.level, {message.text});
  held_.clear();
  if (dropped_ != 0) {
    char count[24];
    std::snprintf(count, sizeof count, "%zu", dropped_);
    log_parts(LogLevel::warn,
              {count, " more messages about ", about_,
               " were dropped while a snapshot was being written"});
    dropped_ = 0;
  }
}

}  // namespace metrics_tee
