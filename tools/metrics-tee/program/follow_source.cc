#include "follow_source.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "hashing.h"
#include "output.h"

namespace metrics_tee {

namespace {

// What one read() of a file takes in, and the length past which a line
// without its end is handed out in pieces.
constexpr std::size_t kBlock = 64 * 1024;

// The first bytes of a file that its identity hashes.
constexpr std::uint64_t kFingerprintBytes = 1024;

// What wakes a wait: a file written, renamed, deleted or its metadata
// changed; in a folder, a file created, moved in or out, or deleted.
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO |
                                        IN_MOVED_FROM | IN_DELETE | IN_MODIFY |
                                        IN_ATTRIB | IN_CLOSE_WRITE;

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

}  // namespace

// One path and the file read for it. The bytes read and not handed out yet
// are `pending`; once the file's content has ended for good (rotated away,
// or truncated), `pending` is its last part, with a '\n' added when its last
// line had none, and the next file (or the same one from its start) comes
// once it is handed out.
struct FollowSource::File {
  std::string path;
  int fd = -1;
  int watch = -1;
  int error = 0;  // an errno that ends the follow
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t read_offset = 0;  // bytes read from fd
  std::uint64_t handed = 0;       // bytes of the file handed out
  std::string pending;
  bool rotated = false;    // the path names another file now
  bool truncated = false;  // shorter than read_offset
  bool ended = false;      // pending is the file's last part
  bool newline_added = false;
  std::uint64_t fingerprint_size = 0;  // of the hash below, once made
  std::uint64_t fingerprint = 0;
};

FollowSource::FollowSource(std::vector<std::string> paths, bool poll_only,
                           const Resume& resume) {
  if (!poll_only) inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  files_.resize(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    files_[i].path = std::move(paths[i]);
    const std::string folder = folder_of(files_[i].path);
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
      folders_.push_back(folder);
    }
  }
  folder_watches_.assign(folders_.size(), -1);
  watch_folders();
  for (File& file : files_) {
    const auto found = resume.find(file.path);
    open_file(file, found == resume.end() ? nullptr : &found->second);
  }
  if (!files_.empty()) name_ = files_.front().path;
}

FollowSource::~FollowSource() {
  for (File& file : files_) close_file(file);
  if (inotify_ >= 0) close(inotify_);
}

bool FollowSource::is_standard_output() const {
  return std::any_of(files_.begin(), files_.end(), [](const File& file) {
    return file.fd >= 0 && is_standard_output_file(file.fd);
  });
}

void FollowSource::watch_folders() {
  if (inotify_ < 0) return;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (folder_watches_[i] < 0) {
      folder_watches_[i] =
          inotify_add_watch(inotify_, folders_[i].c_str(), kFolderEvents);
    }
  }
}

void FollowSource::drain_events() {
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t got = ::read(inotify_, events, sizeof events);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, events + at, sizeof event);
      if ((event.mask & IN_IGNORED) != 0) {
        // A folder removed or moved away: watched again once it is back.
        std::replace(folder_watches_.begin(), folder_watches_.end(), event.wd,
                     -1);
      }
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

void FollowSource::open_file(File& file, const FollowedFile* resume) {
  const int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Nothing there yet: waited for.
    if (errno != ENOENT && errno != ENOTDIR) file.error = errno;
    return;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    file.error = errno;
    close(fd);
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    // Only a regular file has an end to wait at and a size to compare.
    file.error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return;
  }
  file.fd = fd;
  file.device = status.st_dev;
  file.inode = status.st_ino;
  if (resume != nullptr && resume->open) {
    const FileIdentity& was = resume->identity;
    std::uint64_t hash = 0;
    if (was.device == file.device && was.inode == file.inode &&
        static_cast<std::uint64_t>(status.st_size) >= resume->offset &&
        was.fingerprint_size <= kFingerprintBytes &&
        fingerprint_of(fd, was.fingerprint_size, hash) &&
        hash == was.fingerprint &&
        lseek(fd, static_cast<off_t>(resume->offset), SEEK_SET) >= 0) {
      file.read_offset = file.handed = resume->offset;
      file.fingerprint_size = was.fingerprint_size;
      file.fingerprint = was.fingerprint;
    } else {
      std::fprintf(stderr,
                   "metrics-tee: %s: not the file the state left off in "
                   "(rotated or truncated meanwhile): reading it from its "
                   "start\n",
                   file.path.c_str());
    }
  }
  if (inotify_ >= 0) {
    // The file itself, also once renamed out of its folder's sight.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    file.watch = inotify_add_watch(inotify_, self.c_str(), kFileEvents);
  }
}

void FollowSource::close_file(File& file) {
  if (file.fd < 0) return;
  if (file.watch >= 0) inotify_rm_watch(inotify_, file.watch);
  close(file.fd);
  file.fd = -1;
  file.watch = -1;
}

