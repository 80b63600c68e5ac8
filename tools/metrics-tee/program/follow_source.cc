#include "follow_source.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "hashing.h"
#include "output.h"
#include "signals.h"

namespace metrics_tee {

namespace {

// What one read(2) of a file takes in at most, and how much of a file is
// held unread by the caller before it is read again.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kHeldAtMost = 4 * kBlock;

// The first bytes of a file that its identity hashes.
constexpr std::uint64_t kFingerprintBytes = 1024;

// The last bytes read of a file, looked at again before more is read: a file
// truncated and written again past the offset read has other bytes there.
constexpr std::size_t kTailBytes = 64;

// How often a wait looks at a share of the paths, at old generations and at
// patterns; how often a busy file (one written again within kBusyWithin)
// is read, its events left untold.
constexpr std::chrono::milliseconds kTick{100};
constexpr std::chrono::milliseconds kGather{10};
constexpr std::chrono::milliseconds kBusyWithin{50};

// Messages about following: at most this many a second.
constexpr int kMessagesPerSecond = 5;

// What wakes a wait: a file written, renamed, deleted or its metadata
// changed; in a folder, a file created, moved in or out, or deleted.
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

constexpr std::size_t kNone = SIZE_MAX;

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// hash_bytes() of the first `size` bytes of `fd`, or nothing when it has
// fewer.
bool fingerprint_of(int fd, std::uint64_t size, std::uint64_t& hash) {
  char bytes[kFingerprintBytes];
  std::uint64_t got = 0;
  while (got < size) {
    const ssize_t n =
        pread(fd, bytes + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::uint64_t>(n);
  }
  hash = hash_bytes(std::string_view(bytes, size));
  return true;
}

// As many descriptors as the hard limit allows: each file followed holds
// one.
void allow_many_descriptors() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

bool is_follow_pattern(const std::string& argument) {
  return argument.find_first_of("*?[") != std::string::npos;
}

std::string absolute_path(const std::string& path) {
  std::string whole;
  if (path.empty() || path[0] != '/') {
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr) whole = here;
  }
  whole += '/';
  whole += path;
  std::string out;
  for (std::size_t at = 0; at < whole.size();) {
    std::size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    const std::string_view part(whole.data() + at, end - at);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    at = end + 1;
  }
  if (out.empty()) return "/";
  // The folder as the system resolves it, where it exists: "..", and a
  // symlink on the way, name it one way only.
  const std::size_t slash = out.rfind('/');
  const std::string folder = slash == 0 ? "/" : out.substr(0, slash);
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) return out;
  const std::string base = out.substr(slash + 1);
  return std::string(resolved) + (resolved[1] == '\0' ? "" : "/") + base;
}

std::optional<std::string> same_file_named_twice(
    const std::vector<std::string>& arguments) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, const std::string*> seen;
  for (const std::string& argument : arguments) {
    struct stat status;
    if (is_follow_pattern(argument) || stat(argument.c_str(), &status) != 0) {
      continue;
    }
    const auto [at, added] =
        seen.emplace(std::make_pair(status.st_dev, status.st_ino), &argument);
    if (!added) {
      // Its lines would be counted twice.
      return "--follow: '" + *at->second + "' and '" + argument +
             "' name the same file";
    }
  }
  return std::nullopt;
}

// One open file: a path's current one, or one rotated away and still read.
// The bytes read and not handed out yet are `pending`; once the file's
// content has ended for good, `pending` is its last part, with a '\n' added
// when its last line had none.
struct FollowSource::Stream {
  std::size_t path = kNone;  // kNone: a free slot
  int fd = -1;
  int watch = -1;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t read_offset = 0;  // bytes read from fd
  std::uint64_t handed = 0;       // bytes of the file handed out
  std::uint64_t line_start = 0;   // where the line being handed out begins
  std::string pending;
  std::string tail;      // the last bytes read, up to kTailBytes
  bool ended = false;    // pending is the file's last part
  bool restart = false;  // truncated: read from the start once handed
  bool old = false;      // rotated away
  bool newline_added = false;
  bool dirty = false;             // in dirty_
  bool ready = false;             // in ready_
  bool busy = false;              // in busy_: its writes are not told by events
  std::uint64_t busy_offset = 0;  // read_offset at the last look
  Clock::time_point modified_at;  // told by its last event
  Clock::time_point grew_at;
  Clock::time_point read_at;
  std::uint64_t fingerprint_size = 0;  // of the hash below, once made
  std::uint64_t fingerprint = 0;
};

