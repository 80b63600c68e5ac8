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
#include "option_values.h"
#include "output_paths.h"
#include "prometheus_labels.h"
#include "sharded_fold.h"
#include "text_escape.h"

namespace metrics_tee {

namespace {

constexpr unsigned long kMaxJobs = 256;
constexpr unsigned long kMostConnections = 1000000;
constexpr unsigned long kMostSeries = 4000000000;
constexpr unsigned long kMostBatch = 1000000;

// What is wrong with an option's value, in words for the user; nothing
// when it is taken.
using Problem = std::optional<std::string>;

// "use 1 to MOST".
std::string count_range(unsigned long most) {
  return "use 1 to " + std::to_string(most);
}

// Takes a path that must not be empty.
Problem take_path(const char* value, std::optional<std::string>& field) {
  if (*value == '\0') return std::string("the path is empty");
  field = value;
  return std::nullopt;
}

// Takes a duration of at least `least` seconds, as parse_duration() reads
// it; `range` says what may be given.
template <typename Field>
Problem take_duration(const char* value, double least, const char* range,
                      Field& field) {
  const std::optional<double> seconds = parse_duration(value, least);
  if (!seconds) {
    return std::string(
               "use a duration such as 500ms, 15s, 5m or 1h30m, or "
               "a number of seconds, ") +
           range;
  }
  field = *seconds;
  return std::nullopt;
}

// Takes --listen: ":PORT" is every address, as exporters read it; what
// else parse_listen_address() reads.
Problem take_listen(const char* value, Options& options) {
  const std::string_view text(value);
  if (text.size() > 1 && text[0] == ':') {
    if (const std::optional<int> port = parse_port(text.substr(1))) {
      // An empty host is the wildcard address of every family.
      options.listen = ListenAddress{"", *port};
      return std::nullopt;
    }
  }
  options.listen = parse_listen_address(text);
  if (!options.listen) {
    return std::string(
        "use PORT (on 127.0.0.1), :PORT (on every address), HOST:PORT or "
        "[IPv6]:PORT");
  }
  return std::nullopt;
}

// Takes --histogram PATTERN=BUCKETS.
Problem take_histogram(const char* value, Options& options) {
  const std::string_view text(value);
  const std::size_t equals = text.find('=');
  if (equals != std::string_view::npos) {
    const std::string_view buckets = text.substr(equals + 1);
    const bool word = !buckets.empty() &&
                      std::isalpha(static_cast<unsigned char>(buckets[0]));
    if (word && buckets != "default" && buckets.substr(0, 4) != "exp:" &&
        buckets.substr(0, 4) != "lin:") {
      return "unknown BUCKETS '" + terminal_safe(buckets) +
             "' (use ascending bounds such as 0.005,0.01,0.1,1, "
             "exp:START,FACTOR,COUNT, lin:START,WIDTH,COUNT or default)";
    }
  }
  std::string error;
  std::optional<HistogramRule> rule = parse_histogram_rule(value, error);
  if (!rule) return error;
  options.fold.histograms.push_back(std::move(*rule));
  return std::nullopt;
}

// Takes --remote-write URL.
Problem take_receiver(const char* value, Options& options) {
  std::string error;
  std::optional<PushTarget> target = parse_http_url(value, "the URL", error);
  if (!target) {
    if (error.find("no path") != std::string::npos) {
      error += " (Prometheus takes remote write at /api/v1/write)";
    }
    return error;
  }
  options.remote_write.receivers.push_back(std::move(*target));
  return std::nullopt;
}

// Takes --remote-write-label NAME=VALUE; a name given again takes the later
// value.
Problem take_label(const char* value, Options& options) {
  const std::string_view text(value);
  const std::size_t equals = text.find('=');
  const std::string_view name = text.substr(0, equals);
  if (equals == std::string_view::npos) {
    return std::string("use NAME=VALUE");
  }
  if (name.substr(0, 2) == "__") {
    return std::string(
        "the name is reserved (names starting with __ are Prometheus's)");
  }
  if (!is_label_name(name)) {
    return std::string(
        "bad name (use letters, digits and _, not first a digit)");
  }
  std::vector<ExtraLabel>& labels = options.remote_write.labels;
  labels.erase(std::remove_if(
                   labels.begin(), labels.end(),
                   [&](const ExtraLabel& label) { return label.name == name; }),
               labels.end());
  labels.push_back({std::string(name), std::string(text.substr(equals + 1))});
  return std::nullopt;
}

// Takes --remote-write-header NAME=VALUE.
Problem take_header(const char* value, Options& options) {
  const std::string_view text(value);
  const std::string_view name = text.substr(0, text.find('='));
  if (Problem error = header_error(text, name)) return error;
  options.remote_write.headers.emplace_back(
      std::string(name), std::string(text.substr(name.size() + 1)));
  return std::nullopt;
}

// One option: its names, its argument, its help and how it is taken. The
// help is plain text, wrapped when --help is written.
struct OptionRow {
  const char* name;      // the long name, without "--"
  char letter;           // the short name, or 0 for none
  const char* argument;  // as --help names it; null for a flag
  const char* help;
  // Takes the value (null for a flag) into the options; says what is wrong
  // with it, in words that follow "bad --NAME 'VALUE': ".
  Problem (*take)(const char* value, Options& options);
  // Whether a message shows the value (not when it may hold a secret).
  bool show_value = true;
};

struct OptionGroup {
  const char* heading;  // empty: a blank line only
  std::vector<OptionRow> rows;
};

// What is read and written, and how.
OptionGroup output_options() {
  return {
      "Options:",
      {
          {"format", 'f', "FORMAT",
           "snapshot format: table (default), json, prometheus or "
           "openmetrics",
           [](const char* v, Options& o) -> Problem {
             const std::optional<Format> format = parse_format(v);
             if (!format) {
               return std::string(
                   "unknown format (use table, json, prometheus or "
                   "openmetrics)");
             }
             o.format = *format;
             return std::nullopt;
           }},
          {"output", 'o', "PATH",
           "write the snapshot to PATH, replacing it atomically; without "
           "it the snapshot goes to standard error, unless --listen, --push "
           "or --remote-write is given",
           [](const char* v, Options& o) { return take_path(v, o.output); }},
          {"quiet", 'q', nullptr, "do not copy the input to standard output",
           [](const char*, Options& o) -> Problem {
             o.quiet = true;
             return std::nullopt;
           }},
          {"jobs", 'j', "N",
           "parse metric lines on N threads (default: the CPUs available, "
           "at most 8); the result is the same for any N",
           [](const char* v, Options& o) -> Problem {
             const std::optional<unsigned> jobs = parse_count(v, kMaxJobs);
             if (!jobs) return count_range(kMaxJobs);
             o.jobs = *jobs;
             return std::nullopt;
           }},
          {"summary", 0, nullptr,
           "also report on standard error how many lines were read, "
           "captured and marked but malformed; with --listen, --push or "
           "--remote-write and no -o, write the final snapshot there too",
           [](const char*, Options& o) -> Problem {
             o.summary = true;
             return std::nullopt;
           }},
      }};
}

// What becomes of the series folded.
OptionGroup series_options() {
  return {"Series:",
          {
              {"histogram", 0, "PATTERN=BUCKETS",
               "make every name whose family (the part before '{', or the "
               "whole name) glob PATTERN matches ('*' any run of bytes, '?' "
               "any byte) a histogram: each of its events, of any kind, is one "
               "observation of its value, written as _bucket, _sum and _count; "
               "BUCKETS is ascending upper bounds (0.005,0.01,0.1,1), "
               "exp:START,FACTOR,COUNT, lin:START,WIDTH,COUNT or default (.005 "
               "to 10, in seconds); repeatable, the first match wins",
               take_histogram},
              {"max-series", 0, "N",
               "keep at most N series: the events of a new series beyond them "
               "are dropped and counted, with a warning the first time (not a "
               "failure)",
               [](const char* v, Options& o) -> Problem {
                 const std::optional<unsigned> n = parse_count(v, kMostSeries);
                 if (!n) return count_range(kMostSeries);
                 o.fold.max_series = *n;
                 return std::nullopt;
               }},
              {"expire", 0, "DURATION",
               "drop a gauge, untyped or histogram series from every output "
               "once DURATION (a tenth of a second at least) passes without an "
               "event for it, and free it",
               [](const char* v, Options& o) {
                 return take_duration(v, 0.1, "from 100ms to a year",
                                      o.fold.expire_seconds);
               }},
              {"expire-counters", 0, nullptr,
               "with --expire, let counters expire too; one that comes back "
               "starts again from its new events, which Prometheus takes for a "
               "counter reset",
               [](const char*, Options& o) -> Problem {
                 o.fold.expire_counters = true;
                 return std::nullopt;
               }},
          }};
}

// Logs followed across rotation, and the state kept across runs.
OptionGroup following_options() {
  return {
      "Following logs:",
      {
          {"follow", 'F', nullptr,
           "follow every FILE as tail -F does: read it from its start, then "
           "wait for more, through rotation by rename, truncation, deletion "
           "and re-creation; a FILE that does not exist yet is waited for; a "
           "quoted FILE with *, ? or [...] follows every file it matches, "
           "now and later. The run ends only on a signal (not with standard "
           "input)",
           [](const char*, Options& o) -> Problem {
             o.follow = true;
             return std::nullopt;
           }},
          {"state", 0, "PATH",
           "keep the folded state in PATH across runs, saved atomically "
           "about once a second while lines come and at the end, and loaded "
           "at the start. With --follow it holds how far each file is "
           "folded, so a run killed at any moment and started again counts "
           "every line once; with plain inputs only the values go on, and "
           "reading the same input again counts it again",
           [](const char* v, Options& o) { return take_path(v, o.state); }},
          {"rotate-grace", 0, "DURATION",
           "with --follow, read a file rotated away for DURATION more "
           "(default 5s) while it keeps growing: a writer may append to it "
           "until it reopens the path",
           [](const char* v, Options& o) {
             return take_duration(v, 0, "from 0 to a year", o.rotate_grace);
           }},
          {"file-label", 0, "NAME",
           "with --follow, label every series of each file's lines "
           "NAME=\"FILE\" (a name with that label keeps its own)",
           [](const char* v, Options& o) -> Problem {
             if (!is_label_name(v)) {
               return std::string(
                   "bad name (use letters, digits and _, not first a digit)");
             }
             o.file_label = v;
             return std::nullopt;
           }},
          {"quiet-follow", 0, nullptr,
           "with --follow, say nothing of rotation, truncation, files "
           "appearing or waited for",
           [](const char*, Options& o) -> Problem {
             o.quiet_follow = true;
             return std::nullopt;
           }},
      }};
}

// Snapshots served, written at intervals and pushed.
OptionGroup live_options() {
  return {
      "Live output:",
      {
          {"listen", 0, "ADDR",
           "serve the snapshot over HTTP while the run lasts: /metrics "
           "(OpenMetrics for scrapers that ask for it, such as Prometheus, "
           "the Prometheus text otherwise), /metrics.json, a live page at "
           "/; ADDR is PORT (on 127.0.0.1 only), :PORT (on every address), "
           "HOST:PORT or [IPv6]:PORT; port 0 picks a free one",
           take_listen},
          {"interval", 0, "DURATION",
           "write the snapshot again every DURATION (e.g. 500ms, 15s or "
           "15) while the input flows, and push it",
           [](const char* v, Options& o) {
             return take_duration(v, 0.001, "from 1ms to a year", o.interval);
           }},
          {"push", 0, "URL",
           "PUT the Prometheus text to a Pushgateway at the end (and at "
           "every interval); URL is "
           "http[s]://HOST:PORT/metrics/job/JOB[/LABEL/VALUE]... (https:// "
           "may have USER:PASSWORD@ before HOST)",
           [](const char* v, Options& o) -> Problem {
             std::string error;
             o.push = parse_push_url(v, error);
             if (!o.push) return error;
             return std::nullopt;
           }},
          {"push-user", 0, "USER",
           "with an https:// --push or --remote-write URL, send basic-auth "
           "credentials: USER and the password in the environment variable "
           "METRICS_TEE_PUSH_PASSWORD",
           [](const char* v, Options& o) -> Problem {
             if (*v == '\0' || std::strchr(v, ':') != nullptr) {
               return std::string("use a user name without a colon");
             }
             o.push_user = v;
             return std::nullopt;
           }},
          {"push-ca", 0, "FILE",
           "verify https:// push and remote-write servers with the CA "
           "certificates in FILE (PEM) rather than the system's",
           [](const char* v, Options& o) { return take_path(v, o.push_ca); }},
          {"linger", 0, "DURATION",
           "with --listen, keep serving the final snapshot for DURATION "
           "after the input ends",
           [](const char* v, Options& o) {
             return take_duration(v, 0, "from 0 to a year", o.linger);
           }},
          {"max-connections", 0, "N",
           "with --listen, hold at most N connections at once (default "
           "512, fewer if the descriptor limit is low); a client beyond "
           "them takes the place of the one idle longest, or is closed at "
           "once",
           [](const char* v, Options& o) -> Problem {
             const std::optional<unsigned> n = parse_count(v, kMostConnections);
             if (!n) return count_range(kMostConnections);
             o.max_connections = static_cast<int>(*n);
             return std::nullopt;
           }},
          {"web-config", 0, "PATH",
           "with --listen, serve as the YAML file PATH says: HTTPS "
           "(tls_server_config), basic auth (basic_auth_users, bcrypt "
           "hashes) and extra headers (http_server_config.headers), with "
           "the keys of Prometheus exporters' web configuration",
           [](const char* v, Options& o) {
             return take_path(v, o.web_config);
           }},
          {"self-metrics", 0, nullptr,
           "add the run's own line counts to Prometheus output as "
           "metrics_tee_*_total counters, with --max-series the events "
           "dropped, with --expire the series expired, and with "
           "--remote-write each receiver's samples, failures and retries",
           [](const char*, Options& o) -> Problem {
             o.self_metrics = true;
             return std::nullopt;
           }},
      }};
}

// Remote write.
OptionGroup remote_write_options() {
  return {"Remote write:",
          {
              {"remote-write", 0, "URL",
               "send every series to a Prometheus remote-write receiver "
               "(http[s]://HOST:PORT/PATH, e.g. Prometheus's /api/v1/write) at "
               "every interval (15s without --interval) and at the end; repeat "
               "it for several receivers, each sent to on its own",
               take_receiver},
              {"remote-write-label", 0, "NAME=VALUE",
               "add label NAME (not starting with __) to every series sent, "
               "such as job or instance; a series' own label of that name wins",
               take_label},
              {"remote-write-batch", 0, "N",
               "at most N series in one request (default 2000)",
               [](const char* v, Options& o) -> Problem {
                 const std::optional<unsigned> n = parse_count(v, kMostBatch);
                 if (!n) return count_range(kMostBatch) + " series";
                 o.remote_write.batch = *n;
                 return std::nullopt;
               }},
              {"remote-write-timeout", 0, "DURATION",
               "wait at most DURATION at the end for a receiver to take the "
               "final snapshot (default 30s)",
               [](const char* v, Options& o) {
                 return take_duration(v, 0.001, "from 1ms to a year",
                                      o.remote_write.timeout);
               }},
              {"remote-write-stale", 0, nullptr,
               "after the final snapshot, mark every series stale, so that the "
               "receiver ends them at once",
               [](const char*, Options& o) -> Problem {
                 o.remote_write.stale = true;
                 return std::nullopt;
               }},
              {"remote-write-header", 0, "NAME=VALUE",
               "send header NAME with every request, such as a tenant's "
               "X-Scope-OrgID; repeat it for several (not one metrics-tee sets "
               "itself)",
               take_header, /*show_value=*/false},
          }};
}

// The tool's own messages.
OptionGroup message_options() {
  return {"Messages:",
          {
              {"log-level", 0, "LEVEL",
               "say on standard error errors only (error), also warnings "
               "(warn), or also what the run does (info, the default)",
               [](const char* v, Options& o) -> Problem {
                 const std::optional<LogLevel> level = parse_log_level(v);
                 if (!level) return std::string("use error, warn or info");
                 o.log_level = *level;
                 return std::nullopt;
               }},
              {"log-format", 0, "FORMAT",
               "write those messages as text (the default, \"metrics-tee: "
               "...\"), logfmt or json, one line each",
               [](const char* v, Options& o) -> Problem {
                 const std::optional<LogFormat> format = parse_log_format(v);
                 if (!format) return std::string("use text, logfmt or json");
                 o.log_format = *format;
                 return std::nullopt;
               }},
          }};
}

// Help and version.
OptionGroup help_options() {
  return {"",
          {
              {"help", 'h', nullptr, "show this help and exit",
               [](const char*, Options& o) -> Problem {
                 o.help = true;
                 return std::nullopt;
               }},
              {"version", 'V', nullptr,
               "show the version, the revision and the build date, and exit",
               [](const char*, Options& o) -> Problem {
                 o.version = true;
                 return std::nullopt;
               }},
          }};
}

// Every option, in the order --help lists them.
const std::vector<OptionGroup>& option_table() {
  static const std::vector<OptionGroup> table = {
      output_options(), series_options(),       following_options(),
      live_options(),   remote_write_options(), message_options(),
      help_options(),
  };
  return table;
}

// The rows in table order, for getopt_long's values: a row's letter, or
// kFirstLongValue and its index.
constexpr int kFirstLongValue = 256;

std::vector<const OptionRow*> rows_in_order() {
  std::vector<const OptionRow*> rows;
  for (const OptionGroup& group : option_table()) {
    for (const OptionRow& row : group.rows) rows.push_back(&row);
  }
  return rows;
}

// "--NAME", as messages name an option.
std::string flag(const OptionRow& row) { return std::string("--") + row.name; }

// Takes the option getopt_long returned as `value_code` with `argument`.
// Returns what is wrong, naming the option; an empty text when getopt_long
// has said it.
Problem take_option(const std::vector<const OptionRow*>& rows, int value_code,
                    const char* argument, Options& options) {
  const OptionRow* row = nullptr;
  if (value_code >= kFirstLongValue &&
      value_code - kFirstLongValue < static_cast<int>(rows.size())) {
    row = rows[static_cast<std::size_t>(value_code - kFirstLongValue)];
  }
  for (const OptionRow* candidate : rows) {
    if (candidate->letter != 0 && candidate->letter == value_code) {
      row = candidate;
    }
  }
  if (row == nullptr) return std::string();  // getopt_long has said it
  Problem problem = row->take(argument, options);
  if (!problem) return std::nullopt;
  if (row->argument == nullptr || !row->show_value) {
    return "bad " + flag(*row) + ": " + *problem;
  }
  return "bad " + flag(*row) + " '" + shown(argument) + "': " + *problem;
}

// `text` wrapped into lines of at most `width` columns; the first line has
// `first` columns less.
std::vector<std::string> wrapped(std::string_view text, std::size_t width,
                                 std::size_t first) {
  std::vector<std::string> lines(1);
  std::size_t room = width - first;
  while (!text.empty()) {
    const std::size_t space = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, space);
    text.remove_prefix(std::min(space + 1, text.size()));
    std::string& line = lines.back();
    if (!line.empty() && line.size() + 1 + word.size() > room) {
      lines.emplace_back(word);
      room = width;
    } else {
      if (!line.empty()) line += ' ';
      line += word;
    }
  }
  return lines;
}

// Where the help of an option begins, and how wide --help is.
constexpr std::size_t kHelpColumn = 23;
constexpr std::size_t kHelpWidth = 76;

// The lines of --help for one option.
std::string help_of(const OptionRow& row) {
  std::string names = row.letter != 0
                          ? std::string("  -") + row.letter + ", --" + row.name
                          : std::string("      --") + row.name;
  if (row.argument != nullptr) names += std::string(" ") + row.argument;
  names += names.size() + 2 <= kHelpColumn
               ? std::string(kHelpColumn - names.size(), ' ')
               : std::string(2, ' ');
  const std::vector<std::string> lines =
      wrapped(row.help, kHelpWidth - kHelpColumn, names.size() - kHelpColumn);
  std::string text = names + lines[0] + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    text += std::string(kHelpColumn, ' ') + lines[i] + "\n";
  }
  return text;
}

