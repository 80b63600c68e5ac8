#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "follow_source.h"
#include "histogram.h"
#include "prometheus_labels.h"
#include "sharded_fold.h"

namespace metrics_tee {

namespace {

constexpr unsigned long kMaxJobs = 256;
constexpr unsigned long kMostConnections = 1000000;
constexpr unsigned long kMostSeries = 4000000000;

// A whole number from 1 to `most`, or nothing.
std::optional<unsigned> parse_count(const char* text, unsigned long most) {
  if (*text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long count = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || count < 1 || count > most) {
    return std::nullopt;
  }
  return static_cast<unsigned>(count);
}

// A decimal number of seconds, "15" or "0.5", at least `least` and at most
// a year; or nothing.
std::optional<double> parse_seconds(const char* text, double least) {
  const std::string_view digits = "0123456789";
  std::string_view t(text);
  const std::size_t whole = t.find_first_not_of(digits);
  std::string_view rest = t.substr(std::min(whole, t.size()));
  bool ok = whole != 0 || (!rest.empty() && rest[0] == '.');
  if (!rest.empty()) {
    ok = ok && rest[0] == '.' && rest.size() > 1 &&
         rest.find_first_not_of(digits, 1) == std::string_view::npos;
  }
  if (!ok || t.size() > 32) return std::nullopt;
  double seconds = 0;
  double scale = 0;
  for (char c : t) {
    if (c == '.') {
      scale = 1;
      continue;
    }
    if (scale == 0) {
      seconds = seconds * 10 + (c - '0');
    } else {
      scale /= 10;
      seconds += (c - '0') * scale;
    }
  }
  if (seconds < least || (seconds == 0 && least > 0) || seconds > 31536000) {
    return std::nullopt;
  }
  return seconds;
}

ParsedOptions usage_error(std::string what) {
  return {std::nullopt, std::move(what)};
}

// The long options, with values beyond those of the short ones.
enum {
  kSummary = 256,
  kListen,
  kInterval,
  kPush,
  kLinger,
  kSelfMetrics,
  kMaxConnections,
  kWebConfig,
  kPushUser,
  kPushCa,
  kRemoteWrite,
  kRemoteWriteLabel,
  kRemoteWriteBatch,
  kRemoteWriteTimeout,
  kRemoteWriteStale,
  kRemoteWriteHeader,
  kHistogram,
  kMaxSeries,
  kExpire,
  kExpireCounters,
  kState,
  kRotateGrace,
  kFileLabel,
  kQuietFollow
};
const option kLongOptions[] = {
    {"format", required_argument, nullptr, 'f'},
    {"output", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"follow", no_argument, nullptr, 'F'},
    {"state", required_argument, nullptr, kState},
    {"rotate-grace", required_argument, nullptr, kRotateGrace},
    {"file-label", required_argument, nullptr, kFileLabel},
    {"quiet-follow", no_argument, nullptr, kQuietFollow},
    {"summary", no_argument, nullptr, kSummary},
    {"listen", required_argument, nullptr, kListen},
    {"interval", required_argument, nullptr, kInterval},
    {"push", required_argument, nullptr, kPush},
    {"linger", required_argument, nullptr, kLinger},
    {"self-metrics", no_argument, nullptr, kSelfMetrics},
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"web-config", required_argument, nullptr, kWebConfig},
    {"push-user", required_argument, nullptr, kPushUser},
    {"push-ca", required_argument, nullptr, kPushCa},
    {"remote-write", required_argument, nullptr, kRemoteWrite},
    {"remote-write-label", required_argument, nullptr, kRemoteWriteLabel},
    {"remote-write-batch", required_argument, nullptr, kRemoteWriteBatch},
    {"remote-write-timeout", required_argument, nullptr, kRemoteWriteTimeout},
    {"remote-write-stale", no_argument, nullptr, kRemoteWriteStale},
    {"remote-write-header", required_argument, nullptr, kRemoteWriteHeader},
    {"histogram", required_argument, nullptr, kHistogram},
    {"max-series", required_argument, nullptr, kMaxSeries},
    {"expire", required_argument, nullptr, kExpire},
    {"expire-counters", no_argument, nullptr, kExpireCounters},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

constexpr unsigned long kMostBatch = 1000000;

// The fields the remote-write client sets itself: one given again would
// contradict the request or its framing.
constexpr std::string_view kClientHeaders[] = {
    "Content-Encoding",  "Content-Type",
    "Content-Length",    "X-Prometheus-Remote-Write-Version",
    "User-Agent",        "Host",
    "Transfer-Encoding", "Connection",
};

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An HTTP token: the characters a field name may have.
bool is_http_token(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 ? u < 0x80
                                : kMarks.find(c) != std::string_view::npos;
  });
}