// A path followed: named, or matched by a pattern.
struct FollowSource::Path {
  std::string spelling;  // as named or matched
  std::string absolute;
  std::size_t current = kNone;  // its stream; kNone: nothing open yet
  int error = 0;                // an errno that ends the follow
  bool waiting_said = false;
  std::atomic<std::uint64_t> bytes{0};  // handed out, of every generation
  std::atomic<std::uint64_t> lines{0};
};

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
      if (!is_follow_pattern(folder)) watch_folder(folder);
    } else {
      add_path(argument, &resume_);
    }
  }
  look_at_patterns();
  for (Path& path : paths_) {
    if (path.current == kNone && path.error == 0) say_waiting(path);
  }
  if (!paths_.empty()) name_ = paths_.front().spelling;
  started_ = true;
}

void FollowSource::fail(std::size_t path, int error) {
  paths_[path].error = error;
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
  if (now - said_since_ >= std::chrono::seconds(1)) {
    if (unsaid_ > 0) {
      std::fprintf(stderr,
                   "metrics-tee: %d more messages about followed "
                   "files left out\n",
                   unsaid_);
    }
    said_since_ = now;
    said_ = unsaid_ = 0;
  }
  if (said_ >= kMessagesPerSecond) {
    ++unsaid_;
    return;
  }
  ++said_;
  std::fprintf(stderr, "metrics-tee: %s: %s\n", path.c_str(), what);
}

void FollowSource::say_waiting(Path& path) {
  if (path.waiting_said || !settings_.report) return;
  path.waiting_said = true;
  std::fprintf(stderr, "metrics-tee: waiting for %s\n", path.spelling.c_str());
}

void FollowSource::watch_folder(const std::string& folder) {
  const auto [at, added] = folders_.emplace(folder, -1);
  if (inotify_ < 0 || at->second >= 0) return;
  at->second = inotify_add_watch(inotify_, folder.c_str(), kFolderEvents);
  if (at->second >= 0) folder_watches_[at->second] = folder;
}

void FollowSource::rewatch_folders() {
  if (inotify_ < 0) return;
  for (auto& [folder, watch] : folders_) {
    if (watch < 0) watch_folder(folder);
  }
}

std::size_t FollowSource::add_path(const std::string& spelling,
                                   const Resume* resume) {
  std::string absolute = absolute_path(spelling);
  const auto known = path_index_.find(absolute);
  if (known != path_index_.end()) return known->second;
  const std::size_t index = paths_.size();
  {
    const std::lock_guard<std::mutex> lock(paths_mutex_);
    Path& path = paths_.emplace_back();
    path.spelling = spelling;
    path.absolute = std::move(absolute);
  }
  path_index_.emplace(paths_[index].absolute, index);
  watch_folder(folder_of(paths_[index].absolute));
  const FollowedFile* from = nullptr;
  if (resume != nullptr) {
    auto found = resume->find(paths_[index].absolute);
    if (found == resume->end()) found = resume->find(spelling);
    if (found != resume->end()) from = &found->second;
  }
  open_path(index, from);
  return index;
}

std::size_t FollowSource::new_stream(std::size_t path) {
  std::size_t index;
  if (!free_streams_.empty()) {
    index = free_streams_.back();
    free_streams_.pop_back();
    streams_[index] = Stream();
  } else {
    index = streams_.size();
    streams_.emplace_back();
  }
  streams_[index].path = path;
  return index;
}

void FollowSource::free_stream(std::size_t index) {
  Stream& stream = streams_[index];
  Path& path = paths_[stream.path];
  if (path.current == index) path.current = kNone;
  close_stream(stream);
  stream.path = kNone;
  stream.pending = std::string();
  old_.erase(std::remove(old_.begin(), old_.end(), index), old_.end());
  free_streams_.push_back(index);
}

bool FollowSource::open_path(std::size_t path_index,
                             const FollowedFile* resume) {
  const std::size_t index =
      open_stream(path_index, paths_[path_index].absolute, resume);
  if (index == kNone) return false;
  paths_[path_index].current = index;
  return true;
}

