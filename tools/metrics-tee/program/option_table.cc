// The rows of the option table, group by group as --help lists them, and
// the functions that take and check each option's value on its own. How
// options go together is checked in options.cc.

#include "program/option_table.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/text_escape.h"
#include "model/histogram.h"
#include "model/prometheus_labels.h"
#include "program/option_values.h"

namespace metrics_tee {

namespace {

// Ties each option's help text to the function that stores its value, so that one row holds both.
// Such a function gets the value's text and the Options to fill, and answers with an empty Problem
// when it took the value or with a message when it did not. Checks too long for a row are the
// take_ functions, some of them shared between groups; the rest are lambdas in the rows.
// option_table() joins the groups once, and the fields filled here are what Run in main.cc later
// acts on. Each limit is given both to parse_count() and to count_range(), which keeps the check
// and its message in step.
constexpr unsigned long kMaxJobs = 256;
// Must fit an int, since --max-connections casts the checked count to one.
constexpr unsigned long kMostConnections = 1000000;
// Needs all 32 bits of an unsigned: it is beyond the largest int, 2147483647, but below
// 4294967295, so a count up to it still fits the unsigned that parse_count() gives back.
constexpr unsigned long kMostSeries = 4000000000;
constexpr unsigned long kMostBatch = 1000000;

// "use 1 to MOST".
std::string count_range(unsigned long most) {
  // The lower end is fixed at 1, so this suits only options for which 0 is no valid count.
  return "use 1 to " + std::to_string(most);
}

// Takes a path that must not be empty.
Problem take_path(const char* value, std::optional<std::string>& field) {
  // Looks at the first byte, so `value` must not be null: this is for rows that name a value, not
  // for flags. A refused path leaves the field as it was.
  if (*value == '\0') return std::string("the path is empty");
  field = value;
  return std::nullopt;
}

// Takes a duration of at least `least` seconds, as parse_duration() reads
// it; `range` says what may be given.
template <typename Field>
Problem take_duration(const char* value, double least, const char* range,
                      Field& field) {
  // The result is in seconds whatever unit was typed: 500ms becomes 0.5 and 1h30m becomes 5400. A
  // value below `least` is refused like one that cannot be read, with the same message.
  const std::optional<double> seconds = parse_duration(value, least);
  if (!seconds) {
    // `range` is only text, not derived from `least`: a caller that changes one has to change the
    // other, as 0.1 goes with "from 100ms to a year".
    return std::string(
               "use a duration such as 500ms, 15s, 5m or 1h30m, or "
               "a number of seconds, ") +
           range;
  }
  // Field is a template parameter because some fields are plain numbers, such as linger, and
  // others are optionals, such as interval, where unset means the option was not given. This
  // assignment serves both, and is reached only with a good value.
  field = *seconds;
  return std::nullopt;
}

// Takes --listen: ":PORT" is every address, as exporters read it; what
// else parse_listen_address() reads.
Problem take_listen(const char* value, Options& options) {
  const std::string_view text(value);
  // The size test sends a lone ":" on to the general parser, as a colon followed by something that
  // is no port also goes, so both get the full message below.
  if (text.size() > 1 && text[0] == ':') {
    if (const std::optional<int> port = parse_port(text.substr(1))) {
      // An empty host is the wildcard address of every family.
      options.listen = ListenAddress{"", *port};
      return std::nullopt;
    }
  }
  // Assigned before it is tested: a failed parse leaves the field empty, and a later --listen
  // replaces an earlier one.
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
  // Without an equals sign there is no BUCKETS to look at, and the rule parser below reports the
  // problem in its own words.
  if (equals != std::string_view::npos) {
    const std::string_view buckets = text.substr(equals + 1);
    // A numeric bound starts with a digit, a dot or a sign, so a first letter means a keyword was
    // intended. The cast is needed because isalpha() is undefined for negative char values, which
    // bytes beyond ASCII can be.
    const bool word = !buckets.empty() &&
                      std::isalpha(static_cast<unsigned char>(buckets[0]));
    // This only picks a clearer message; the rule itself is still parsed below. In
    // "latency=linear" the first four bytes of BUCKETS are "line", not "lin:", so it is reported
    // as unknown, while "lin:1" passes here and is left to the parser. substr() shortens itself
    // for a word of fewer than four bytes.
    if (word && buckets != "default" && buckets.substr(0, 4) != "exp:" &&
        buckets.substr(0, 4) != "lin:") {
      // The message quotes what the user typed, hence terminal_safe() around it.
      return "unknown BUCKETS '" + terminal_safe(buckets) +
             "' (use ascending bounds such as 0.005,0.01,0.1,1, "
             "exp:START,FACTOR,COUNT, lin:START,WIDTH,COUNT or default)";
    }
  }
  std::string error;
  std::optional<HistogramRule> rule = parse_histogram_rule(value, error);
  if (!rule) return error;
  // Appended in command-line order, which has to be kept: the help promises that the first
  // matching pattern wins.
  options.fold.histograms.push_back(std::move(*rule));
  return std::nullopt;
}

// Takes --remote-write URL.
Problem take_receiver(const char* value, Options& options) {
  std::string error;
  std::optional<PushTarget> target = parse_http_url(value, "the URL", error);
  if (!target) {
    // Recognises the case by the wording parse_http_url() uses. If that wording changes, the hint
    // about the usual path silently disappears, though the URL is still refused.
    if (error.find("no path") != std::string::npos) {
      error += " (Prometheus takes remote write at /api/v1/write)";
    }
    return error;
  }
  // Each use adds a receiver, unlike --push, where a later URL replaces the one before.
  options.remote_write.receivers.push_back(std::move(*target));
  return std::nullopt;
}

// Takes --remote-write-label NAME=VALUE; a name given again takes the later
// value.
Problem take_label(const char* value, Options& options) {
  const std::string_view text(value);
  // Only the first equals sign divides the text, so "path=a=b" gives the label path the value
  // "a=b", and "job=" gives job an empty value.
  const std::size_t equals = text.find('=');
  // With no equals sign this is the whole text, which is why the next test has to come before the
  // name is judged.
  const std::string_view name = text.substr(0, equals);
  if (equals == std::string_view::npos) {
    return std::string("use NAME=VALUE");
  }
  // Tested ahead of the general syntax, because underscores are allowed characters there and would
  // not lead to a message about reserved names.
  if (name.substr(0, 2) == "__") {
    return std::string(
        "the name is reserved (names starting with __ are Prometheus's)");
  }
  if (!is_label_name(name)) {
    return std::string(
        "bad name (use letters, digits and _, not first a digit)");
  }
  std::vector<ExtraLabel>& labels = options.remote_write.labels;
  // Drops an earlier label of the same name, so that the list holds a name once. After job=a,
  // instance=x and job=b it holds instance=x, then job=b: the later value also moves to the end.
  // All checks are done by now, so a refused label changes nothing. `name` points into the
  // argument, not into the list, and survives the erase.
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
  // Without an equals sign the name is the whole text; header_error() gets both, so it can tell
  // that case apart.
  const std::string_view name = text.substr(0, text.find('='));
  // Has to come before the value is cut out: with no equals sign, name.size() + 1 lies past the
  // end of the text and substr() would throw std::out_of_range. Headers given twice are both kept
  // here, unlike labels.
  if (Problem error = header_error(text, name)) return error;
  options.remote_write.headers.emplace_back(
      std::string(name), std::string(text.substr(name.size() + 1)));
  return std::nullopt;
}

// What is read and written, and how.
OptionGroup output_options() {
  // A row gives the long name, the short letter or 0, the name of the value or nullptr for a flag,
  // the help text and the function. Lambdas that return a message in one place and std::nullopt in
  // another must spell out Problem as their return type, since the two types cannot be deduced as
  // one.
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
             // Besides stopping the copy, this lets --interval go together with an output that is
             // standard output: Run::prepare() refuses that pair only while the copy goes there.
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
             // Also makes the input loop count lines, as --listen and --self-metrics do; see
             // Run::read_and_send().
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
                 // 0 is refused rather than taken as "no cap", although a max_series of 0 is how
                 // Run::summarize() recognises that no cap was set.
                 if (!n) return count_range(kMostSeries);
                 o.fold.max_series = *n;
                 return std::nullopt;
               }},
              {"expire", 0, "DURATION",
               "drop a gauge, untyped or histogram series from every output "
               "once DURATION (a tenth of a second at least) passes without an "
               "event for it, and free it",
               [](const char* v, Options& o) {
                 // Leaving the option out keeps expire_seconds unset, and the summary then says
                 // nothing of expired series.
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
             // Sends read_inputs() down its other branch, where one FollowSource reads all the
             // files at once instead of one input after another.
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
             // Zero is allowed. read_inputs() turns the seconds into whole milliseconds, cutting
             // off the rest, so 0.0005 becomes 0; a year is about 31.5 billion of them, which is
             // why it converts through long long.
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
             // Silences the reports made while following; the per-file lines that --summary logs
             // at the end still appear.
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
             // The least value keeps out an interval of zero. The same interval paces remote
             // write, which falls back to 15 seconds when this is unset, while file and standard
             // error snapshots are then written only at the end.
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
             // Basic auth joins user and password with a colon and splits at the first one: user
             // "a:b" with password "c" would arrive as user "a" with password "b:c".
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
             // Zero is allowed and means no wait, as Run::execute() lingers only for a value above
             // 0. A signal caught earlier skips the wait too.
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
             // The cast cannot overflow, because the count was checked against kMostConnections.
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
                 // Adds the unit to the shared text: "use 1 to 1000000 series".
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
                 // Only stored here. read_command_line() applies level and format together once
                 // the whole command line has been accepted, so a usage error is logged before
                 // either takes effect.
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
                 // Only a flag: the rest of the command line is still parsed, and an error in it
                 // ends the run with status 2 before any help is shown. Given with --version, help
                 // is what gets printed.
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

}  // namespace

// Every option, in the order --help lists them.
const std::vector<OptionGroup>& option_table() {
  // Built on the first call and kept until the program ends, so references to its rows stay valid.
  // The groups appear in the order written, left to right and then down, so moving an entry moves
  // its section in --help.
  static const std::vector<OptionGroup> table = {
      output_options(), series_options(),       following_options(),
      live_options(),   remote_write_options(), message_options(),
      help_options(),
  };
  return table;
}

}  // namespace metrics_tee
