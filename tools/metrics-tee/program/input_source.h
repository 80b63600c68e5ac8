// Where the input loop's bytes come from, and how it waits for them. The
// loop copies, scans and folds whatever a source gives; a new kind of input
// is a new source, and the loop does not change.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_INPUT_SOURCE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_INPUT_SOURCE_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "base/signals.h"

namespace metrics_tee {

class InputSource {
 public:
  virtual ~InputSource() = default;

  // The input as messages name it: "standard input", or its path.
  virtual const std::string& name() const = 0;

  // True when the input is the regular file that standard output writes to.
  virtual bool is_standard_output() const = 0;

  // Waits until read() has something to give (bytes, the end, an error),
  // `timeout_ms` pass (-1: no limit), SIGUSR1 arrives or a termination
  // signal is caught.
  virtual Wake wait(int timeout_ms) = 0;

  // As read(2): bytes read into `data`, 0 at the end of the input, or -1
  // with errno set (EAGAIN or EINTR: nothing yet, wait again).
  virtual ssize_t read(char* data, std::size_t size) = 0;

  // Which of the input's streams the bytes read last belong to, for an
  // input of several (files followed at once): a line never spans two
  // streams, though the pieces of one stream's line may come between
  // another's lines. A small number, used again once a stream has ended.
  virtual std::size_t stream() const { return 0; }
};

// The input `path` names, "-" being standard input, opened for reading; or
// null with `error` set to the errno of the failure (EINTR when a signal
// interrupted the open).
std::unique_ptr<InputSource> open_input(const std::string& path, int& error);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_INPUT_SOURCE_H_
