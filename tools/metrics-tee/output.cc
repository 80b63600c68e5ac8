#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.h"

namespace metrics_tee {

int write_all(int fd, std::string_view data, bool interruptible) {
  while (!data.empty()) {
    const ssize_t written = write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR && !(interruptible && caught_signal() != 0)) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

namespace {

// Writes into a file that is not a regular one (a device, a FIFO) in place,
// as a shell redirection would: renaming over it would replace the device
// node itself.
int write_in_place(const std::string& path, std::string_view contents) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  int error = write_all(fd, contents, /*interruptible=*/false);
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

int replace_regular_file(const std::string& path, std::string_view contents) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  // A dot file in the same folder, so that the rename stays within one file
  // system and collectors that read "*.prom" ignore it meanwhile.
  std::string temporary =
      path.substr(0, base) + "." + path.substr(base) + ".XXXXXX";

  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;

  const mode_t mask = umask(0);
  umask(mask);
  int error = 0;
  if (fchmod(fd, 0666 & ~mask) != 0) error = errno;
  if (error == 0) error = write_all(fd, contents, /*interruptible=*/false);
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) unlink(temporary.c_str());
  return error;
}

}  // namespace

int replace_file(const std::string& path, std::string_view contents) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0) {
    // Nothing there yet (or a dangling link, which the new file replaces).
    return replace_regular_file(path, contents);
  }
  if (!S_ISREG(target.st_mode)) return write_in_place(path, contents);

  struct stat link;
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // A link to a regular file: replace the file it points to and keep the
    // link, rather than turn the link into a file of its own.
    if (char* resolved = realpath(path.c_str(), nullptr)) {
      const std::string real(resolved);
      free(resolved);
      return replace_regular_file(real, contents);
    }
    return errno;
  }
  return replace_regular_file(path, contents);
}

}  // namespace metrics_tee