// Gives the HTTPS targets of --push and --remote-write the --push-ca file
// and the --push-user credentials (unless their URL has its own), with the
// password from the environment. Returns what is wrong, if anything:
// credentials go over HTTPS only, where the server is verified.
Problem apply_credentials(Options& options) {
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

// What is wrong with the options together, if anything.
Problem combination_error(const Options& options) {
  if (options.linger > 0 && !options.listen) {
    return std::string("--linger needs --listen");
  }
  if (options.fold.expire_counters && !options.fold.expire_seconds) {
    return std::string("--expire-counters needs --expire");
  }
  if (options.web_config && !options.listen) {
    return std::string("--web-config needs --listen");
  }
  const RemoteWriteOptions& remote = options.remote_write;
  const RemoteWriteOptions defaults;
  if (remote.receivers.empty() &&
      (!remote.labels.empty() || remote.batch != defaults.batch ||
       remote.timeout != defaults.timeout || remote.stale ||
       !remote.headers.empty())) {
    return std::string("the --remote-write-* options need --remote-write");
  }
  return std::nullopt;
}

// What is wrong with the inputs for --follow, if anything.
Problem follow_error(const Options& options) {
  if (!options.follow) {
    if (options.file_label || options.quiet_follow) {
      return std::string("--file-label and --quiet-follow need --follow");
    }
    return std::nullopt;
  }
  if (std::find(options.inputs.begin(), options.inputs.end(), "-") !=
      options.inputs.end()) {
    return std::string(
        "--follow follows files by name: name them (standard input has no "
        "name to follow)");
  }
  std::vector<std::string> sorted = options.inputs;
  std::sort(sorted.begin(), sorted.end());
  const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
  if (twice != sorted.end()) {
    // Its lines would be counted twice.
    return "--follow: '" + shown(*twice) + "' is named twice";
  }
  if (std::optional<std::string> same = same_file_named_twice(options.inputs)) {
    return same;
  }
  if (options.linger > 0) {
    return std::string("--linger needs an input that ends; --follow does not");
  }
  return std::nullopt;
}

}  // namespace

