#include "input_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Closes a descriptor the loop opened, however the loop ends.
class OpenedInput {
 public:
  explicit OpenedInput(int fd) : fd_(fd) {}
  ~OpenedInput() {
    if (fd_ >= 0) close(fd_);
  }
  OpenedInput(const OpenedInput&) = delete;
  OpenedInput& operator=(const OpenedInput&) = delete;

 private:
  int fd_;
};

}  // namespace

InputLoop::InputLoop(ParallelTee& tee, LiveRun& live, bool copy,
                     bool count_lines,
                     std::function<void()> on_snapshot_request)
    : tee_(tee),
      live_(live),
      copying_(copy),
      on_snapshot_request_(std::move(on_snapshot_request)),
      scanner_(on_marked_line, this, count_lines),
      buffer_(kBlockSize) {}

void InputLoop::on_marked_line(void* context, std::string_view line) {
  auto* loop = static_cast<InputLoop*>(context);
  loop->tee_.add(line);
  if (!loop->unfolded_) {
    loop->unfolded_ = true;
    loop->unfolded_since_ = std::chrono::steady_clock::now();
  }
}

int InputLoop::fold_timeout_ms() const {
  if (!unfolded_) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      unfolded_since_ + kFoldWithin - std::chrono::steady_clock::now());
  return static_cast<int>(
      std::max<long long>(0, std::min(left, kFoldAfterPause).count()));
}

void InputLoop::fold_all() {
  tee_.finish();
  unfolded_ = false;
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
  const bool is_stdin = path == "-";
  const std::string shown = is_stdin ? "standard input" : path;
  const int fd =
      is_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EINTR && caught_signal() != 0) return false;
    report_error(shown, errno);
    status_ = 1;
    return true;
  }
  const OpenedInput opened(is_stdin ? -1 : fd);
  if (copying_ && is_standard_output_file(fd)) {
    // It would read back its own copy and grow until the disk is full.
    std::fprintf(stderr, "metrics-tee: %s: input file is output file\n",
                 shown.c_str());
    status_ = 1;
    return true;
  }

  bool interrupted = false;
  for (;;) {
    const Wake wake = wait_readable(fd, fold_timeout_ms());
    if (wake == Wake::timeout) {
      // The input has paused, or lines have waited long enough: fold what
      // has come, then wait for more.
      fold_all();
      continue;
    }
    if (wake == Wake::snapshot) {
      // What has been read is in the snapshot asked for.
      if (unfolded_) fold_all();
      on_snapshot_request_();
      continue;
    }
    if (wake == Wake::terminate) {
      interrupted = true;
      break;
    }
    const ssize_t got = ::read(fd, buffer_.data(), buffer_.size());
    if (got == 0) break;
    if (got < 0) {
      // EAGAIN: a non-blocking input that poll() took for readable.
      if (errno == EINTR || errno == EAGAIN) continue;
      report_error(shown, errno);
      status_ = 1;
      break;
    }
    // Out first, so that a live stream shows each block as it comes.
    copy_out(buffer_.data(), static_cast<std::size_t>(got));
    scanner_.feed(buffer_.data(), static_cast<std::size_t>(got));
    live_.note_lines_read(scanner_.lines());
    if (tee_.flush_due()) tee_.flush();
    if (unfolded_ &&
        std::chrono::steady_clock::now() - unfolded_since_ >= kFoldWithin) {
      fold_all();
    }
  }
  if (interrupted) {
    // Its end may still have been on the way: not a line.
    scanner_.discard_partial_line();
  } else {
    scanner_.end_of_input();
  }
  live_.note_lines_read(scanner_.lines());
  fold_all();
  return !interrupted;
}

}  // namespace metrics_tee