// What is wrong with the header NAME=VALUE `text`, if anything.
std::optional<std::string> header_error(std::string_view text,
                                        std::string_view name) {
  const std::string quoted = "'" + std::string(text) + "'";
  if (text.find('=') == std::string_view::npos) {
    return "bad --remote-write-header " + quoted + " (use NAME=VALUE)";
  }
  if (!is_http_token(name)) {
    return "bad --remote-write-header name in " + quoted +
           " (not an HTTP token: use letters, digits and !#$%&'*+-.^_`|~)";
  }
  for (const std::string_view reserved : kClientHeaders) {
    if (same_ignoring_case(name, reserved)) {
      return "--remote-write-header " + quoted + ": " + std::string(reserved) +
             " is set by metrics-tee itself";
    }
  }
  if (text.substr(name.size() + 1)
          .find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string_view::npos) {
    // Not quoted: the value would break the message's line.
    return "bad --remote-write-header value of " + std::string(name) +
           " (no CR, LF or NUL)";
  }
  return std::nullopt;
}

// Takes remote-write option `c` with its argument `value` into `options`.
// Returns what is wrong, if anything.
std::optional<std::string> apply_remote_write_option(
    int c, const char* value, RemoteWriteOptions& options) {
  switch (c) {
    case kRemoteWrite: {
      std::string error;
      std::optional<PushTarget> target =
          parse_http_url(value, "remote-write URL", error);
      if (!target) return error + ": '" + url_without_user_info(value) + "'";
      options.receivers.push_back(std::move(*target));
      break;
    }
    case kRemoteWriteLabel: {
      const std::string_view text(value);
      const std::size_t equals = text.find('=');
      const std::string_view name = text.substr(0, equals);
      if (equals == std::string_view::npos) {
        return "bad remote-write label '" + std::string(text) +
               "' (use NAME=VALUE)";
      }
      if (name.substr(0, 2) == "__") {
        return "remote-write label name '" + std::string(name) +
               "' is reserved (names starting with __ are Prometheus's)";
      }
      if (!is_label_name(name)) {
        return "bad remote-write label name '" + std::string(name) +
               "' (use letters, digits and _, not first a digit)";
      }
      // A name given again takes the later value.
      std::vector<ExtraLabel>& labels = options.labels;
      labels.erase(std::remove_if(labels.begin(), labels.end(),
                                  [&](const ExtraLabel& label) {
                                    return label.name == name;
                                  }),
                   labels.end());
      labels.push_back(
          {std::string(name), std::string(text.substr(equals + 1))});
      break;
    }
    case kRemoteWriteBatch:
      if (const std::optional<unsigned> n = parse_count(value, kMostBatch)) {
        options.batch = *n;
      } else {
        return "bad remote-write batch '" + std::string(value) +
               "' (use 1 to " + std::to_string(kMostBatch) + " series)";
      }
      break;
    case kRemoteWriteTimeout:
      if (const std::optional<double> t = parse_seconds(value, 0.001)) {
        options.timeout = *t;
      } else {
        return "bad remote-write timeout '" + std::string(value) +
               "' (use a positive number of seconds)";
      }
      break;
    case kRemoteWriteHeader: {
      const std::string_view text(value);
      const std::string_view name = text.substr(0, text.find('='));
      if (std::optional<std::string> error = header_error(text, name)) {
        return error;
      }
      options.headers.emplace_back(std::string(name),
                                   std::string(text.substr(name.size() + 1)));
      break;
    }
    default:  // kRemoteWriteStale
      options.stale = true;
      break;
  }
  return std::nullopt;
}

