/*
 * Turns the command line into an Options value, or into an error when an argument is refused.
 * parse_options() starts from defaults, lets getopt_long overwrite them one option at a time, then
 * collects the operands as inputs. The first bad argument ends the parse, and the options read
 * before it are dropped.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

#include "parallel_tee.h"

namespace metrics_tee {

namespace {

// ParallelTee counts the calling thread among its jobs, so this allows at most 255 helper threads.
constexpr unsigned long kMaxJobs = 256;

// A whole number from 1 to kMaxJobs, or nothing.
std::optional<unsigned> parse_jobs(const char* text) {
  // strtoul would skip leading spaces and take a sign, wrapping negatives: with a 64-bit unsigned
  // long, "-18446744073709551615" would come out as 1. Requiring a digit first rules that out, and
  // empty text too.
  if (*text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long jobs = std::strtoul(text, &end, 10);
  // "8x" fails because end stops at the x, "0" and "257" fail the range, and "007" passes as 7,
  // since the base is fixed at 10.
  if (errno != 0 || *end != '\0' || jobs < 1 || jobs > kMaxJobs) {
    return std::nullopt;
  }
  return static_cast<unsigned>(jobs);
}

}  // namespace

ParsedOptions parse_options(int argc, char** argv) {
  // Above any character code, so the long-only option cannot collide with a short option's letter
  // or with the '?' that getopt_long returns for errors.
  enum { kSummary = 256 };
  static const option long_options[] = {
      {"format", required_argument, nullptr, 'f'},
      {"output", required_argument, nullptr, 'o'},
      {"jobs", required_argument, nullptr, 'j'},
      {"quiet", no_argument, nullptr, 'q'},
      {"summary", no_argument, nullptr, kSummary},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };

  Options options;
  // Set before the loop so that -j replaces it. When an option is repeated, the last value wins.
  options.jobs = default_jobs();
  optind = 0;  // start afresh, so that the parser can be called again
  for (;;) {
    const int c = getopt_long(argc, argv, "f:o:j:qhV", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'f':
        if (const std::optional<Format> format = parse_format(optarg)) {
          options.format = *format;
        } else {
          return {std::nullopt, "unknown format '" + std::string(optarg) +
                                    "' (use table, json or prometheus)"};
        }
        break;
      case 'o':
        options.output = optarg;
        break;
      case 'j':
        if (const std::optional<unsigned> jobs = parse_jobs(optarg)) {
          options.jobs = *jobs;
        } else {
          return {std::nullopt, "bad number of jobs '" + std::string(optarg) +
                                    "' (use 1 to " + std::to_string(kMaxJobs) +
                                    ")"};
        }
        break;
      case 'q':
        options.quiet = true;
        break;
      case kSummary:
        options.summary = true;
        break;
      case 'h':
        // Only a flag: parsing goes on, so "-h -j 0" still ends in the jobs error.
        options.help = true;
        break;
      case 'V':
        options.version = true;
        break;
      default:  // getopt_long has said what is wrong
        return {std::nullopt, ""};
    }
  }
  // By default glibc's getopt_long moves operands behind the options, reordering argv itself, so
  // for "a -q b" this loop sees a and b.
  for (int i = optind; i < argc; ++i) options.inputs.emplace_back(argv[i]);
  if (options.inputs.empty()) options.inputs.emplace_back("-");
  return {std::move(options), ""};
}

// The formats, the default of at most 4 threads and the option letters are repeated here by hand,
// so a change to parse_options() or default_jobs() needs one here too.
std::string help_text() {
  return R"(Usage: metrics-tee [OPTIONS] [FILE...]
Copy FILEs (or standard input) to standard output unchanged, capture the
metric lines in them, and at the end write what the metrics add up to.

A metric line is a tag, a name and a number, separated by spaces:
  [metric:counter] requests_served 1    counters add up
  [metric:gauge] queue_depth 17.5       gauges keep the latest value

Options:
  -f, --format FORMAT  snapshot format: table (default), json or prometheus
  -o, --output PATH    write the snapshot to PATH, replacing it atomically;
                       without it the snapshot goes to standard error
  -q, --quiet          do not copy the input to standard output
  -j, --jobs N         parse metric lines on N threads (default: the CPUs
                       available, at most 4); the result is the same for
                       any N
      --summary        also report on standard error how many lines were
                       read, captured and marked but malformed
  -h, --help           show this help and exit
  -V, --version        show the version and exit

With no FILE, or when FILE is -, read standard input. The snapshot is also
written when SIGINT, SIGTERM or SIGHUP ends the run.

Exit status: 0 on success; 1 if an input could not be read or an output
could not be written; 2 for a usage error; 128+N after signal N.
)";
}

}  // namespace metrics_tee
