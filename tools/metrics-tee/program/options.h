// The command line of metrics-tee.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OPTIONS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "exposition/formats.h"
#include "fold/sharded_fold.h"
#include "net/host_port.h"
#include "program/remote_writer.h"

namespace metrics_tee {

struct Options {
  Format format = Format::table;
  std::optional<std::string> output;    // snapshot file; standard error if none
  bool quiet = false;                   // no copy of the input
  bool summary = false;                 // line counts on standard error
  unsigned jobs = 1;                    // threads that parse metric lines
  std::optional<ListenAddress> listen;  // serve snapshots over HTTP
  std::optional<double> interval;       // seconds between snapshots
  std::optional<PushTarget> push;       // Pushgateway to PUT snapshots to
  double linger = 0;                    // seconds to serve after the input
  bool self_metrics = false;            // the run's own counts in Prometheus
  int max_connections = 512;            // held at once by the endpoint
  std::optional<std::string> web_config;  // TLS, auth, headers of --listen
  // Given to the https:// targets of push and remote write.
  std::optional<std::string> push_user;  // the password from the environment
  std::optional<std::string> push_ca;    // CA file; else the system's store
  RemoteWriteOptions remote_write;       // no receivers: none is sent to
  bool follow = false;                   // files followed as tail -F does
  std::optional<std::string> state;      // the state kept across runs
  double rotate_grace = 5;  // seconds a rotated-away file is still read
  std::optional<std::string> file_label;  // names each followed file
  bool quiet_follow = false;              // rotation and waits not said
  FoldOptions fold;  // histograms, the cap on series, their expiry
  LogLevel log_level = LogLevel::info;     // of the tool's own messages
  LogFormat log_format = LogFormat::text;  // of the tool's own messages
  bool help = false;
  bool version = false;
  std::vector<std::string> inputs;  // "-" is standard input
};

// Where --push-user's password is read from: never the command line.
inline constexpr char kPushPasswordVariable[] = "METRICS_TEE_PUSH_PASSWORD";

struct ParsedOptions {
  std::optional<Options> options;  // nothing for a usage error
  std::string error;  // what was wrong, unless getopt_long has printed it
};

// Reads `argv` as GNU getopt_long does: options may follow file names, "--"
// ends them, and getopt_long itself reports unknown options and missing
// values on standard error. With no file names, inputs is {"-"}. Without
// --jobs, jobs is default_jobs(). Every usage error names its option. The
// paths of -o and --state are looked at too: one that names an input, or
// whose folder is missing or not writable, is a usage error.
ParsedOptions parse_options(int argc, char** argv);

// The text of --help, made from the same table of options that
// parse_options() reads.
std::string help_text();

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OPTIONS_H_
