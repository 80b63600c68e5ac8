#include "program/output_paths.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "program/option_values.h"

namespace metrics_tee {

namespace {

// The folder `path` is in: "." for a bare name.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Paths that write_output() takes as a descriptor the tool was started
// with, written through it: nothing to look at here.
bool names_a_descriptor(const std::string& path) {
  return path.rfind("/dev/fd/", 0) == 0 ||
         path.rfind("/proc/self/fd/", 0) == 0 || path == "/dev/stdout" ||
         path == "/dev/stderr" || path == "/dev/stdin";
}

// Whether `file` is what standard output or standard error writes to,
// which write_output() writes through the descriptor.
bool is_standard_stream(const struct stat& file) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream {};
    if (::fstat(fd, &stream) == 0 && stream.st_dev == file.st_dev &&
        stream.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

// What is wrong with `folder`, where `named` is to be created or replaced,
// if anything.
std::optional<std::string> folder_error(const std::string& named,
                                        const std::string& folder) {
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return named + ": the folder '" + shown(folder) +
           "' is not writable (make it writable, or name another)";
  }
  return std::nullopt;
}

// `path` with its folder's links, "." and ".." resolved: one spelling of a
// file that may not exist yet; `path` itself when its folder cannot be.
std::string resolved(const std::string& path) {
  char* const folder = ::realpath(folder_of(path).c_str(), nullptr);
  if (folder == nullptr) return path;
  std::string text = folder;
  std::free(folder);
  const std::size_t slash = path.find_last_of('/');
  return text + "/" +
         (slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<std::string> output_path_error(
    const char* option, const std::string& path,
    const std::vector<std::string>& inputs) {
  const std::string named = std::string(option) + " '" + shown(path) + "'";
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0) {
    for (const std::string& input : inputs) {
      struct stat read {};
      const int found = input == "-" ? ::fstat(STDIN_FILENO, &read)
                                     : ::stat(input.c_str(), &read);
      if (found == 0 && S_ISREG(read.st_mode) && read.st_dev == target.st_dev &&
          read.st_ino == target.st_ino) {
        return named + " is the input '" +
               shown(input == "-" ? "standard input" : input) +
               "': it would be overwritten (write to another file)";
      }
    }
    if (S_ISDIR(target.st_mode)) {
      return named + " is a folder (name a file in it)";
    }
    if (S_ISSOCK(target.st_mode)) {
      return named + " is a socket, which cannot be written as a file";
    }
    struct statfs system {};
    constexpr long kProcMagic = 0x9fa0;
    constexpr long kSysfsMagic = 0x62656572;
    if (S_ISREG(target.st_mode) && ::statfs(path.c_str(), &system) == 0 &&
        (static_cast<long>(system.f_type) == kProcMagic ||
         static_cast<long>(system.f_type) == kSysfsMagic)) {
      return named + " is a file of the kernel, which cannot be replaced";
    }
    if (!S_ISREG(target.st_mode) || names_a_descriptor(path) ||
        is_standard_stream(target)) {
      return std::nullopt;  // written in place, or through the descriptor
    }
    // Replaced by a file renamed over it, or over what its links lead to.
    char* const real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;  // the write will say why
    const std::string folder = folder_of(real);
    std::free(real);
    return folder_error(named, folder);
  }
  const int error = errno;
  struct stat link {};
  if (names_a_descriptor(path) || ::lstat(path.c_str(), &link) == 0) {
    return std::nullopt;  // a descriptor, or a link to what is created
  }
  const std::string folder = folder_of(path);
  struct stat place {};
  if (error == ENOTDIR ||
      (::stat(folder.c_str(), &place) == 0 && !S_ISDIR(place.st_mode))) {
    return named + ": '" + shown(folder) + "' is not a folder";
  }
  if (error == ENOENT && ::stat(folder.c_str(), &place) != 0) {
    return named + ": the folder '" + shown(folder) +
           "' does not exist (create it)";
  }
  return folder_error(named, folder);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return resolved(a) == resolved(b);
}

}  // namespace metrics_tee