// Takes option `c` with its argument `value` into `options`. Returns what
// is wrong, if anything: an empty text when getopt_long has said it.
std::optional<std::string> apply_option(int c, const char* value,
                                        Options& options) {
  switch (c) {
    case 'f':
      if (const std::optional<Format> format = parse_format(value)) {
        options.format = *format;
      } else {
        return "unknown format '" + std::string(value) +
               "' (use table, json, prometheus or openmetrics)";
      }
      break;
    case 'o':
      options.output = value;
      break;
    case 'j':
      if (const std::optional<unsigned> jobs = parse_count(value, kMaxJobs)) {
        options.jobs = *jobs;
      } else {
        return "bad number of jobs '" + std::string(value) + "' (use 1 to " +
               std::to_string(kMaxJobs) + ")";
      }
      break;
    case 'q':
      options.quiet = true;
      break;
    case 'F':
      options.follow = true;
      break;
    case kState:
      if (*value == '\0') return std::string("--state needs a path");
      options.state = value;
      break;
    case kSummary:
      options.summary = true;
      break;
    case kRotateGrace:
      if (const std::optional<double> grace = parse_seconds(value, 0)) {
        options.rotate_grace = *grace;
      } else {
        return "--rotate-grace: bad time '" + std::string(value) +
               "' (use a number of seconds)";
      }
      break;
    case kFileLabel:
      if (!is_label_name(value)) {
        return "--file-label: '" + std::string(value) + "' is not a label name";
      }
      options.file_label = value;
      break;
    case kQuietFollow:
      options.quiet_follow = true;
      break;
    case kListen:
      options.listen = parse_listen_address(value);
      if (!options.listen) {
        return "bad listen address '" + std::string(value) +
               "' (use PORT, HOST:PORT or [IPv6]:PORT)";
      }
      break;
    case kInterval:
      options.interval = parse_seconds(value, /*least=*/0.001);
      if (!options.interval) {
        return "bad interval '" + std::string(value) +
               "' (use a positive number of seconds)";
      }
      break;
    case kPush: {
      std::string error;
      options.push = parse_push_url(value, error);
      if (!options.push) {
        return error + ": '" + url_without_user_info(value) + "'";
      }
      break;
    }
    case kLinger:
      if (const std::optional<double> linger = parse_seconds(value, 0)) {
        options.linger = *linger;
      } else {
        return "bad linger time '" + std::string(value) +
               "' (use a number of seconds)";
      }
      break;
    case kSelfMetrics:
      options.self_metrics = true;
      break;
    case kMaxConnections:
      if (const std::optional<unsigned> n =
              parse_count(value, kMostConnections)) {
        options.max_connections = static_cast<int>(*n);
      } else {
        return "bad number of connections '" + std::string(value) +
               "' (use 1 to " + std::to_string(kMostConnections) + ")";
      }
      break;
    case kHistogram: {
      std::string error;
      std::optional<HistogramRule> rule = parse_histogram_rule(value, error);
      if (!rule) {
        return "bad --histogram '" + std::string(value) + "': " + error;
      }
      options.fold.histograms.push_back(std::move(*rule));
      break;
    }
    case kMaxSeries:
      if (const std::optional<unsigned> n = parse_count(value, kMostSeries)) {
        options.fold.max_series = *n;
      } else {
        return "bad --max-series '" + std::string(value) + "' (use 1 to " +
               std::to_string(kMostSeries) + ")";
      }
      break;
    case kExpire:
      options.fold.expire_seconds = parse_seconds(value, /*least=*/0.1);
      if (!options.fold.expire_seconds) {
        return "bad --expire '" + std::string(value) +
               "' (use a number of seconds from 0.1 to a year)";
      }
      break;
    case kExpireCounters:
      options.fold.expire_counters = true;
      break;
    case kWebConfig:
      options.web_config = value;
      break;
    case kPushUser:
      if (*value == '\0' || std::strchr(value, ':') != nullptr) {
        return "bad --push-user '" + std::string(value) +
               "' (a user name without a colon)";
      }
      options.push_user = value;
      break;
    case kPushCa:
      options.push_ca = value;
      break;
    case kRemoteWrite:
    case kRemoteWriteLabel:
    case kRemoteWriteBatch:
    case kRemoteWriteTimeout:
    case kRemoteWriteStale:
    case kRemoteWriteHeader:
      return apply_remote_write_option(c, value, options.remote_write);
    case 'h':
      options.help = true;
      break;
    case 'V':
      options.version = true;
      break;
    default:  // getopt_long has said what is wrong
      return std::string();
  }
  return std::nullopt;
}

// Gives the HTTPS targets of --push and --remote-write the --push-ca file
// and the --push-user credentials (unless their URL has its own), with the
// password from the environment. Returns what is wrong, if anything:
// credentials go over HTTPS only, where the server is verified.
std::optional<std::string> apply_credentials(Options& options) {
  std::vector<PushTarget*> targets;
  if (options.push) targets.push_back(&*options.push);
  for (PushTarget& receiver : options.remote_write.receivers) {
    targets.push_back(&receiver);
  }
  bool any_tls = false;
  for (PushTarget* target : targets) {
    if (!target->tls && !target->user.empty()) {
      return "credentials in '" + target->url +
             "' would be sent in the clear (use https://)";
    }
    any_tls = any_tls || target->tls;
  }
  if (!any_tls && (options.push_user || options.push_ca)) {
    return std::string(options.push_user ? "--push-user" : "--push-ca") +
           " needs an https:// --push or --remote-write URL";
  }
  const char* password = nullptr;
  if (options.push_user) {
    password = std::getenv(kPushPasswordVariable);
    if (password == nullptr) {
      return std::string("--push-user needs the password in ") +
             kPushPasswordVariable;
    }
  }
  for (PushTarget* target : targets) {
    if (!target->tls) continue;
    if (options.push_ca) target->ca_file = *options.push_ca;
    if (options.push_user && target->user.empty()) {
      target->user = *options.push_user;
      target->password = password;
    }
  }
  return std::nullopt;
}

}  // namespace

