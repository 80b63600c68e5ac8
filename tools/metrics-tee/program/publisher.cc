#include "publisher.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <system_error>

#include "output.h"
#include "push_client.h"
#include "threads.h"

namespace metrics_tee {

Publisher::Publisher(LiveRun& run, const Destinations& destinations,
                     std::optional<Seconds> interval)
    : run_(run), destinations_(destinations), interval_(interval) {}

Publisher::~Publisher() {
  // finish() joins the thread; this is only for a run that ends by an
  // exception before it, which takes the process down anyway.
  if (thread_.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      final_requested_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
}

void Publisher::start() {
  if (interval_ && !ensure_thread()) failed_.store(true);
}

void Publisher::write_now() {
  if (!ensure_thread()) {
    failed_.store(true);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    write_requested_ = true;
  }
  wake_.notify_one();
}

bool Publisher::ensure_thread() {
  if (thread_.joinable()) return true;
  try {
    thread_ = start_thread(&Publisher::loop, this);
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "metrics-tee: cannot start writing snapshots: %s\n",
                 error.what());
    return false;
  }
  return true;
}

bool Publisher::finish(const char* note) {
  stopping_.store(true);
  if (!thread_.joinable()) {
    if (note != nullptr) std::fputs(note, stderr);
    publish_final();
    return !failed_.load();
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    final_requested_ = true;
    note_ = note;
  }
  wake_.notify_one();
  thread_.join();
  return !failed_.load();
}

bool Publisher::write_snapshot() {
  // A write in progress when the run stops is waited for while it moves;
  // a reader that takes nothing for kStalledWriteLimit is given up.
  const StallCheck give_up = [this](std::chrono::steady_clock::duration idle) {
    return stopping_.load() && idle >= kStalledWriteLimit;
  };
  const Contents text = run_.contents(destinations_.format);
  const int error = destinations_.output
                        ? write_output(*destinations_.output, text, give_up)
                        : write_contents(STDERR_FILENO, text, give_up);
  if (error == 0) return true;
  if (error == ETIMEDOUT) cut_short_ = true;
  // Standard error cannot take a message about itself: the exit status
  // tells.
  if (!destinations_.output) return false;
  if (error == ETIMEDOUT) {
    std::fprintf(stderr,
                 "metrics-tee: %s: gave up the snapshot: nothing was taken "
                 "for %lld s\n",
                 destinations_.output->c_str(),
                 static_cast<long long>(kStalledWriteLimit.count()));
  } else {
    report_error(*destinations_.output, error);
  }
  return false;
}

bool Publisher::push_snapshot() {
  if (!destinations_.push) return true;
  const std::string failure =
      push(*destinations_.push, run_.contents(Format::prometheus));
  if (failure.empty()) return true;
  std::fprintf(stderr, "metrics-tee: push to %s failed: %s\n",
               destinations_.push->url.c_str(), failure.c_str());
  return false;
}

// Nothing may leave the thread: an exception there would end the process.
bool Publisher::publish(bool push) {
  try {
    // After a part of a snapshot, another would follow on from the cut.
    bool ok = !cut_short_ && write_snapshot();
    if (push) ok = push_snapshot() && ok;
    return ok;
  } catch (const std::bad_alloc&) {
    std::fputs("metrics-tee: out of memory: cannot write the snapshot\n",
               stderr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "metrics-tee: cannot write the snapshot: %s\n",
                 error.what());
  }
  return false;
}

void Publisher::publish_final() {
  if (!publish(/*push=*/true)) failed_.store(true);
}

void Publisher::loop() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> next;
  if (interval_) {
    next =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(*interval_);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto due = [&] {
      return final_requested_ || write_requested_ ||
             (next && Clock::now() >= *next);
    };
    if (next) {
      wake_.wait_until(lock, *next, due);
    } else {
      wake_.wait(lock, due);
    }
    if (final_requested_) break;
    write_requested_ = false;
    const bool periodic = next && Clock::now() >= *next;
    lock.unlock();
    if (!publish(periodic)) failed_.store(true);
    lock.lock();
    if (periodic) {
      // After a slow write, the next one is an interval from now rather
      // than a burst of those missed.
      const auto step = std::chrono::duration_cast<Clock::duration>(*interval_);
      *next += step;
      if (*next <= Clock::now()) *next = Clock::now() + step;
    }
  }
  const char* const note = note_;
  lock.unlock();
  if (note != nullptr) std::fputs(note, stderr);
  publish_final();
}

}  // namespace metrics_tee
