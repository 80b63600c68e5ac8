// Writing to file descriptors and replacing files atomically.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_BASE_OUTPUT_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_BASE_OUTPUT_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/text_pieces.h"

namespace metrics_tee {

// Makes sure that descriptors 0, 1 and 2 are open, so that nothing the tool
// opens later (an input, the signal pipe, a temporary file) takes the place
// of a standard stream. Call it before anything else opens a descriptor. A
// closed one is given an O_PATH descriptor of /dev/null, which can be
// neither read nor written: using it fails with EBADF, as using the closed
// descriptor would. Returns 0, or the errno of the failure to open it.
int reserve_standard_descriptors();

// Logs, at the error level, what failed and why: "WHAT: REASON", the
// reason being strerror(error). Never throws.
void report_error(const std::string& what, int error);

// Writes all of `data` to `fd`, resuming after partial writes, and waiting
// while a non-blocking `fd` is full. Returns 0, or the errno of the failure.
// When `interruptible`, a termination signal that interrupts the write or the
// wait ends it with EINTR; otherwise the write goes on.
int write_all(int fd, std::string_view data, bool interruptible);

// True when `fd` reads the regular file that standard output writes to:
// copying it there would feed the copy back into its own input.
bool is_standard_output_file(int fd);

// Asked, while a write waits for room, with how long the destination has
// accepted nothing; returns true to give the write up.
using StallCheck = std::function<bool(std::chrono::steady_clock::duration)>;

// Writes the snapshot to `path`, the -o output. A path that names a
// descriptor the process was started with is written through that
// descriptor, where it stands, never truncated or replaced: /dev/stdout,
// /dev/stderr, /dev/stdin, /dev/fd/N, /proc/self/fd/N, and any path to the
// very file that standard output or standard error writes to. Any other path
// is replace_file(), durable. Returns 0, or the errno of the failure (EBADF for
// /dev/fd/N when N was not open at the start).
// With `give_up`, see write_contents().
int write_output(const std::string& path, const Contents& contents,
                 const StallCheck& give_up = {});

// The functions below that take Contents leave nothing behind (no
// temporary file) when making the contents throws.

// Writes `contents` to `fd` as write_all() does, not interruptible. Returns
// 0, or the errno of the first failure. Without `give_up`, a reader that
// takes nothing is waited for as long as it takes. With it, a descriptor
// that is not a regular file is written as room comes, at most a pipe's
// atomic size at a time, and `give_up` is asked between waits; when it
// returns true the write ends with ETIMEDOUT, part of the text written.
int write_contents(int fd, const Contents& contents,
                   const StallCheck& give_up = {});

// True when `path`, as write_output() reads it, is standard output.
bool names_standard_output(const std::string& path);

// Replaces the file at `path` with `contents`, so that a reader sees either
// the old file or the whole new one: the contents go to a temporary dot file
// in the same folder, which is then renamed over `path`. A file replaced
// keeps its mode and, where the process may set it, its owner and group; a
// file created gets 0666 less the umask. A symbolic link stays a link and the
// file it points to is replaced, or created if it does not exist yet. Returns
// 0, or the errno of the failure (ELOOP for a loop of links), in which case
// `path` is untouched and no temporary file is left. A write past the file
// size limit fails with EFBIG rather than raise SIGXFSZ on the calling
// thread.
//
// The first replace in a folder also removes the temporary files there that
// a run killed while it wrote (SIGKILL) left behind: regular files of the
// effective user, named exactly as the temporaries are (".metrics-tee-" and
// six letters or digits), last written over a minute ago, so that those of a
// run still writing stay. Nothing else is removed, and no link is followed.
//
// A `path` that exists and is not a regular file (/dev/null, a FIFO) is
// written to in place instead, as a shell redirection would.
//
// The temporary file is always synced (fsync) after its last write and
// before its rename, so that no crash leaves `path` naming a file whose
// data never reached the disk. When `durable`, the folder is synced too
// once the rename is done, so that after a crash of the system the path
// holds the new file (or, if the crash came before, the old one); a failure
// of that sync is returned as well.
int replace_file(const std::string& path, const Contents& contents,
                 const StallCheck& give_up = {}, bool durable = false);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_BASE_OUTPUT_H_