ParsedOptions parse_options(int argc, char** argv) {
  Options options;
  options.jobs = default_jobs();
  optind = 0;  // start afresh, so that the parser can be called again
  for (int c; (c = getopt_long(argc, argv, "f:o:j:qFhV", kLongOptions,
                               nullptr)) != -1;) {
    if (std::optional<std::string> error = apply_option(c, optarg, options)) {
      return usage_error(std::move(*error));
    }
  }
  if (options.linger > 0 && !options.listen) {
    return usage_error("--linger needs --listen");
  }
  if (options.fold.expire_counters && !options.fold.expire_seconds) {
    return usage_error("--expire-counters needs --expire");
  }
  if (options.web_config && !options.listen) {
    return usage_error("--web-config needs --listen");
  }
  const RemoteWriteOptions& remote = options.remote_write;
  const RemoteWriteOptions defaults;
  if (remote.receivers.empty() &&
      (!remote.labels.empty() || remote.batch != defaults.batch ||
       remote.timeout != defaults.timeout || remote.stale ||
       !remote.headers.empty())) {
    return usage_error("the --remote-write-* options need --remote-write");
  }
  if (std::optional<std::string> error = apply_credentials(options)) {
    return usage_error(std::move(*error));
  }
  for (int i = optind; i < argc; ++i) options.inputs.emplace_back(argv[i]);
  if (options.inputs.empty()) options.inputs.emplace_back("-");
  if (options.follow && std::find(options.inputs.begin(), options.inputs.end(),
                                  "-") != options.inputs.end()) {
    return usage_error(
        "--follow follows files by name: name them (standard input has no "
        "name to follow)");
  }
  if (options.follow) {
    std::vector<std::string> sorted = options.inputs;
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) {
      // Its lines would be counted twice.
      return usage_error("--follow: '" + *twice + "' is named twice");
    }
    if (std::optional<std::string> same =
            same_file_named_twice(options.inputs)) {
      return usage_error(std::move(*same));
    }
  }
  if (!options.follow && (options.file_label || options.quiet_follow)) {
    return usage_error("--file-label and --quiet-follow need --follow");
  }
  if (options.follow && options.linger > 0) {
    return usage_error("--linger needs an input that ends; --follow does not");
  }
  return {std::move(options), ""};
}

