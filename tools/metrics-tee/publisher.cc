/*
 * Writes snapshots of a live run to a file or stderr, and pushes them, from a thread of its own so
 * that slow output does not hold up the caller. The thread starts on demand, sleeps until the
 * interval is up, a write is requested or it is told to stop, and publishes with the mutex
 * released. The mutex guards the request and stop flags, while failures gather in failed_.
 */
#include "publisher.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <system_error>

#include "output.h"
#include "signals.h"

namespace metrics_tee {

bool write_snapshot(LiveRun& run, const Destinations& destinations) {
  const Contents text = run.contents(destinations.format);
  if (destinations.output) {
    if (const int error = write_output(*destinations.output, text)) {
      report_error(*destinations.output, error);
      return false;
    }
    return true;
  }
  return write_contents(STDERR_FILENO, text) == 0;
}

bool push_snapshot(LiveRun& run, const Destinations& destinations) {
  if (!destinations.push) return true;
  // The push is in the Prometheus format whatever format the output uses.
  const std::string failure =
      push(*destinations.push, run.contents(Format::prometheus));
  if (failure.empty()) return true;
  std::fprintf(stderr, "metrics-tee: push to %s failed: %s\n",
               destinations.push->url.c_str(), failure.c_str());
  return false;
}

Publisher::Publisher(LiveRun& run, const Destinations& destinations,
                     std::optional<Seconds> interval)
    : run_(run), destinations_(destinations), interval_(interval) {}

Publisher::~Publisher() { stop(); }

void Publisher::start() {
  if (interval_ && !ensure_thread()) failed_.store(true);
}

void Publisher::write_now() {
  if (!ensure_thread()) {
    failed_.store(true);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A flag and not a count: several requests made during one write lead to a single further
    // write.
    write_requested_ = true;
  }
  wake_.notify_one();
}

bool Publisher::ensure_thread() {
  if (thread_.joinable()) return true;
  // Signals are for the input loop, whose waits they are meant to end.
  sigset_t blocked;
  sigset_t previous;
  sigfillset(&blocked);
  // A new thread inherits the mask of its creator, so the signals are blocked before it starts and
  // restored afterwards, even if it could not start.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  bool started = true;
  try {
    thread_ = std::thread(&Publisher::loop, this);
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "metrics-tee: cannot start writing snapshots: %s\n",
                 error.what());
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

void Publisher::stop() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_one();
  while (!finished_) {
    // Waits in short slices because a caught signal does not notify idle_; the check below then
    // sees it within about 100 ms.
    idle_.wait_for(lock, std::chrono::milliseconds(100));
    if (!finished_ && caught_signal() != 0) {
      thread_.detach();
      return;
    }
  }
  lock.unlock();
  thread_.join();
}

// Nothing may leave the thread: an exception there would end the process.
bool Publisher::publish(bool push) {
  try {
    bool ok = write_snapshot(run_, destinations_);
    // The push comes first in the expression, so a failed write does not skip it.
    if (push) ok = push_snapshot(run_, destinations_) && ok;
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
      return stopping_ || write_requested_ || (next && Clock::now() >= *next);
    };
    if (next) {
      wake_.wait_until(lock, *next, due);
    } else {
      wake_.wait(lock, due);
    }
    if (stopping_) break;
    write_requested_ = false;
    // Only a periodic write is pushed as well; a requested one is not, unless the interval is up
    // too.
    const bool periodic = next && Clock::now() >= *next;
    lock.unlock();
    if (!publish(periodic)) failed_.store(true);
    lock.lock();
    if (periodic) {
      // After a slow write, the next one is an interval from now rather
      // than a burst of those missed.
      const auto step = std::chrono::duration_cast<Clock::duration>(*interval_);
      *next += step;
      // With a 10 s step, a write due at 10 that ends at 35 puts the next at 45, not at 20.
      if (*next <= Clock::now()) *next = Clock::now() + step;
    }
  }
  finished_ = true;
  idle_.notify_all();
}

}  // namespace metrics_tee
