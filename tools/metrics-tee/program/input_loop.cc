#include "input_loop.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

#include "output.h"
#include "signals.h"

namespace metrics_tee {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

// How long input may pause before the lines read so far are folded, and how
// long a line may wait for its fold in a stream that never pauses that
// long: a line read shows in the snapshot well within a second.
constexpr std::chrono::milliseconds kFoldAfterPause{100};
constexpr std::chrono::milliseconds kFoldWithin{500};

}  // namespace

InputLoop::InputLoop(ShardedFold& fold, LiveRun& live, bool copy,
                     bool count_lines,
                     std::function<void()> on_snapshot_request)
    : fold_(fold),
      live_(live),
      copying_(copy),
      on_snapshot_request_(std::move(on_snapshot_request)),
      scanner_(on_marked_line, this, count_lines),
      buffer_(kBlockSize) {}

void InputLoop::on_marked_line(void* context, std::string_view line) {
  auto* loop = static_cast<InputLoop*>(context);
  loop->fold_.add(line);
  ++loop->lines_added_;
  if (!loop->unfolded_) {
    loop->unfolded_ = true;
    loop->unfolded_since_ = std::chrono::steady_clock::now();
  }
}

int InputLoop::fold_timeout_ms() const {
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  long long timeout = -1;
  if (unfolded_) {
    const auto left = std::chrono::duration_cast<milliseconds>(
        unfolded_since_ + kFoldWithin - now);
    timeout = std::max<long long>(0, std::min(left, kFoldAfterPause).count());
  }
  if (checkpoint_ && unsaved_) {
    // Woken when the save is due, should the input pause before then.
    const long long left =
        std::max<long long>(0, std::chrono::duration_cast<milliseconds>(
                                   saved_at_ + kCheckpointEvery - now)
                                   .count());
    timeout = timeout < 0 ? left : std::min(timeout, left);
  }
  // Woken when series may expire, for finish() to drop them.
  const long long expiry = fold_.ms_until_expiry();
  if (expiry >= 0) timeout = timeout < 0 ? expiry : std::min(timeout, expiry);
  return static_cast<int>(std::min<long long>(timeout, INT_MAX));
}

void InputLoop::fold_all() {
  fold_.finish();
  unfolded_ = false;
  warn_of_drops();
}

void InputLoop::warn_of_drops() {
  if (warned_of_drops_ || fold_.dropped() == 0) return;
  warned_of_drops_ = true;
  std::fprintf(stderr,
               "metrics-tee: --max-series %zu reached: the events of new "
               "series are dropped from here on\n",
               fold_.options().max_series);
}

void InputLoop::checkpoint_if_due(std::chrono::steady_clock::time_point now) {
  if (!checkpoint_ || !unsaved_ || scanner_.partial_size() != 0 ||
      now - saved_at_ < kCheckpointEvery) {
    return;
  }
  fold_all();
  live_.note_lines_read(lines());
  checkpoint_();
  unsaved_ = false;
  saved_at_ = now;
}

void InputLoop::copy_out(const char* data, std::size_t size) {
  if (!copying_) return;
  const int error =
      write_all(STDOUT_FILENO, {data, size}, /*interruptible=*/true);
  if (error == 0) return;
  // The copy stops for good; capture goes on to the end either way. A reader
  // that went away (EPIPE) or a termination signal (EINTR) is no failure.
  copying_ = false;
  if (error != EPIPE && error != EINTR) {
    report_error("standard output", error);
    status_ = 1;
  }
}

bool InputLoop::read(const std::string& path) {
  int error = 0;
  const std::unique_ptr<InputSource> source = open_input(path, error);
  if (!source) {
    if (error == EINTR && caught_signal() != 0) return false;
    report_error(path == "-" ? "standard input" : path, error);
    status_ = 1;
    return true;
  }
  return read(*source);
}

bool InputLoop::on_wake(Wake wake) {
  switch (wake) {
    case Wake::timeout:
      // The input has paused, or lines have waited long enough: fold what
      // has come, then wait for more.
      fold_all();
      checkpoint_if_due(std::chrono::steady_clock::now());
      return true;
    case Wake::snapshot:
      // What has been read is in the snapshot asked for.
      if (unfolded_) fold_all();
      on_snapshot_request_();
      return true;
    case Wake::terminate:
      return false;
    case Wake::readable:
      break;
  }
  return true;
}

void InputLoop::take(const char* data, std::size_t size) {
  // Out first, so that a live stream shows each block as it comes.
  copy_out(data, size);
  scanner_.feed(data, size);
  unsaved_ = true;
  live_.note_lines_read(lines());
  live_.note_lines_added(lines_added_);
  if (fold_.flush_due()) {
    fold_.flush();
    warn_of_drops();
  }
  const auto now = std::chrono::steady_clock::now();
  if (unfolded_ && now - unfolded_since_ >= kFoldWithin) fold_all();
  checkpoint_if_due(now);
}

bool InputLoop::read(InputSource& source) {
  if (copying_ && source.is_standard_output()) {
    // It would read back its own copy and grow until the disk is full.
    std::fprintf(stderr, "metrics-tee: %s: input file is output file\n",
                 source.name().c_str());
    status_ = 1;
    return true;
  }
  bool interrupted = false;
  for (;;) {
    const Wake wake = source.wait(fold_timeout_ms());
    if (wake != Wake::readable) {
      if (on_wake(wake)) continue;
      interrupted = true;
      break;
    }
    const ssize_t got = source.read(buffer_.data(), buffer_.size());
    if (got == 0) break;
    if (got < 0) {
      // EAGAIN: a non-blocking input that poll() took for readable.
      if (errno == EINTR || errno == EAGAIN) continue;
      report_error(source.name(), errno);
      status_ = 1;
      break;
    }
    take(buffer_.data(), static_cast<std::size_t>(got));
  }
  if (interrupted) {
    // Its end may still have been on the way: not a line.
    scanner_.discard_partial_line();
  } else {
    scanner_.end_of_input();
  }
  live_.note_lines_read(lines());
  live_.note_lines_added(lines_added_);
  fold_all();
  return !interrupted;
}

}  // namespace metrics_tee
