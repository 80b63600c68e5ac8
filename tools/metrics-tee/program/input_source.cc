/*
 * Opens the input a path names and wraps its descriptor in a source that waits on it, reads it
 * and, unless it is standard input, closes it when destroyed.
 */
#include "program/input_source.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/output.h"

namespace metrics_tee {

namespace {

// Standard input, or a file read once to its end.
class DescriptorSource final : public InputSource {
 public:
  // Takes `fd`, and closes it unless it is standard input.
  DescriptorSource(int fd, std::string name)
      : fd_(fd), name_(std::move(name)) {}
  ~DescriptorSource() override {
    if (fd_ != STDIN_FILENO) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  DescriptorSource(const DescriptorSource&) = delete;
  DescriptorSource& operator=(const DescriptorSource&) = delete;

  const std::string& name() const override { return name_; }
  bool is_standard_output() const override {
    return is_standard_output_file(fd_);
  }
  Wake wait(int timeout_ms) override { return wait_readable(fd_, timeout_ms); }
  ssize_t read(char* data, std::size_t size) override {
    // The `::` reaches the system call, which this member's name hides.
    return ::read(fd_, data, size);
  }

 private:
  const int fd_;
  const std::string name_;
};

}  // namespace

std::unique_ptr<InputSource> open_input(const std::string& path, int& error) {
  // A file itself named "-" can still be given as "./-".
  if (path == "-") {
    return std::make_unique<DescriptorSource>(STDIN_FILENO, "standard input");
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  // Until the source is built no destructor owns `fd`, so a std::bad_alloc here would leak it.
  try {
    return std::make_unique<DescriptorSource>(fd, path);
  } catch (...) {
    close(fd);
    throw;
  }
}

}  // namespace metrics_tee
