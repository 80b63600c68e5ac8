// Reading the command line with getopt_long from the option table
// (option_table.cc), the checks of options that go together, and --help.

#include "program/options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "fold/sharded_fold.h"
#include "program/follow_source.h"
#include "program/option_table.h"
#include "program/option_values.h"
#include "program/output_paths.h"

namespace metrics_tee {

namespace {

// The rows in table order, for getopt_long's values: a row's letter, or
// kFirstLongValue and its index.
constexpr int kFirstLongValue = 256;

// The pointers lead into the table that option_table() returns by reference. parse_options() turns
// a row's index here into a getopt_long value and take_option() turns it back, so both must use
// the same vector.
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
  // A row at index 3 without a letter comes back as 259; letters are chars and so stay below 256.
  // For an unknown option or a missing value getopt_long returns '?', which leaves the row null as
  // long as no row has that letter.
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
  // A flag has no value to quote: its argument is null and must not reach shown().
  if (row->argument == nullptr || !row->show_value) {
    return "bad " + flag(*row) + ": " + *problem;
  }
  return "bad " + flag(*row) + " '" + shown(argument) + "': " + *problem;
}

// `text` wrapped into lines of at most `width` columns; the first line has
// `first` columns less.
std::vector<std::string> wrapped(std::string_view text, std::size_t width,
                                 std::size_t first) {
  // One empty line from the start, so that help_of() can read lines[0] even when the help is
  // empty.
  std::vector<std::string> lines(1);
  std::size_t room = width - first;
  while (!text.empty()) {
    const std::size_t space = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, space);
    text.remove_prefix(std::min(space + 1, text.size()));
    std::string& line = lines.back();
    // A word too long for any line still gets one, unbroken, so such a line can exceed the width.
    if (!line.empty() && line.size() + 1 + word.size() > room) {
      // The word is a view of the caller's text and not of `lines`, so it stays valid as the
      // vector grows; `line` may dangle from here on and is not used again in this round.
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
  // Six spaces stand in for "  -x, ", so that the long names line up.
  std::string names = row.letter != 0
                          ? std::string("  -") + row.letter + ", --" + row.name
                          : std::string("      --") + row.name;
  if (row.argument != nullptr) names += std::string(" ") + row.argument;
  // Names of up to 21 columns are padded to 23. Longer ones get two spaces and push their help to
  // the right: 30 columns become 32, so the first line of help has 53 - 9 = 44 columns left.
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
  // The pointers lead into `options`, so that the last loop writes to the real targets; no
  // receiver may be added or moved meanwhile. Every refusal comes before that loop, so an error
  // leaves the options as they were.
  std::vector<std::pair<const char*, PushTarget*>> targets;
  if (options.push) targets.push_back({"--push", &*options.push});
  for (PushTarget& receiver : options.remote_write.receivers) {
    targets.push_back({"--remote-write", &receiver});
  }
  bool any_tls = false;
  for (const auto& [option, target] : targets) {
    if (!target->tls && !target->user.empty()) {
      return std::string(option) + ": credentials in '" + target->url +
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
    // Only a variable that is not set is refused; one set to an empty text is taken.
    password = std::getenv(kPushPasswordVariable);
    if (password == nullptr) {
      return std::string("--push-user needs the password in ") +
             kPushPasswordVariable;
    }
  }
  for (const auto& [option, target] : targets) {
    if (!target->tls) continue;
    if (options.push_ca) target->ca_file = *options.push_ca;
    // A user in the target's own URL wins, though that target still gets the CA file.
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
  // batch and timeout hold a value even when not given, so a difference from a fresh
  // RemoteWriteOptions is what shows their use; naming the default value itself passes.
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
  // parse_options() has already put "-" in for an empty list, so --follow with no file is refused
  // here as well.
  if (std::find(options.inputs.begin(), options.inputs.end(), "-") !=
      options.inputs.end()) {
    return std::string(
        "--follow follows files by name: name them (standard input has no "
        "name to follow)");
  }
  // Sorting a copy brings equal names together and leaves the inputs in the order given: a, b, a
  // becomes a, a, b.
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

// Builds getopt_long's two descriptions of the options from the rows, lets take_option() fill in
// Options one option at a time, then adds the inputs and checks the whole. The first error ends
// the work, and the half-filled options are not returned.
ParsedOptions parse_options(int argc, char** argv) {
  const std::vector<const OptionRow*> rows = rows_in_order();
  std::vector<option> long_options;
  std::string letters;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const OptionRow& row = *rows[i];
    const int has_argument =
        row.argument != nullptr ? required_argument : no_argument;
    // The null third field makes getopt_long return the fourth one instead of storing it through a
    // pointer.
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
    // A present but empty text counts as an error here, so an option that getopt_long has
    // complained of stops the reading too.
    if (Problem error = take_option(rows, c, optarg, options)) {
      return {std::nullopt, std::move(*error)};
    }
  }
  // GNU getopt_long moves file names behind the options as it goes, so they all stand from optind
  // on.
  for (int i = optind; i < argc; ++i) options.inputs.emplace_back(argv[i]);
  if (options.inputs.empty()) options.inputs.emplace_back("-");
  // --help and --version work beside options that do not go together, but a bad value met in the
  // loop has already ended in an error.
  if (options.help || options.version) return {std::move(options), ""};
  // Each check runs only when those before it found nothing. follow_error() and the path checks
  // need the list of inputs complete, which it is by now.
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
  // The newline right after the opening parenthesis gives the blank line after the last option.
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
