// FollowSource's start and end, its messages, and what it tells of its
// files: the positions a state file resumes from, the counts of each path.
// The paths and patterns are in follow_paths.cc, each open file's stream in
// follow_stream.cc, the wait on inotify and the looks at intervals in
// follow_wait.cc.

#include "program/follow_source.h"

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/log.h"
#include "base/output.h"
#include "program/follow_parts.h"

namespace metrics_tee {

using namespace follow_parts;

namespace {

// As many descriptors as the hard limit allows: each file followed holds
// one.
void allow_many_descriptors() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    // Raising the soft limit up to the hard one needs no privilege. If it fails, the follow goes
    // on with the limit it has.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

namespace follow_parts {

// `size` must not exceed kFingerprintBytes, the size of the buffer. pread() leaves the
// descriptor's offset where it is, so the stream's own reading is not disturbed.
bool fingerprint_of(int fd, std::uint64_t size, std::uint64_t& hash) {
  char bytes[kFingerprintBytes];
  std::uint64_t got = 0;
  while (got < size) {
    const ssize_t n =
        pread(fd, bytes + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // The file ended early or could not be read: `hash` is left untouched.
    if (n <= 0) return false;
    got += static_cast<std::uint64_t>(n);
  }
  hash = hash_bytes(std::string_view(bytes, size));
  return true;
}

}  // namespace follow_parts

FollowSource::FollowSource(std::vector<std::string> arguments, bool poll_only,
                           const Resume& resume, FollowSettings settings)
    : settings_(settings) {
  settings_.poll_only = poll_only;
  start(std::move(arguments), resume);
}

FollowSource::FollowSource(std::vector<std::string> arguments,
                           FollowSettings settings, const Resume& resume)
    : settings_(settings) {
  start(std::move(arguments), resume);
}

void FollowSource::start(std::vector<std::string> arguments,
                         const Resume& resume) {
  allow_many_descriptors();
  // Opened before any path is added, since add_path() sets watches. On failure inotify_ is -1,
  // which means looking at intervals.
  if (!settings_.poll_only) inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  resume_ = resume;
  const Clock::time_point now = Clock::now();
  said_since_ = now;
  next_look_ = next_pattern_look_ = now + kTick;
  for (std::string& argument : arguments) {
    if (is_follow_pattern(argument)) {
      patterns_.push_back(std::move(argument));
      pattern_waiting_.push_back(false);
      const std::string folder = folder_of(absolute_path(patterns_.back()));
      // A folder with wildcards in its name is no single folder to watch; such a pattern relies on
      // the repeated looks.
      if (!is_follow_pattern(folder)) watch_folder(folder);
    } else {
      add_path(argument, &resume_);
    }
  }
  // Comes after the named paths, so that a file both named and matched is found in path_index_ and
  // not added again.
  look_at_patterns();
  for (Path& path : paths_) {
    if (path.current == kNone && path.error == 0) say_waiting(path);
  }
  if (!paths_.empty()) name_ = paths_.front().spelling;
  // Set last, because look_at_patterns() above would otherwise announce every file it finds as
  // newly appeared.
  started_ = true;
}

void FollowSource::fail(std::size_t path, int error) {
  paths_[path].error = error;
  // The first failure is the one kept here; later ones are noted in their own paths only.
  if (failed_ == kNone) failed_ = path;
}

FollowSource::~FollowSource() {
  for (Stream& stream : streams_) close_stream(stream);
  if (inotify_ >= 0) close(inotify_);
}

bool FollowSource::is_standard_output() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const Stream& s) {
    return s.fd >= 0 && is_standard_output_file(s.fd);
  });
}

void FollowSource::say(const std::string& path, const char* what) {
  if (!settings_.report) return;
  const Clock::time_point now = Clock::now();
  // Messages left out are counted and told with the first message after the second is over: of 8
  // in one second, 5 are logged, and the next one later is preceded by a line saying 3 were left
  // out.
  if (now - said_since_ >= std::chrono::seconds(1)) {
    if (unsaid_ > 0) {
      log_info(std::to_string(unsaid_) +
               " more messages about followed files left out");
    }
    said_since_ = now;
    said_ = unsaid_ = 0;
  }
  if (said_ >= kMessagesPerSecond) {
    ++unsaid_;
    return;
  }
  ++said_;
  log_info(path + ": " + what);
}

void FollowSource::say_waiting(Path& path) {
  if (path.waiting_said || !settings_.report) return;
  path.waiting_said = true;
  log_info("waiting for " + path.spelling);
}

std::vector<FollowedFile> FollowSource::positions() {
  std::vector<FollowedFile> out;
  out.reserve(paths_.size());
  for (Path& path : paths_) {
    FollowedFile& at = out.emplace_back();
    at.path = path.absolute;
    // With nothing open, the entry carries its path alone and `open` stays false.
    if (path.current == kNone) continue;
    Stream& stream = streams_[path.current];
    // Only bytes before the resume offset are hashed: 300 for an offset of 300, 1024 for one of
    // 5000. Past 1024 the size no longer changes, so a hash once made is used again.
    const std::uint64_t size = std::min(stream.line_start, kFingerprintBytes);
    std::uint64_t hash = 0;
    if (stream.fingerprint_size != size &&
        fingerprint_of(stream.fd, size, hash)) {
      // Size and hash change together. When the bytes cannot be read, the earlier pair stays, and
      // the two still match.
      stream.fingerprint_size = size;
      stream.fingerprint = hash;
    }
    at.open = true;
    at.identity = {stream.device, stream.inode, stream.fingerprint_size,
                   stream.fingerprint};
    // The start of the unfinished line, not read_offset: bytes still pending, or a line given only
    // in part, are read again after a resume and not lost.
    at.offset = stream.line_start;
  }
  return out;
}

std::string FollowSource::files_json() const {
  nlohmann::json files = nlohmann::json::array();
  // The lock keeps the deque from growing during the walk. The counts are atomics that the reading
  // thread may still raise, so bytes and lines can be from slightly different moments.
  const std::lock_guard<std::mutex> lock(paths_mutex_);
  for (const Path& path : paths_) {
    files.push_back({{"path", path.spelling},
                     {"bytes", path.bytes.load(std::memory_order_relaxed)},
                     {"lines", path.lines.load(std::memory_order_relaxed)}});
  }
  // A file name need not be valid UTF-8, on which dump() would throw by default; bad bytes are
  // replaced instead.
  return files.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> FollowSource::files_summary() const {
  std::vector<std::string> out;
  const std::lock_guard<std::mutex> lock(paths_mutex_);
  for (const Path& path : paths_) {
    out.push_back(path.spelling + ": " + std::to_string(path.bytes.load()) +
                  " bytes, " + std::to_string(path.lines.load()) +
                  " lines read");
  }
  return out;
}

}  // namespace metrics_tee
