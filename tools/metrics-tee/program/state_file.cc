// The state file's owner in a run: loading it (with the lock that makes
// this process its one owner, and the journal beside it) and saving it, a
// whole snapshot or the changes since the last save. The text of the
// snapshot is made and read in state_snapshot.cc, the journal's in
// state_journal.cc.

#include "program/state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "base/log.h"
#include "base/output.h"

namespace metrics_tee {

namespace {

// The locks of the states this process owns, by state path: kept open, and
// so held, until the process ends.
std::map<std::string, int>& held_locks() {
  static std::map<std::string, int> locks;
  return locks;
}

// The pid written in the lock file `fd`, or 0 if it holds none.
long holder_of(int fd) {
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && pid > 0 ? pid : 0;
}

// Makes this process the one owner of the state at `path` for the rest of
// its life: an exclusive flock(2) on the lock file beside it, which then
// holds this process's pid. Returns why it cannot, if it cannot: another
// process holds it. A lock file that cannot be made (no folder, a folder
// that cannot be written) is no error here, as the first save fails there.
std::optional<std::string> own_state(const std::string& path) {
  std::string lock_path = path;
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    // A link to the state locks beside the file it points to, as every
    // other name of it does.
    lock_path = resolved;
    free(resolved);
  }
  lock_path += kLockSuffix;
  if (held_locks().count(lock_path) != 0) return std::nullopt;
  // Held through a descriptor only read, which leaves the folder free to
  // be made read-only under the run.
  const int fd = open(lock_path.c_str(),
                      O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::nullopt;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    const long holder = error == EWOULDBLOCK ? holder_of(fd) : 0;
    close(fd);
    if (error != EWOULDBLOCK) {
      return std::string("cannot lock ") + lock_path + ": " + strerror(error);
    }
    std::string said = "in use by another metrics-tee";
    if (holder != 0) said += " (pid " + std::to_string(holder) + ")";
    return said + ", which holds " + lock_path;
  }
  const int writer =
      open(lock_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (writer >= 0) {
    const std::string pid = std::to_string(getpid()) + "\n";
    static_cast<void>(write(writer, pid.data(), pid.size()));
    close(writer);
  }
  held_locks().emplace(lock_path, fd);
  return std::nullopt;
}

// Why the file at `path` is no state to read, if it exists and is not a
// regular file; a FIFO is never opened, which would wait for a writer.
std::optional<std::string> not_regular(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  if (S_ISDIR(status.st_mode)) {
    return std::string("cannot read: ") + strerror(EISDIR);
  }
  return std::string("not a regular file");
}

// Reads the whole of the regular file at `path` into `text`. Returns 0, or
// the errno of the failure (ENOENT for no file, EINVAL for one that is not
// regular, never opened if it is a FIFO or a device).
int read_whole(const std::string& path, std::string& text) {
  // Not blocking, for a FIFO put there since it was looked at.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return EINVAL;
  }
  text.clear();
  text.reserve(static_cast<std::size_t>(status.st_size));
  char block[64 * 1024];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      close(fd);
      return error;
    }
    if (got == 0) break;
    text.append(block, static_cast<std::size_t>(got));
  }
  close(fd);
  return 0;
}

std::string reason_for(int error) {
  if (error == EINVAL) return "not a regular file";
  return std::string("cannot read: ") + strerror(error);
}

// fold_options_text(), one option a line, as "A; B".
std::string one_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The trailing newlines are gone by now, so "a\nb\n" gives "a; b" with no separator at the end.
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) {
    text.replace(at, 1, "; ");
  }
  return text;
}

}  // namespace

bool load_state(const std::string& path, const std::string& signature,
                SavedState& state, bool& found, std::string& error) {
  found = false;
  if (std::optional<std::string> wrong = not_regular(path)) {
    error = *wrong;
    return false;
  }
  if (std::optional<std::string> held = own_state(path)) {
    error = *held;
    return false;
  }
  std::string text;
  if (const int failure = read_whole(path, text)) {
    if (failure == ENOENT) return true;
    error = reason_for(failure);
    return false;
  }
  SavedState read;
  if (std::optional<std::string> wrong = parse_state(text, read)) {
    error = *wrong;
    return false;
  }
  if (const int failure = read_whole(journal_path(path), text)) {
    if (failure != ENOENT) {
      error = "journal: " + reason_for(failure);
      return false;
    }
  } else if (std::optional<std::string> wrong = apply_journal(text, read)) {
    error = *wrong;
    return false;
  }
  if (read.fold_signature != signature) {
    error = "written for other options that change the fold (it says '" +
            one_line(read.fold_signature) + "', this run '" +
            one_line(signature) + "')";
    return false;
  }
  state = std::move(read);
  found = true;
  return true;
}

int save_state(const std::string& path, const SavedState& state) {
  return replace_file(path, state_contents(state), {}, /*durable=*/true);
}

StateSaver::StateSaver(std::string path, std::string signature,
                       ShardedFold& fold, const InputLoop& loop)
    : path_(std::move(path)),
      signature_(std::move(signature)),
      fold_(fold),
      loop_(loop) {}

namespace {

double thread_cpu_seconds() {
  timespec now;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) +
         1e-9 * static_cast<double>(now.tv_nsec);
}

}  // namespace

