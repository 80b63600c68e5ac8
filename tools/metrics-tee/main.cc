// metrics-tee: copies its input to standard output unchanged, captures the
// metric lines in it, and at the end writes what they added up to.

#include <errno.h>
#include <fcntl.h>
#include <metrics/registry.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "line_scanner.h"
#include "options.h"
#include "output.h"
#include "parallel_tee.h"
#include "signals.h"
#include "snapshot_format.h"

namespace metrics_tee {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

struct Run {
  explicit Run(unsigned jobs) : tee(jobs) {}

  ParallelTee tee;
  vorel::metrics::Registry registry;
  bool copying = true;  // standard output still takes the copy
  int status = 0;
};

void report(const std::string& what, int error) {
  std::fprintf(stderr, "metrics-tee: %s: %s\n", what.c_str(), strerror(error));
}

void on_marked_line(void* context, const std::string& line) {
  static_cast<Run*>(context)->tee.add(line);
}

void copy_out(Run& run, const char* data, std::size_t size) {
  if (!run.copying) return;
  const int error =
      write_all(STDOUT_FILENO, {data, size}, /*interruptible=*/true);
  if (error == 0) return;
  // The copy stops for good; capture goes on to the end either way. A reader
  // that went away (EPIPE) or a termination signal (EINTR) is no failure.
  run.copying = false;
  if (error != EPIPE && error != EINTR) {
    report("standard output", error);
    run.status = 1;
  }
}

// Copies and scans one input. Returns false when a termination signal ended
// it.
bool read_input(Run& run, LineScanner& scanner, const std::string& path,
                std::vector<char>& buffer) {
  const bool is_stdin = path == "-";
  const std::string shown = is_stdin ? "standard input" : path;
  const int fd =
      is_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EINTR && caught_signal() != 0) return false;
    report(shown, errno);
    run.status = 1;
    return true;
  }

  bool interrupted = false;
  for (;;) {
    if (!wait_readable(fd)) {
      interrupted = true;
      break;
    }
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      report(shown, errno);
      run.status = 1;
      break;
    }
    // Out first, so that a live stream shows each block as it comes.
    copy_out(run, buffer.data(), static_cast<std::size_t>(got));
    scanner.feed(buffer.data(), static_cast<std::size_t>(got));
    if (run.tee.pending() >= ParallelTee::kBatchLines) {
      run.tee.flush(run.registry);
    }
  }
  if (interrupted) {
    // Its end may still have been on the way: not a line.
    scanner.discard_partial_line();
  } else {
    scanner.end_of_input();
  }
  run.tee.finish(run.registry);
  if (!is_stdin) close(fd);
  return !interrupted;
}

int write_snapshot(const Options& options, const Run& run) {
  const std::string text =
      render(options.format, run.registry.export_metrics());
  if (options.output) {
    if (const int error = replace_file(*options.output, text)) {
      report(*options.output, error);
      return 1;
    }
    return 0;
  }
  return write_all(STDERR_FILENO, text, /*interruptible=*/false) == 0 ? 0 : 1;
}

int run_main(int argc, char** argv) {
  const ParsedOptions parsed = parse_options(argc, argv);
  if (!parsed.options) {
    if (!parsed.error.empty()) {
      std::fprintf(stderr, "metrics-tee: %s\n", parsed.error.c_str());
    }
    std::fputs(
        "Usage: metrics-tee [OPTIONS] [FILE...]\n"
        "Try 'metrics-tee --help' for more information.\n",
        stderr);
    return 2;
  }
  const Options& options = *parsed.options;
  if (options.help) {
    std::fputs(help_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (options.version) {
    std::printf("metrics-tee (vorel-metrics) %s\n", VOREL_METRICS_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  if (!catch_termination_signals()) {
    report("cannot catch signals", errno);
    return 1;
  }

  Run run(options.jobs);
  run.copying = !options.quiet;
  LineScanner scanner(on_marked_line, &run, options.summary);
  std::vector<char> buffer(kBlockSize);
  for (const std::string& input : options.inputs) {
    if (!read_input(run, scanner, input, buffer)) break;
  }

  if (write_snapshot(options, run) != 0) run.status = 1;
  if (options.summary) {
    std::fprintf(stderr,
                 "metrics-tee: %llu lines read, %llu metric lines captured, "
                 "%llu marked but malformed\n",
                 static_cast<unsigned long long>(scanner.lines()),
                 static_cast<unsigned long long>(run.tee.captured()),
                 static_cast<unsigned long long>(run.tee.malformed()));
  }
  if (const int signal_number = caught_signal()) return 128 + signal_number;
  return run.status;
}

}  // namespace
}  // namespace metrics_tee

int main(int argc, char** argv) { return metrics_tee::run_main(argc, argv); }
