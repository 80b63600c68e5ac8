// Writing to file descriptors and replacing files atomically.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_OUTPUT_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_OUTPUT_H_

#include <string>
#include <string_view>

namespace metrics_tee {

// Writes all of `data` to `fd`, resuming after partial writes. Returns 0, or
// the errno of the failure. When `interruptible`, a termination signal that
// interrupts the write ends it with EINTR; otherwise the write goes on.
int write_all(int fd, std::string_view data, bool interruptible);

// Replaces the file at `path` with `contents`, so that a reader sees either
// the old file or the whole new one: the contents go to a temporary file in
// the same folder, which is then renamed over `path`. The new file's mode is
// 0666 less the umask. A symbolic link to a regular file stays a link and the
// file it points to is replaced. Returns 0, or the errno of the failure, in
// which case `path` is untouched and no temporary file is left.
//
// A `path` that exists and is not a regular file (/dev/null, /dev/stdout, a
// FIFO) is written to in place instead, as a shell redirection would.
int replace_file(const std::string& path, std::string_view contents);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_OUTPUT_H_
