#include "program/input_loop.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/log.h"
#include "base/output.h"
#include "base/signals.h"
#include "model/prometheus_labels.h"

namespace metrics_tee {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

// How long input may pause before the lines read so far are folded, and how
// long a line may wait for its fold in a stream that never pauses that
// long: a line read shows in the snapshot well within a second.
constexpr std::chrono::milliseconds kFoldAfterPause{100};
constexpr std::chrono::milliseconds kFoldWithin{500};

// Sets `out` to `line` with label `label`="`path`" added to its name, in
// the canonical order, and returns true; returns false when the line is not
// three tokens with a name that can take labels, already has that label, or
// the path would not make a label value of one token.
bool with_file_label(std::string_view line, const std::string& label,
                     const std::string& path, std::string& out) {
  if (path.find_first_of(" \n") != std::string::npos) return false;
  const std::size_t tag = line.find_first_not_of(' ');
  if (tag == std::string_view::npos) return false;
  const std::size_t gap = line.find(' ', tag);
  if (gap == std::string_view::npos) return false;
  const std::size_t begin = line.find_first_not_of(' ', gap);
  if (begin == std::string_view::npos) return false;
  std::size_t end = line.find(' ', begin);
  if (end == std::string_view::npos) end = line.size();
  const std::string_view name = line.substr(begin, end - begin);
  LabelledName parts;
  std::string spelled;
  if (name.find('{') == std::string_view::npos) {
    if (!is_metric_name(name)) return false;
    parts.family = name;
  } else if (!parse_labelled_name(name, parts)) {
    return false;
  }
  for (const Label& have : parts.labels) {
    if (have.name == label) return false;
  }
  std::string value;
  for (const char c : path) {
    if (c == '"' || c == '\\') value += '\\';
    value += c;
  }
  parts.labels.push_back({label, value});
  append_labelled_name(spelled, parts.family, parts.labels);
  LabelledName scratch;
  std::string canonical;
  if (!canonical_labelled_name(spelled, scratch, canonical)) return false;
  out.assign(line.substr(0, begin));
  out += canonical;
  out += line.substr(end);
  return true;
}

}  // namespace

InputLoop::InputLoop(ShardedFold& fold, LiveRun& live, bool copy,
                     bool count_lines,
                     std::function<void()> on_snapshot_request)
    : fold_(fold),
      live_(live),
      copying_(copy),
      on_snapshot_request_(std::move(on_snapshot_request)),
      count_lines_(count_lines),
      buffer_(kBlockSize) {}

LineScanner& InputLoop::scanner(std::size_t stream) {
  while (scanners_.size() <= stream) {
    scanners_.emplace_back(on_marked_line, this, count_lines_);
  }
  return scanners_[stream];
}

void InputLoop::on_marked_line(void* context, std::string_view line) {
  auto* loop = static_cast<InputLoop*>(context);
  if (!loop->file_label_.empty() && loop->source_ != nullptr &&
      with_file_label(line, loop->file_label_, loop->source_->name(),
                      loop->labelled_)) {
    line = loop->labelled_;
  }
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
  log_warn("--max-series " + std::to_string(fold_.options().max_series) +
           " reached: the events of new series are dropped from here on");
}

void InputLoop::checkpoint_if_due(std::chrono::steady_clock::time_point now) {
  // A line begun is no hindrance: a followed file's position is saved at
  // the start of its line.
  if (!checkpoint_ || !unsaved_ || now - saved_at_ < kCheckpointEvery) {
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
  LineScanner& stream = scanner(source_ == nullptr ? 0 : source_->stream());
  const std::uint64_t before = stream.lines();
  stream.feed(data, size);
  lines_ += stream.lines() - before;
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
    log_error(source.name() + ": input file is output file");
    status_ = 1;
    return true;
  }
  bool interrupted = false;
  source_ = &source;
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
  for (LineScanner& lines : scanners_) {
    if (interrupted) {
      // Its end may still have been on the way: not a line.
      lines.discard_partial_line();
    } else {
      const std::uint64_t before = lines.lines();
      lines.end_of_input();
      lines_ += lines.lines() - before;
    }
  }
  source_ = nullptr;
  live_.note_lines_read(lines());
  live_.note_lines_added(lines_added_);
  fold_all();
  return !interrupted;
}

}  // namespace metrics_tee
