#include "sender.h"

#include <stdio.h>

#include <cstdio>
#include <new>

#include "signals.h"

namespace metrics_tee {

std::optional<SenderClock::time_point> SignalGrace::seen() {
  if (caught_signal() == 0) return std::nullopt;
  const std::int64_t now = SenderClock::now().time_since_epoch().count();
  std::int64_t seen = 0;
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
  if (next_ <= now) next_ = now + interval_;
}

void MessageHold::say(std::initializer_list<std::string_view> parts) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!holding_) {
    flockfile(stderr);
    for (const std::string_view part : parts) {
      std::fwrite(part.data(), 1, part.size(), stderr);
    }
    funlockfile(stderr);
    return;
  }
  if (held_.size() >= kMaxHeld) {
    ++dropped_;
    return;
  }
  try {
    std::string message;
    for (const std::string_view part : parts) message += part;
    held_.push_back(std::move(message));
  } catch (const std::bad_alloc&) {
    ++dropped_;
  }
}

void MessageHold::hold() {
  const std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void MessageHold::release() {
  const std::lock_guard<std::mutex> lock(mutex_);
  holding_ = false;
  for (const std::string& message : held_) std::fputs(message.c_str(), stderr);
  held_.clear();
  if (dropped_ != 0) {
    std::fprintf(stderr,
                 "metrics-tee: %zu more messages about %s were dropped "
                 "while a snapshot was being written\n",
                 dropped_, about_);
    dropped_ = 0;
  }
}

}  // namespace metrics_tee