ParsedOptions parse_options(int argc, char** argv) {
  const std::vector<const OptionRow*> rows = rows_in_order();
  std::vector<option> long_options;
  std::string letters;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const OptionRow& row = *rows[i];
    const int has_argument =
        row.argument != nullptr ? required_argument : no_argument;
    long_options.push_back(
        {row.name, has_argument, nullptr,
         row.letter != 0 ? row.letter : kFirstLongValue + static_cast<int>(i)});
    if (row.letter != 0) {
      letters += row.letter;
      if (row.argument != nullptr) letters += ':';
    }
  }
  long_options.push_back({nullptr, 0, nullptr, 0});

  Options options;
  options.jobs = default_jobs();
  optind = 0;  // start afresh, so that the parser can be called again
  for (int c; (c = getopt_long(argc, argv, letters.c_str(), long_options.data(),
                               nullptr)) != -1;) {
    if (Problem error = take_option(rows, c, optarg, options)) {
      return {std::nullopt, std::move(*error)};
    }
  }
  for (int i = optind; i < argc; ++i) options.inputs.emplace_back(argv[i]);
  if (options.inputs.empty()) options.inputs.emplace_back("-");
  if (options.help || options.version) return {std::move(options), ""};
  Problem error = combination_error(options);
  if (!error) error = apply_credentials(options);
  if (!error) error = follow_error(options);
  if (!error && options.output) {
    error = output_path_error("--output", *options.output, options.inputs);
  }
  if (!error && options.state) {
    error = output_path_error("--state", *options.state, options.inputs);
  }
  if (!error && options.output && options.state &&
      same_file(*options.output, *options.state)) {
    error = "--output and --state name the same file '" +
            shown(*options.state) + "' (name two)";
  }
  if (error) return {std::nullopt, std::move(*error)};
  return {std::move(options), ""};
}