void FollowSource::adopt_moved(std::size_t path_index,
                               const std::string& moved_to) {
  struct stat status;
  if (stat(moved_to.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      seen_.count({status.st_dev, status.st_ino}) != 0) {
    return;
  }
  for (const Stream& stream : streams_) {
    if (stream.fd >= 0 && stream.device == status.st_dev &&
        stream.inode == status.st_ino) {
      return;  // read already
    }
  }
  // A file that was at the path and renamed away before it was opened: read
  // as a rotated-away one.
  const std::size_t index = open_stream(path_index, moved_to, nullptr);
  if (index == kNone) return;
  streams_[index].old = true;
  old_.push_back(index);
}

std::size_t FollowSource::open_stream(std::size_t path_index,
                                      const std::string& file_name,
                                      const FollowedFile* resume) {
  Path& path = paths_[path_index];
  // Without O_NOATIME, each read would write the inode's access time.
  int fd =
      open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
  if (fd < 0 && errno == EPERM) {
    fd = open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) {
    // Nothing there yet: waited for.
    if (errno != ENOENT && errno != ENOTDIR) fail(path_index, errno);
    return kNone;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    fail(path_index, errno);
    close(fd);
    return kNone;
  }
  if (!S_ISREG(status.st_mode)) {
    // Only a regular file has an end to wait at and a size to compare.
    fail(path_index, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    close(fd);
    return kNone;
  }
  const std::size_t index = new_stream(path_index);
  Stream& stream = streams_[index];
  stream.fd = fd;
  stream.device = status.st_dev;
  stream.inode = status.st_ino;
  stream.grew_at = now_;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::uint64_t from = 0;
  if (resume != nullptr && resume->open) {
    const FileIdentity& was = resume->identity;
    std::uint64_t hash = 0;
    if (was.device == stream.device && was.inode == stream.inode &&
        size >= resume->offset && was.fingerprint_size <= kFingerprintBytes &&
        fingerprint_of(fd, was.fingerprint_size, hash) &&
        hash == was.fingerprint) {
      from = resume->offset;
      stream.fingerprint_size = was.fingerprint_size;
      stream.fingerprint = was.fingerprint;
    } else {
      std::fprintf(stderr,
                   "metrics-tee: %s: not the file the state left off in "
                   "(rotated or truncated meanwhile): reading it from its "
                   "start\n",
                   path.spelling.c_str());
    }
  } else {
    // A file read before under another name goes on where it was left.
    const auto seen = seen_.find({stream.device, stream.inode});
    if (seen != seen_.end() && size >= seen->second) from = seen->second;
  }
  if (from != 0 && lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) from = 0;
  stream.read_offset = stream.handed = stream.line_start = from;
  if (inotify_ >= 0) {
    // The file itself, also once renamed out of its folder's sight.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    stream.watch = inotify_add_watch(inotify_, self.c_str(), kFileEvents);
    if (stream.watch >= 0) stream_watches_[stream.watch] = index;
  }
  seen_[{stream.device, stream.inode}] = from;
  make_dirty(index);
  return index;
}

void FollowSource::close_stream(Stream& stream) {
  if (stream.fd < 0) return;
  seen_[{stream.device, stream.inode}] = stream.handed;
  if (stream.watch >= 0) {
    stream_watches_.erase(stream.watch);
    inotify_rm_watch(inotify_, stream.watch);
  }
  close(stream.fd);
  stream.fd = -1;
  stream.watch = -1;
}

void FollowSource::make_dirty(std::size_t index) {
  Stream& stream = streams_[index];
  if (stream.dirty || stream.path == kNone) return;
  stream.dirty = true;
  dirty_.push_back(index);
}

void FollowSource::make_ready(std::size_t index) {
  Stream& stream = streams_[index];
  if (stream.ready || stream.path == kNone) return;
  stream.ready = true;
  ready_.push_back(index);
}

void FollowSource::look(std::size_t path_index) {
  Path& path = paths_[path_index];
  if (path.error != 0) return;
  if (path.current == kNone) {
    if (open_path(path_index, nullptr)) {
      say(path.spelling, "appeared: following it from its start");
    }
    return;
  }
  const Stream& stream = streams_[path.current];
  struct stat status;
  if (stat(path.absolute.c_str(), &status) != 0) {
    // Nothing at the path: the file open is read on.
    make_dirty(path.current);
    return;
  }
  if (status.st_dev != stream.device || status.st_ino != stream.inode) {
    rotate(path_index);
  } else if (static_cast<std::uint64_t>(status.st_size) != stream.read_offset ||
             stream.pending.size() >= kHeldAtMost) {
    make_dirty(path.current);
  }
}

void FollowSource::rotate(std::size_t path_index) {
  const std::size_t was = paths_[path_index].current;
  {
    Stream& old = streams_[was];
    old.old = true;
    old.grew_at = now_;
    old_.push_back(was);
  }
  paths_[path_index].current = kNone;
  // What the old file got meanwhile is read first.
  refill(was);
  if (settings_.rotate_grace.count() == 0) end_stream(was);
  if (open_path(path_index, nullptr)) {
    say(paths_[path_index].spelling,
        "rotated: following the new file from its start");
  }
}

bool FollowSource::patterns_watched() const {
  if (inotify_ < 0) return false;
  for (const std::string& pattern : patterns_) {
    const auto folder = folders_.find(folder_of(absolute_path(pattern)));
    if (folder == folders_.end() || folder->second < 0) return false;
  }
  return true;
}

void FollowSource::look_at_patterns() {
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    glob_t found;
    std::memset(&found, 0, sizeof found);
    const int result = glob(patterns_[i].c_str(), GLOB_NOSORT, nullptr, &found);
    std::size_t matches = 0;
    for (std::size_t m = 0; result == 0 && m < found.gl_pathc; ++m) {
      const std::string match = found.gl_pathv[m];
      ++matches;
      if (path_index_.count(absolute_path(match)) != 0) continue;
      struct stat status;
      if (stat(match.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        --matches;
        continue;
      }
      if (access(match.c_str(), R_OK) != 0) {
        // One unreadable match does not end the follow of the others.
        if (unreadable_.insert(match).second) {
          std::fprintf(stderr, "metrics-tee: %s: %s: left out\n", match.c_str(),
                       std::strerror(errno));
        }
        continue;
      }
      // The file open under another name already, as a rotated-away one
      // is: not taken for a new one.
      bool open_already = false;
      for (const Stream& stream : streams_) {
        if (stream.fd >= 0 && stream.device == status.st_dev &&
            stream.inode == status.st_ino) {
          open_already = true;
          break;
        }
      }
      if (open_already) continue;
      const std::size_t added = add_path(match, &resume_);
      if (started_) {
        say(paths_[added].spelling, "appeared: following it from its start");
      }
    }
    globfree(&found);
    if (matches == 0 && !pattern_waiting_[i]) {
      pattern_waiting_[i] = true;
      if (settings_.report) {
        std::fprintf(stderr, "metrics-tee: waiting for %s\n",
                     patterns_[i].c_str());
      }
    } else if (matches != 0) {
      pattern_waiting_[i] = false;
    }
  }
}

bool FollowSource::truncated_in_place(Stream& stream, std::uint64_t size) {
  if (size < stream.read_offset) return true;
  if (size == stream.read_offset || stream.tail.empty()) return false;
  char bytes[kTailBytes];
  const std::size_t want = stream.tail.size();
  const ssize_t got = pread(stream.fd, bytes, want,
                            static_cast<off_t>(stream.read_offset - want));
  return got == static_cast<ssize_t>(want) &&
         std::memcmp(bytes, stream.tail.data(), want) != 0;
}

void FollowSource::refill(std::size_t index) {
  Stream& stream = streams_[index];
  if (stream.fd < 0 || stream.ended || stream.pending.size() >= kHeldAtMost) {
    return;
  }
  Path& path = paths_[stream.path];
  struct stat status;
  if (fstat(stream.fd, &status) != 0) {
    fail(stream.path, errno);
    return;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (truncated_in_place(stream, size)) {
    // What was not read before is gone; the rest is read from the start.
    say(path.spelling, "truncated: reading it again from its start");
    stream.restart = true;
    end_stream(index);
    return;
  }
  if (size == stream.read_offset) return;
  const Clock::time_point now = now_;
  char block[kBlock];
  while (stream.pending.size() < kHeldAtMost) {
    const ssize_t got = ::read(stream.fd, block, sizeof block);
    if (got > 0) {
      const auto n = static_cast<std::size_t>(got);
      stream.pending.append(block, n);
      stream.read_offset += n;
      stream.grew_at = now;
      const std::size_t keep = std::min(n, kTailBytes);
      stream.tail.append(stream.pending, stream.pending.size() - keep, keep);
      if (stream.tail.size() > kTailBytes) {
        stream.tail.erase(0, stream.tail.size() - kTailBytes);
      }
      if (n < kBlock) break;  // at the end for now
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    fail(stream.path, errno);
    break;
  }
  stream.read_at = now;
  if (takeable(stream)) make_ready(index);
}

void FollowSource::end_stream(std::size_t index) {
  Stream& stream = streams_[index];
  if (stream.ended) return;
  // A last line without its end, held or handed out in part already, ends
  // with the file.
  if (stream.pending.empty() ? stream.line_start != stream.handed
                             : stream.pending.back() != '\n') {
    stream.pending.push_back('\n');
    stream.newline_added = true;
  }
  stream.ended = true;
  if (stream.pending.empty()) {
    if (stream.restart) {
      restart_stream(stream);
      make_dirty(index);
    } else {
      free_stream(index);
    }
    return;
  }
  make_ready(index);
}

void FollowSource::restart_stream(Stream& stream) {
  stream.pending.clear();
  stream.tail.clear();
  stream.ended = stream.restart = stream.newline_added = false;
  stream.read_offset = stream.handed = stream.line_start = 0;
  stream.fingerprint_size = stream.fingerprint = 0;
  lseek(stream.fd, 0, SEEK_SET);
}

void FollowSource::end_old_streams(Clock::time_point now) {
  const std::vector<std::size_t> old = old_;
  for (const std::size_t index : old) {
    if (streams_[index].ended) continue;
    refill(index);
    Stream& stream = streams_[index];
    if (!stream.ended && stream.pending.size() < kHeldAtMost &&
        now - stream.grew_at >= settings_.rotate_grace) {
      end_stream(index);
    }
  }
}

bool FollowSource::takeable(const Stream& stream) const {
  if (stream.pending.empty()) return false;
  return stream.ended || stream.pending.size() >= kLongLine ||
         std::memchr(stream.pending.data(), '\n', stream.pending.size()) !=
             nullptr;
}

std::size_t FollowSource::take(Stream& stream, char* data, std::size_t size) {
  if (stream.pending.empty() || size == 0) return 0;
  const std::size_t window = std::min(size, stream.pending.size());
  const std::size_t newline = stream.pending.rfind('\n', window - 1);
  std::size_t n = 0;
  if (newline != std::string::npos) {
    n = newline + 1;
  } else if (stream.ended ||
             stream.pending.size() >= std::min(size, kLongLine)) {
    n = window;  // a piece of a long line
  } else {
    return 0;
  }
  std::memcpy(data, stream.pending.data(), n);
  const bool last = n == stream.pending.size();
  const std::uint64_t added = last && stream.newline_added ? 1 : 0;
  stream.handed += n - added;
  if (data[n - 1] == '\n') stream.line_start = stream.handed;
  stream.pending.erase(0, n);
  Path& path = paths_[stream.path];
  path.bytes.fetch_add(n - added, std::memory_order_relaxed);
  path.lines.fetch_add(
      static_cast<std::uint64_t>(std::count(data, data + n, '\n')),
      std::memory_order_relaxed);
  return n;
}

void FollowSource::drain_events() {
  alignas(inotify_event) char events[8192];
  for (;;) {
    const ssize_t got = ::read(inotify_, events, sizeof events);
    if (got <= 0) {
      moves_.clear();  // moved out of sight
      return;
    }
    // Room for another event of the longest name: nothing more was queued.
    const bool all =
        static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <=
        sizeof events;
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, events + at, sizeof event);
      const char* name = events + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      const auto stream = stream_watches_.find(event.wd);
      if (stream != stream_watches_.end()) {
        const std::size_t index = stream->second;
        if ((event.mask & IN_IGNORED) != 0) {
          stream_watches_.erase(stream);
          streams_[index].watch = -1;
          continue;
        }
        make_dirty(index);
        if ((event.mask & IN_MODIFY) != 0) {
          // Written again soon after: a busy file.
          Stream& written = streams_[index];
          if (now_ - written.modified_at < kBusyWithin) quieten(index);
          written.modified_at = now_;
        }
        const Stream& s = streams_[index];
        if ((event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB)) != 0 &&
            !s.old && s.path != kNone) {
          look(s.path);
        }
        continue;
      }
      const auto folder = folder_watches_.find(event.wd);
      if (folder == folder_watches_.end()) continue;
      if ((event.mask & IN_IGNORED) != 0) {
        // A folder removed or moved away: watched again once it is back.
        folders_[folder->second] = -1;
        folder_watches_.erase(folder);
        continue;
      }
      if (event.len == 0) continue;
      const std::string full =
          (folder->second == "/" ? "" : folder->second) + "/" + name;
      const auto path = path_index_.find(full);
      if (path != path_index_.end()) {
        if ((event.mask & IN_MOVED_FROM) != 0) {
          moves_[event.cookie] = path->second;
        }
        look(path->second);
      }
      if ((event.mask & IN_MOVED_TO) != 0) {
        const auto move = moves_.find(event.cookie);
        if (move != moves_.end()) {
          adopt_moved(move->second, full);
          moves_.erase(move);
        }
      }
      if (!patterns_.empty() && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        next_pattern_look_ = std::min(next_pattern_look_, now_ + kTick);
      }
    }
    if (all) {
      moves_.clear();
      return;
    }
  }
}

void FollowSource::quieten(std::size_t index) {
  Stream& stream = streams_[index];
  if (stream.busy || stream.watch < 0) return;
  // A file being written: its writes are no longer told one by one (which
  // costs the writer each time), it is read every kGather instead until a
  // look finds it still.
  const std::string self = "/proc/self/fd/" + std::to_string(stream.fd);
  if (inotify_add_watch(inotify_, self.c_str(), kFileEvents & ~IN_MODIFY) !=
      stream.watch) {
    return;
  }
  stream.busy = true;
  stream.busy_offset = stream.read_offset;
  if (busy_.empty()) next_busy_look_ = now_ + kGather;
  busy_.push_back(index);
}

void FollowSource::look_at_busy() {
  std::vector<std::size_t> still;
  for (const std::size_t index : busy_) {
    Stream& stream = streams_[index];
    if (!stream.busy || stream.fd < 0) continue;
    refill(index);
    if (stream.read_offset != stream.busy_offset ||
        stream.pending.size() >= kHeldAtMost) {
      stream.busy_offset = stream.read_offset;
      still.push_back(index);
      continue;
    }
    // Still: each write is told again, and what came before that is read.
    stream.busy = false;
    const std::string self = "/proc/self/fd/" + std::to_string(stream.fd);
    inotify_add_watch(inotify_, self.c_str(), kFileEvents);
    make_dirty(index);
  }
  busy_ = std::move(still);
  next_busy_look_ = now_ + kGather;
}

Wake FollowSource::wait(int timeout_ms) {
  const Clock::time_point start = Clock::now();
  bool looked = false;
  // Events that came meanwhile make the descriptor readable at once.
  bool events_due = false;
  for (;;) {
    if (caught_signal() != 0) return Wake::terminate;
    const Clock::time_point now = now_ = Clock::now();
    if (inotify_ >= 0 && events_due) drain_events();
    events_due = false;
    if (now >= next_look_) {
      // The fallback for changes no event told of, a share of the paths at
      // a time (all of them when polling), and the old generations.
      const std::size_t count = paths_.size();
      std::size_t share = count;
      if (inotify_ >= 0) {
        share = std::max<std::size_t>(
            1, (count * kTick.count() + FollowSource::kLookCycleMs - 1) /
                   FollowSource::kLookCycleMs);
      }
      for (std::size_t i = 0; i < std::min(share, count); ++i) {
        look(look_cursor_++ % count);
      }
      end_old_streams(now);
      rewatch_folders();
      next_look_ =
          now +
          (inotify_ >= 0 ? kTick : std::chrono::milliseconds(kPollIntervalMs));
    }
    if (!busy_.empty() && now >= next_busy_look_) look_at_busy();
    if (!patterns_.empty() && now >= next_pattern_look_) {
      look_at_patterns();
      // Where inotify tells of files created in the patterns' folders, the
      // look at intervals is only the fallback.
      next_pattern_look_ =
          now + std::chrono::milliseconds(patterns_watched()
                                              ? FollowSource::kLookCycleMs
                                              : kPatternLookMs);
    }
    while (!dirty_.empty()) {
      const std::size_t index = dirty_.front();
      dirty_.pop_front();
      streams_[index].dirty = false;
      refill(index);
    }
    if (!ready_.empty() || failed_ != kNone) return Wake::readable;
    if (inotify_ < 0 && !looked) {
      // Polling: whatever came since the last look is seen at once.
      looked = true;
      for (std::size_t i = 0; i < paths_.size(); ++i) look(i);
      end_old_streams(now);
      continue;
    }
    auto slice =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_look_ - now)
            .count();
    if (!busy_.empty()) {
      slice = std::min<long long>(
          slice, std::chrono::duration_cast<std::chrono::milliseconds>(
                     next_busy_look_ - now)
                     .count());
    }
    if (timeout_ms >= 0) {
      const auto left =
          timeout_ms -
          std::chrono::duration_cast<std::chrono::milliseconds>(now - start)
              .count();
      if (left <= 0) return Wake::timeout;
      slice = std::min<long long>(slice, left);
    }
    const Wake wake = wait_readable(
        inotify_, static_cast<int>(std::max<long long>(slice, 1)));
    if (wake == Wake::snapshot || wake == Wake::terminate) return wake;
    if (wake == Wake::readable) {
      // Events that follow each other closely are taken together: at most
      // one wake a kGather.
      const Clock::time_point at = Clock::now();
      const Clock::time_point last = woken_at_;
      woken_at_ = at;
      if (at - last < kGather) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            last + kGather - at);
        const Wake again =
            wait_readable(-1, static_cast<int>(rest.count()) + 1);
        if (again == Wake::snapshot || again == Wake::terminate) return again;
        woken_at_ = Clock::now();
      }
      events_due = true;
    }
  }
}