std::string help_text() {
  return R"(Usage: metrics-tee [OPTIONS] [FILE...]
Copy FILEs (or standard input) to standard output unchanged, capture the
metric lines in them, and at the end write what the metrics add up to.

A metric line is a tag, a name and a number, separated by spaces:
  [metric:counter] requests_served 1    counters add up
  [metric:gauge] queue_depth 17.5       gauges keep the latest value

Options:
  -f, --format FORMAT  snapshot format: table (default), json, prometheus
                       or openmetrics
  -o, --output PATH    write the snapshot to PATH, replacing it atomically;
                       without it the snapshot goes to standard error
  -q, --quiet          do not copy the input to standard output
  -j, --jobs N         parse metric lines on N threads (default: the CPUs
                       available, at most 8); the result is the same for
                       any N
      --summary        also report on standard error how many lines were
                       read, captured and marked but malformed

Series:
      --histogram PATTERN=BUCKETS  make every name whose family (the part
                       before '{', or the whole name) glob PATTERN matches
                       ('*' any run of bytes, '?' any byte) a histogram:
                       each of its events, of any kind, is one observation
                       of its value, written as _bucket, _sum and _count;
                       BUCKETS is ascending upper bounds (0.005,0.01,0.1,1),
                       exp:START,FACTOR,COUNT, lin:START,WIDTH,COUNT or
                       default (.005 to 10); repeatable, the first match wins
      --max-series N   keep at most N series: the events of a new series
                       beyond them are dropped and counted, with a warning
                       the first time (not a failure)
      --expire SECS    drop a gauge, untyped or histogram series from every
                       output once SECS seconds (a tenth at least) pass
                       without an event for it, and free it
      --expire-counters  with --expire, let counters expire too; one that
                       comes back starts again from its new events, which
                       Prometheus takes for a counter reset

Following logs:
  -F, --follow         follow every FILE as tail -F does: read it from its
                       start, then wait for more, through rotation by
                       rename, truncation, deletion and re-creation; a FILE
                       that does not exist yet is waited for; a quoted FILE
                       with *, ? or [...] follows every file it matches,
                       now and later. The run ends only on a signal (not
                       with standard input)
      --state PATH     keep the folded state in PATH across runs, saved
                       atomically about once a second while lines come and
                       at the end, and loaded at the start. With --follow
                       it holds how far each file is folded, so a run
                       killed at any moment and started again counts every
                       line once; with plain inputs only the values go on,
                       and reading the same input again counts it again
      --rotate-grace SECS  with --follow, read a file rotated away for SECS
                       seconds more (default 5) while it keeps growing: a
                       writer may append to it until it reopens the path
      --file-label NAME  with --follow, label every series of each file's
                       lines NAME="FILE" (a name with that label keeps its
                       own)
      --quiet-follow   with --follow, say nothing of rotation, truncation,
                       files appearing or waited for

Live output:
      --listen ADDR    serve the snapshot over HTTP while the run lasts:
                       /metrics (Prometheus text), /metrics.json, a live
                       page at /; ADDR is PORT (on 127.0.0.1 only),
                       HOST:PORT or [IPv6]:PORT; port 0 picks a free one
      --interval SECS  write the snapshot again every SECS seconds (e.g.
                       0.5 or 15) while the input flows, and push it
      --push URL       PUT the Prometheus text to a Pushgateway at the end
                       (and at every interval); URL is
                       http[s]://HOST:PORT/metrics/job/JOB[/LABEL/VALUE]...
                       (https:// may have USER:PASSWORD@ before HOST)
      --push-user USER  with an https:// --push or --remote-write URL,
                       send basic-auth credentials: USER and the password
                       in the environment variable METRICS_TEE_PUSH_PASSWORD
      --push-ca FILE   verify https:// push and remote-write servers with
                       the CA certificates in FILE (PEM) rather than the
                       system's
      --linger SECS    with --listen, keep serving the final snapshot SECS
                       seconds after the input ends
      --max-connections N  with --listen, hold at most N connections at
                       once (default 512, fewer if the descriptor limit
                       is low); a client beyond them takes the place of
                       the one idle longest, or is closed at once
      --web-config PATH  with --listen, serve as the YAML file PATH says:
                       HTTPS (tls_server_config), basic auth
                       (basic_auth_users, bcrypt hashes) and extra
                       headers (http_server_config.headers), with the keys
                       of Prometheus exporters' web configuration
      --self-metrics   add the run's own line counts to Prometheus output
                       as metrics_tee_*_total counters, with --max-series
                       the events dropped, with --expire the series
                       expired, and with --remote-write each receiver's
                       samples, failures and retries

Remote write:
      --remote-write URL  send every series to a Prometheus remote-write
                       receiver (http[s]://HOST:PORT/PATH, e.g. Prometheus's
                       /api/v1/write) at every interval (15 s without
                       --interval) and at the end; repeat it for several
                       receivers, each sent to on its own
      --remote-write-label NAME=VALUE  add label NAME (not starting with
                       __) to every series sent, such as job or instance;
                       a series' own label of that name wins
      --remote-write-batch N  at most N series in one request (default
                       2000)
      --remote-write-timeout SECS  wait at most SECS seconds at the end
                       for a receiver to take the final snapshot (default
                       30)
      --remote-write-stale  after the final snapshot, mark every series
                       stale, so that the receiver ends them at once
      --remote-write-header NAME=VALUE  send header NAME with every
                       request, such as a tenant's X-Scope-OrgID; repeat
                       it for several (not one metrics-tee sets itself)

  -h, --help           show this help and exit
  -V, --version        show the version and exit

With no FILE, or when FILE is -, read standard input. The snapshot is also
written when SIGINT, SIGTERM or SIGHUP ends the run, and SIGUSR1 writes it
at once while the run goes on.

Exit status: 0 when every metric line read was folded (but those that
--max-series drops) and every byte was copied and written; 1 if an input
could not be read, an output or the state could not be written, a push
failed, a remote-write receiver did not take the final snapshot or memory
ran out; 2 for a usage error or a --state file that cannot be used (left
as it is); 128+N after signal N.
)";
}

}  // namespace metrics_tee
