#include "base/output.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/signals.h"

namespace metrics_tee {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor that `path` spells out (/dev/stdout, /dev/fd/1,
// /proc/self/fd/1), if any, whether or not it is open.
std::optional<int> spelled_descriptor(std::string_view path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (std::string_view folder :
       {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (path.substr(0, folder.size()) != folder) continue;
    const std::string_view digits = path.substr(folder.size());
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    int fd = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      fd = fd * 10 + (c - '0');
    }
    return fd;
  }
  return std::nullopt;
}

// The tool opens its files and pipes close-on-exec, so a descriptor without
// the flag is one it was started with, a reserved standard one, or a socket
// of the HTTP library's; the spelled path is taken to mean one of the first.
bool started_with(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) == 0;
}

bool open_for_writing(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

// The descriptor that `path` names, if it names one: spelled out, or by
// being the file that standard output or standard error writes to. A
// spelled descriptor that the process was not started with is -1.
std::optional<int> named_descriptor(const std::string& path) {
  if (const std::optional<int> fd = spelled_descriptor(path)) {
    return started_with(*fd) ? *fd : -1;
  }
  struct stat target;
  if (stat(path.c_str(), &target) != 0) return std::nullopt;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && same_file(stream, target) &&
        open_for_writing(fd)) {
      return fd;
    }
  }
  return std::nullopt;
}

// Writes into a file that is not a regular one (a device, a FIFO) in place,
// as a shell redirection would: renaming over it would replace the device
// node itself.
int write_in_place(const std::string& path, const Contents& contents,
                   const StallCheck& give_up) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  int error = 0;
  try {
    error = write_contents(fd, contents, give_up);
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Gives the temporary file the mode, and where the process may the owner and
// group, of the file it replaces, or 0666 less the umask for a file created.
// Returns 0, or the errno of the failure to set the mode.
int set_ownership_and_mode(int fd, const struct stat* replaced) {
  mode_t mode;
  if (replaced == nullptr) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  } else {
    // Only root may give a file away, and others may only pick one of their
    // own groups; where the change is refused the file is theirs. The owner
    // goes before the mode, since a change of owner clears set-id bits.
    const uid_t owner =
        geteuid() == 0 ? replaced->st_uid : static_cast<uid_t>(-1);
    [[maybe_unused]] const int refused = fchown(fd, owner, replaced->st_gid);
    mode = replaced->st_mode & 07777;
  }
  return fchmod(fd, mode) == 0 ? 0 : errno;
}

// The temporary files are named by mkostemp(): this prefix, then six of
// the letters and digits it picks from.
constexpr std::string_view kTemporaryPrefix = ".metrics-tee-";
constexpr std::size_t kTemporaryRandom = 6;

bool is_temporary_name(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryRandom ||
      name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix) {
    return false;
  }
  const auto letter_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
  };
  const std::string_view random = name.substr(kTemporaryPrefix.size());
  return std::all_of(random.begin(), random.end(), letter_or_digit);
}

// A temporary that another run is writing is younger than this: every write
// moves its time of modification on.
constexpr std::chrono::seconds kStaleAfter(60);

// Removes from `folder` ("" for the working folder) the temporary files that
// a run killed while it wrote left behind: regular files of this user, named
// as the tool names its temporaries, last written more than kStaleAfter
// ago. Links and other kinds of file are never followed nor removed. Only
// the first call for a folder looks; failures are ignored, since the file
// written is what matters.
void remove_stale_temporaries(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> looked_at;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!looked_at.insert(folder).second) return;
  }
  const int fd = open(folder.empty() ? "." : folder.c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* const entries = fdopendir(fd);
  if (entries == nullptr) {
    close(fd);
    return;
  }
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  const uid_t user = geteuid();
  while (const dirent* entry = readdir(entries)) {
    if (!is_temporary_name(entry->d_name)) continue;
    struct stat file;
    if (fstatat(fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(file.st_mode) || file.st_uid != user) {
      continue;
    }
    const auto modified =
        seconds(file.st_mtim.tv_sec) + nanoseconds(file.st_mtim.tv_nsec);
    if (now - modified > kStaleAfter) unlinkat(fd, entry->d_name, 0);
  }
  closedir(entries);
}

// While alive, SIGXFSZ is blocked on the calling thread, and at the end one
// raised meanwhile is taken off: a write past the file size limit (ulimit
// -f) then fails with EFBIG and the temporary is removed, where the signal's
// default action would end the process and leave the temporary behind.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld() {
    sigemptyset(&signal_);
    sigaddset(&signal_, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &signal_, &previous_);
  }
  ~FileSizeSignalHeld() {
    const timespec at_once = {0, 0};
    while (sigtimedwait(&signal_, nullptr, &at_once) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  sigset_t signal_;
  sigset_t previous_;
};

// Makes the entries of `folder` ("" for the working folder) durable: a
// rename into it survives a crash of the system. Returns 0, or the errno of
// the failure.
int sync_folder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

int replace_regular_file(const std::string& path, const Contents& contents,
                         const struct stat* replaced, bool durable) {
  const std::string folder = folder_of(path);
  remove_stale_temporaries(folder);

  // A dot file in the same folder, so that the rename stays within one file
  // system and collectors that read "*.prom" ignore it meanwhile. Its name is
  // short and of fixed length: one derived from the target's would be too
  // long for a target whose name is near the file system's limit.
  std::string temporary = folder + std::string(kTemporaryPrefix) +
                          std::string(kTemporaryRandom, 'X');

  const FileSizeSignalHeld held;
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;

  int error = set_ownership_and_mode(fd, replaced);
  try {
    if (error == 0) error = write_contents(fd, contents);
  } catch (...) {
    // The contents could not be made (memory ran out): nothing is left.
    close(fd);
    unlink(temporary.c_str());
    throw;
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    unlink(temporary.c_str());
    return error;
  }
  return durable ? sync_folder(folder) : 0;
}

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// Follows the links that end at nothing from `path` to the path where the
// last one points, so that the file is created there.
int create_at_end_of_links(const std::string& path, const Contents& contents,
                           const StallCheck& give_up, bool durable) {
  std::string target = path;
  for (int links = 0;; ++links) {
    struct stat link;
    if (lstat(target.c_str(), &link) != 0) {
      if (errno != ENOENT) return errno;
      return replace_regular_file(target, contents, nullptr, durable);
    }
    if (!S_ISLNK(link.st_mode)) {
      // Something appeared there since stat() found nothing.
      return replace_file(target, contents, give_up, durable);
    }
    if (links == kMaxLinks) return ELOOP;
    char to[PATH_MAX];
    const ssize_t size = readlink(target.c_str(), to, sizeof to);
    if (size < 0) return errno;
    if (static_cast<std::size_t>(size) == sizeof to) return ENAMETOOLONG;
    const std::string_view next(to, static_cast<std::size_t>(size));
    target = next.substr(0, 1) == "/" ? std::string(next)
                                      : folder_of(target) + std::string(next);
  }
}

}  // namespace

int reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Lower ones are open by now, so open() gives `fd` itself.
    const int null = open("/dev/null", O_PATH);
    if (null < 0) return errno;
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  return 0;
}

void report_error(const std::string& what, int error) {
  log_parts(LogLevel::error, {what, ": ", strerror(error)});
}

int write_all(int fd, std::string_view data, bool interruptible) {
  while (!data.empty()) {
    const ssize_t written = write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Non-blocking, as a parent may have left it: wait for room.
        if (!wait_writable(fd, interruptible)) return EINTR;
        continue;
      }
      if (errno == EINTR && !(interruptible && caught_signal() != 0)) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

bool is_standard_output_file(int fd) {
  struct stat output;
  struct stat input;
  return fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode) &&
         fstat(fd, &input) == 0 && same_file(input, output);
}

namespace {

// Writes `data` as room comes, asking `give_up` between waits for it.
int write_as_room_comes(int fd, std::string_view data,
                        const StallCheck& give_up) {
  using Clock = std::chrono::steady_clock;
  constexpr int kWaitMs = 100;
  Clock::time_point progress = Clock::now();
  while (!data.empty()) {
    pollfd room = {fd, POLLOUT, 0};
    const int ready = poll(&room, 1, kWaitMs);
    if (ready < 0 && errno != EINTR) return errno;
    if (ready <= 0) {
      if (give_up(Clock::now() - progress)) return ETIMEDOUT;
      continue;
    }
    // No more than a pipe takes at once when it shows room, so that the
    // write cannot block for long.
    const ssize_t written =
        write(fd, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
    progress = Clock::now();
  }
  return 0;
}

}  // namespace

int write_contents(int fd, const Contents& contents,
                   const StallCheck& give_up) {
  struct stat target;
  const bool bounded =
      give_up && !(fstat(fd, &target) == 0 && S_ISREG(target.st_mode));
  int error = 0;
  contents([&](std::string_view piece) {
    error = bounded ? write_as_room_comes(fd, piece, give_up)
                    : write_all(fd, piece, /*interruptible=*/false);
    return error == 0;
  });
  return error;
}

int write_output(const std::string& path, const Contents& contents,
                 const StallCheck& give_up) {
  if (const std::optional<int> fd = named_descriptor(path)) {
    if (*fd < 0) return EBADF;
    return write_contents(*fd, contents, give_up);
  }
  // Durable, as the temporary is synced before its rename anyway: a crash
  // of the system then leaves the new snapshot at `path`, or the old one.
  return replace_file(path, contents, give_up, /*durable=*/true);
}

bool names_standard_output(const std::string& path) {
  return named_descriptor(path) == STDOUT_FILENO;
}

int replace_file(const std::string& path, const Contents& contents,
                 const StallCheck& give_up, bool durable) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0) {
    // Nothing there yet, or a link to nothing, which creates its target.
    if (errno != ENOENT) return errno;
    return create_at_end_of_links(path, contents, give_up, durable);
  }
  if (!S_ISREG(target.st_mode)) {
    return write_in_place(path, contents, give_up);
  }

  struct stat link;
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // A link to a regular file: replace the file it points to and keep the
    // link, rather than turn the link into a file of its own.
    if (char* resolved = realpath(path.c_str(), nullptr)) {
      const std::string real(resolved);
      free(resolved);
      return replace_regular_file(real, contents, &target, durable);
    }
    return errno;
  }
  return replace_regular_file(path, contents, &target, durable);
}

}  // namespace metrics_tee