ssize_t FollowSource::read(char* data, std::size_t size) {
  if (failed_ != kNone) {
    name_ = paths_[failed_].spelling;
    errno = paths_[failed_].error;
    return -1;
  }
  while (!ready_.empty()) {
    const std::size_t index = ready_.front();
    ready_.pop_front();
    Stream& stream = streams_[index];
    stream.ready = false;
    const std::size_t n = take(stream, data, size);
    if (n == 0) continue;
    name_ = paths_[stream.path].spelling;
    stream_ = index;
    if (stream.ended && stream.pending.empty()) {
      // Handed out whole: a truncated file starts again, an old one goes.
      if (stream.restart) {
        restart_stream(stream);
        make_dirty(index);
      } else {
        free_stream(index);
      }
    } else if (takeable(stream)) {
      ready_.push_back(index);  // after the others: no file holds them back
      stream.ready = true;
    } else if (!stream.ended) {
      make_dirty(index);  // more may be there than was held
    }
    return static_cast<ssize_t>(n);
  }
  errno = EAGAIN;
  return -1;
}

std::vector<FollowedFile> FollowSource::positions() {
  std::vector<FollowedFile> out;
  out.reserve(paths_.size());
  for (Path& path : paths_) {
    FollowedFile& at = out.emplace_back();
    at.path = path.absolute;
    if (path.current == kNone) continue;
    Stream& stream = streams_[path.current];
    const std::uint64_t size = std::min(stream.line_start, kFingerprintBytes);
    std::uint64_t hash = 0;
    if (stream.fingerprint_size != size &&
        fingerprint_of(stream.fd, size, hash)) {
      stream.fingerprint_size = size;
      stream.fingerprint = hash;
    }
    at.open = true;
    at.identity = {stream.device, stream.inode, stream.fingerprint_size,
                   stream.fingerprint};
    at.offset = stream.line_start;
  }
  return out;
}

std::string FollowSource::files_json() const {
  nlohmann::json files = nlohmann::json::array();
  const std::lock_guard<std::mutex> lock(paths_mutex_);
  for (const Path& path : paths_) {
    files.push_back({{"path", path.spelling},
                     {"bytes", path.bytes.load(std::memory_order_relaxed)},
                     {"lines", path.lines.load(std::memory_order_relaxed)}});
  }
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