bool StateSaver::checkpoint() {
  // Below the loop's own spacing, no checkpoint is skipped: one skipped
  // as the input pauses is made only when more comes, or at the end.
  const std::chrono::duration<double> wait(
      std::min(kPacing * save_cost_, kLongestWait));
  if (wait > InputLoop::kCheckpointEvery &&
      std::chrono::steady_clock::now() - saved_at_ < wait) {
    return true;
  }
  return save();
}

bool StateSaver::save() {
  const double started = thread_cpu_seconds();
  const bool saved = save_now();
  save_cost_ = thread_cpu_seconds() - started;
  saved_at_ = std::chrono::steady_clock::now();
  return saved;
}

bool StateSaver::save_now() {
  SavedState state;
  state.fold_signature = signature_;
  fold_.export_metrics(state.metrics, state.first_seen, state.histograms);
  state.counts = fold_.counts();
  state.lines_read = loop_.lines();
  if (source_ != nullptr) state.files = source_->positions();
  const int error = journal_ ? save_changes(state) : save_whole(state);
  if (error != error_) {
    if (error != 0) {
      log_error("--state " + path_ + ": cannot save: " + strerror(error));
    } else {
      log_info("--state " + path_ + ": saved again");
    }
    error_ = error;
  }
  return error == 0;
}

namespace {

std::uint64_t bits_of(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

void StateSaver::remember(const SavedState& state) {
  saved_.resize(state.metrics.size());
  for (std::size_t i = 0; i < state.metrics.size(); ++i) {
    saved_[i] = {state.first_seen[i], bits_of(state.metrics[i].value)};
  }
}

int StateSaver::save_whole(SavedState& state) {
  journal_ = false;
  // Any number but the journal's on disk, which then no longer applies.
  state.generation = generations_();
  std::size_t size = 0;
  const Contents contents = state_contents(state);
  const Contents counted = [&](const PieceSink& sink) {
    return contents([&](std::string_view piece) {
      size += piece.size();
      return sink(piece);
    });
  };
  if (const int error = replace_file(path_, counted, {}, true)) return error;
  remember(state);
  const std::string header = journal_header(state.generation);
  const std::string journal = journal_path(path_);
  if (const int error = replace_file(journal, whole(header), {}, true)) {
    return error;
  }
  journal_ = true;
  snapshot_bytes_ = size;
  journal_bytes_ = header.size();
  return 0;
}

int StateSaver::save_changes(SavedState& state) {
  std::vector<std::size_t> changed;  // indices into state.metrics
  std::vector<std::uint64_t> gone;
  bool same_series = saved_.size() == state.metrics.size();
  for (std::size_t i = 0; same_series && i < saved_.size(); ++i) {
    same_series = saved_[i].first_seen == state.first_seen[i];
  }
  if (same_series) {
    // The usual case, no series new or gone: compared one to one.
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i].bits != bits_of(state.metrics[i].value)) {
        changed.push_back(i);
      }
    }
  } else {
    // Sorted in place: remember() makes it anew after the save.
    std::vector<Saved>& before = saved_;
    std::sort(before.begin(), before.end(), [](const Saved& a, const Saved& b) {
      return a.first_seen < b.first_seen;
    });
    std::vector<bool> kept(before.size());
    for (std::size_t i = 0; i < state.metrics.size(); ++i) {
      const auto found = std::lower_bound(
          before.begin(), before.end(), state.first_seen[i],
          [](const Saved& a, std::uint64_t key) { return a.first_seen < key; });
      if (found == before.end() || found->first_seen != state.first_seen[i]) {
        changed.push_back(i);
        continue;
      }
      kept[static_cast<std::size_t>(found - before.begin())] = true;
      if (found->bits != bits_of(state.metrics[i].value)) changed.push_back(i);
    }
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (!kept[i]) gone.push_back(before[i].first_seen);
    }
  }
  // Compacted when the journal would grow past the snapshot: it would then
  // cost more to read again than the whole state does.
  const std::size_t room =
      snapshot_bytes_ > journal_bytes_ ? snapshot_bytes_ - journal_bytes_ : 0;
  // A record of more series than the room holds at the snapshot's bytes a
  // series is not made at all.
  const std::size_t per_series =
      snapshot_bytes_ / std::max<std::size_t>(1, state.metrics.size());
  if (changed.size() * per_series > room) return save_whole(state);
  const std::optional<std::string> record =
      journal_record(state, changed, gone, room);
  if (!record) return save_whole(state);
  // Opened for each save, not held open: a descriptor open for writing
  // would keep the folder from being made read-only.
  const int fd =
      open(journal_path(path_).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = write_all(fd, *record, /*interruptible=*/false);
  if (error == 0 && fdatasync(fd) != 0) error = errno;
  if (error != 0) {
    // Part of the record may be in the file: cut it off, or start over.
    if (ftruncate(fd, static_cast<off_t>(journal_bytes_)) != 0) {
      journal_ = false;
    }
    close(fd);
    return error;
  }
  if (close(fd) != 0) {
    journal_ = false;
    return errno;
  }
  journal_bytes_ += record->size();
  remember(state);
  return 0;
}

}  // namespace metrics_tee