std::string help_text() {
  std::string text =
      "Usage: metrics-tee [OPTIONS] [FILE...]\n"
      "Copy FILEs (or standard input) to standard output unchanged, capture "
      "the\n"
      "metric lines in them, and at the end write what the metrics add up "
      "to.\n"
      "\n"
      "A metric line is a tag, a name and a number, separated by spaces:\n"
      "  [metric:counter] requests_served 1    counters add up\n"
      "  [metric:gauge] queue_depth 17.5       gauges keep the latest value\n";
  for (const OptionGroup& group : option_table()) {
    text += "\n";
    if (*group.heading != '\0') text += std::string(group.heading) + "\n";
    for (const OptionRow& row : group.rows) text += help_of(row);
  }
  text += R"(
A DURATION is a number of seconds (15, 0.5) or a number with a unit, as in
Prometheus: 500ms, 15s, 5m, 1h, 1h30m, 1d, 1w, 1y.

With no FILE, or when FILE is -, read standard input. The snapshot is also
written when SIGINT, SIGTERM or SIGHUP ends the run, and SIGUSR1 writes it
at once while the run goes on.

Exit status: 0 when every metric line read was folded (but those that
--max-series drops) and every byte was copied and written; 1 if an input
could not be read, an output or the state could not be written, a push
failed, a remote-write receiver did not take the final snapshot or memory
ran out; 2 for a usage error (an -o or --state path that names an input or
is in a folder that is missing or not writable among them) or a --state
file that cannot be used (left as it is); 128+N after signal N.

Examples:
  long_job 2>&1 | metrics-tee
  ./run_benchmarks | metrics-tee -q -f prometheus -o bench.prom
  metrics-tee -F -q --state state.json --listen :9123 app.log worker.log

Documentation: man metrics-tee, or docs/metrics-tee.md in the source.
)";
  return text;
}

}  // namespace metrics_tee
