// A shim loaded with LD_PRELOAD into a program under test: it records, in
// the order the program makes them, its write(2) calls to regular files,
// fsync(2) and fdatasync(2) of files and folders, and rename(2), so that a
// test can check that a file replaced is synced before it is renamed into
// place and its folder synced after. Each call is passed on unchanged.
//
// The record goes to the file named by DURABILITY_RECORD, one call a line,
// paths absolute, as the descriptor's /proc/self/fd link reads:
//   write PATH
//   fsync file PATH        (or: fsync folder PATH)
//   rename FROM TO
// Successive writes to one file make one line. Without DURABILITY_RECORD
// nothing is recorded.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using WriteCall = ssize_t (*)(int, const void*, size_t);
using SyncCall = int (*)(int);
using RenameCall = int (*)(const char*, const char*);

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int record_fd = -2;              // -2 until opened, -1 when not recording
std::string last;                // the line recorded last
thread_local bool busy = false;  // inside the shim on this thread

int record() {
  if (record_fd == -2) {
    const char* const path = getenv("DURABILITY_RECORD");
    record_fd =
        path == nullptr
            ? -1
            : open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  return record_fd;
}

// The absolute path that `fd` is open on, or "?".
std::string path_of(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t size = readlink(link, target, sizeof target);
  return size < 0 ? "?" : std::string(target, static_cast<size_t>(size));
}

std::string absolute(const char* path) {
  if (path[0] == '/') return path;
  char folder[PATH_MAX];
  if (getcwd(folder, sizeof folder) == nullptr) return path;
  return std::string(folder) + "/" + path;
}

void put(const std::string& line) {
  pthread_mutex_lock(&lock);
  const int fd = record();
  if (fd >= 0 && !(line == last && line.compare(0, 6, "write ") == 0)) {
    last = line;
    const std::string text = line + "\n";
    static const WriteCall real_write = next<WriteCall>("write");
    static_cast<void>(real_write(fd, text.data(), text.size()));
  }
  pthread_mutex_unlock(&lock);
}

void put_sync(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return;
  const char* const kind = S_ISDIR(status.st_mode) ? "folder" : "file";
  put(std::string("fsync ") + kind + " " + path_of(fd));
}

// Marks the calls the shim makes itself, which are not recorded.
class Busy {
 public:
  Busy() : was_(busy) { busy = true; }
  ~Busy() { busy = was_; }
  bool outermost() const { return !was_; }

 private:
  bool was_;
};

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  static const WriteCall real = next<WriteCall>("write");
  const ssize_t written = real(fd, data, size);
  const Busy inside;
  struct stat status;
  if (inside.outermost() && written > 0 && fd != record_fd &&
      fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    put("write " + path_of(fd));
  }
  return written;
}

int fsync(int fd) {
  static const SyncCall real = next<SyncCall>("fsync");
  const int result = real(fd);
  const Busy inside;
  if (inside.outermost() && result == 0) put_sync(fd);
  return result;
}

int fdatasync(int fd) {
  static const SyncCall real = next<SyncCall>("fdatasync");
  const int result = real(fd);
  const Busy inside;
  if (inside.outermost() && result == 0) put_sync(fd);
  return result;
}

int rename(const char* from, const char* to) {
  static const RenameCall real = next<RenameCall>("rename");
  const int result = real(from, to);
  const Busy inside;
  if (inside.outermost() && result == 0) {
    put("rename " + absolute(from) + " " + absolute(to));
  }
  return result;
}

}  // extern "C"