void FollowSource::refill(File& file) {
  if (file.error != 0) return;
  if (file.fd < 0) open_file(file, nullptr);
  if (file.fd < 0 || file.ended) return;
  char block[kBlock];
  while (file.pending.size() < kBlock) {
    const ssize_t got = ::read(file.fd, block, sizeof block);
    if (got > 0) {
      file.pending.append(block, static_cast<std::size_t>(got));
      file.read_offset += static_cast<std::uint64_t>(got);
      continue;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      file.error = errno;
      return;
    }
    // At the end: once the path names another file, what the old one got
    // meanwhile is read first, to its end.
    if (file.rotated || file.truncated) {
      end_of_generation(file);
      return;
    }
    check_rotation(file);
    if (!file.rotated && !file.truncated) return;
  }
}

void FollowSource::check_rotation(File& file) {
  struct stat status;
  if (fstat(file.fd, &status) == 0 &&
      static_cast<std::uint64_t>(status.st_size) < file.read_offset) {
    file.truncated = true;
    return;
  }
  // Nothing at the path: the file open is read on.
  if (stat(file.path.c_str(), &status) != 0) return;
  if (status.st_dev != file.device || status.st_ino != file.inode) {
    file.rotated = true;
  }
}

void FollowSource::end_of_generation(File& file) {
  if (!file.pending.empty() && file.pending.back() != '\n') {
    file.pending.push_back('\n');
    file.newline_added = true;
  }
  file.ended = true;
  if (file.pending.empty()) switch_file(file);
}

void FollowSource::switch_file(File& file) {
  const bool truncated = file.truncated;
  file.pending.clear();
  file.rotated = file.truncated = file.ended = file.newline_added = false;
  file.read_offset = file.handed = 0;
  file.fingerprint_size = file.fingerprint = 0;
  if (truncated && lseek(file.fd, 0, SEEK_SET) == 0) return;
  close_file(file);
  open_file(file, nullptr);
}

void FollowSource::refill_all() {
  for (File& file : files_) refill(file);
}

bool FollowSource::takeable(const File& file) const {
  return file.error != 0 || (file.ended && !file.pending.empty()) ||
         file.pending.size() >= kBlock ||
         file.pending.find('\n') != std::string::npos;
}

std::size_t FollowSource::take(File& file, char* data, std::size_t size) {
  if (file.pending.empty() || size == 0) return 0;
  const std::size_t window = std::min(size, file.pending.size());
  const std::size_t newline = file.pending.rfind('\n', window - 1);
  std::size_t n = 0;
  if (newline != std::string::npos) {
    n = newline + 1;
  } else if (file.pending.size() >= std::min(size, kBlock)) {
    n = window;  // a piece of a long line
  } else {
    return 0;
  }
  std::memcpy(data, file.pending.data(), n);
  const bool last = n == file.pending.size();
  file.handed += n - (last && file.newline_added ? 1 : 0);
  file.pending.erase(0, n);
  const std::size_t index = static_cast<std::size_t>(&file - files_.data());
  sticky_ = data[n - 1] == '\n' ? SIZE_MAX : index;
  if (last && file.ended) switch_file(file);
  return n;
}

Wake FollowSource::wait(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    refill_all();
    const bool ready =
        sticky_ != SIZE_MAX
            ? takeable(files_[sticky_])
            : std::any_of(files_.begin(), files_.end(),
                          [this](const File& file) { return takeable(file); });
    if (ready) return Wake::readable;
    int slice = inotify_ >= 0 ? kInotifyCheckMs : kPollIntervalMs;
    if (timeout_ms >= 0) {
      const auto left =
          timeout_ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                           Clock::now() - start)
                           .count();
      if (left <= 0) return Wake::timeout;
      slice = static_cast<int>(std::min<long long>(slice, left));
    }
    const Wake wake = wait_readable(inotify_, slice);
    if (wake == Wake::snapshot || wake == Wake::terminate) return wake;
    if (wake == Wake::readable) {
      drain_events();
    } else {
      watch_folders();
    }
  }
}

ssize_t FollowSource::read(char* data, std::size_t size) {
  const std::size_t count = files_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t index =
        sticky_ != SIZE_MAX ? sticky_ : (next_ + i) % count;
    File& file = files_[index];
    refill(file);
    if (file.error != 0) {
      name_ = file.path;
      errno = file.error;
      return -1;
    }
    const std::size_t n = take(file, data, size);
    if (n != 0) {
      name_ = file.path;
      next_ = (index + 1) % count;
      return static_cast<ssize_t>(n);
    }
    if (sticky_ != SIZE_MAX) break;
  }
  errno = EAGAIN;
  return -1;
}

std::vector<FollowedFile> FollowSource::positions() {
  std::vector<FollowedFile> out;
  out.reserve(files_.size());
  for (File& file : files_) {
    FollowedFile& at = out.emplace_back();
    at.path = file.path;
    if (file.fd < 0) continue;
    const std::uint64_t size = std::min(file.handed, kFingerprintBytes);
    std::uint64_t hash = 0;
    if (file.fingerprint_size != size && fingerprint_of(file.fd, size, hash)) {
      file.fingerprint_size = size;
      file.fingerprint = hash;
    }
    at.open = true;
    at.identity = {file.device, file.inode, file.fingerprint_size,
                   file.fingerprint};
    at.offset = file.handed;
  }
  return out;
}

}  // namespace metrics_tee
