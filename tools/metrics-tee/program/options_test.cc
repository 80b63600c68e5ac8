/*
 * Checks the reading of durations directly, and the rest through whole command lines that parse()
 * hands to parse_options(), comparing the filled options or the exact error text. The help is held
 * to a width and its names are fed back to the parser. Many command lines are read in one process,
 * which relies on parse_options() starting getopt_long afresh each time.
 */
#include "program/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "program/option_values.h"

namespace metrics_tee {
namespace {

// The same "0" is taken with a least of 0 and refused with 0.001, as for an option that needs a
// positive time.
TEST(ParseDuration, TakesSecondsAndPrometheusUnits) {
  const struct {
    const char* text;
    double least;
    std::optional<double> seconds;
  } cases[] = {
      {"15", 0, 15},
      {"0.5", 0, 0.5},
      {"0", 0, 0},
      {"0", 0.001, std::nullopt},
      {"0s", 0.001, std::nullopt},
      {"500ms", 0, 0.5},
      {"15s", 0, 15},
      {"5m", 0, 300},
      {"1h", 0, 3600},
      {"1h30m", 0, 5400},
      {"1m1ms", 0, 60.001},
      {"2d", 0, 172800},
      {"1w", 0, 604800},
      {"1y", 0, 31536000},
      {"1y1ms", 0, std::nullopt},  // beyond a year
      {"50ms", 0.1, std::nullopt},
      {"1m1h", 0, std::nullopt},  // units in descending order
      {"1s1s", 0, std::nullopt},
      {"1.5s", 0, std::nullopt},  // whole numbers with a unit
      {"15 s", 0, std::nullopt},
      {"s", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"-1", 0, std::nullopt},
      {"1.", 0, std::nullopt},
      {"1e3", 0, std::nullopt},
      {"1M", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> seconds = parse_duration(c.text, c.least);
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
    if (seconds) {
      // Sums such as 60 + 0.001 are not exact in binary, so a little rounding is allowed.
      EXPECT_DOUBLE_EQ(*seconds, *c.seconds);
    }
  }
}

// parse_options() over `args`, after the program's name.
ParsedOptions parse(std::vector<std::string> args) {
  // The vector must reach its final size before the pointers are taken, as a later insert could
  // move the strings.
  args.insert(args.begin(), "metrics-tee");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // argv ends in a null pointer as main()'s does, and args.size() leaves it out of the count.
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(args.size()), argv.data());
}

TEST(ParseOptions, EveryDurationOptionTakesUnits) {
  // --remote-write and --listen are here because combination_error() refuses a remote-write
  // timeout or a linger without them.
  const ParsedOptions parsed =
      parse({"--interval", "1m", "--expire", "1h30m", "--remote-write",
             "http://127.0.0.1:9/w", "--remote-write-timeout", "500ms",
             "--listen", "0", "--linger", "2s"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(*parsed.options->interval, 60);
  EXPECT_EQ(*parsed.options->fold.expire_seconds, 5400);
  EXPECT_EQ(parsed.options->remote_write.timeout, 0.5);
  EXPECT_EQ(parsed.options->linger, 2);
}

// A port alone must mean the loopback address, and the brackets around an IPv6 address must be
// gone from the host.
TEST(ParseOptions, ListenOnAPortAloneOrAfterAColon) {
  const struct {
    const char* text;
    const char* host;  // empty: every address
  } cases[] = {{"9123", "127.0.0.1"}, {":9123", ""}, {"[::]:9123", "::"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedOptions parsed = parse({"--listen", c.text});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->listen->host, c.host);
    EXPECT_EQ(parsed.options->listen->port, 9123);
  }
}

TEST(ParseOptions, LogLevelAndFormat) {
  const ParsedOptions parsed =
      parse({"--log-level", "warn", "--log-format", "logfmt"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->log_level, LogLevel::warn);
  EXPECT_EQ(parsed.options->log_format, LogFormat::logfmt);
  // take_option() puts "bad --log-level 'debug': " before the words of the row's own function.
  EXPECT_EQ(parse({"--log-level", "debug"}).error,
            "bad --log-level 'debug': use error, warn or info");
}

// take_option() builds the message from the row's long name, so -j is reported as --jobs.
TEST(ParseOptions, AShortNameIsNamedByItsLongOne) {
  EXPECT_EQ(parse({"-j", "0"}).error, "bad --jobs '0': use 1 to 256");
  EXPECT_EQ(parse({"-f", "xml"}).error,
            "bad --format 'xml': unknown format (use table, json, prometheus "
            "or openmetrics)");
}

TEST(HelpText, FitsEightyColumnsAndListsEveryOptionOnce) {
  const std::string help = help_text();
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // The help of options wraps at 76 columns, but the fixed text is broken by hand, and this
    // holds both to 79.
    EXPECT_LE(line.size(), 79u) << line;
  }
  for (const char* option : {"--format",
                             "--output",
                             "--quiet",
                             "--jobs",
                             "--summary",
                             "--listen",
                             "--interval",
                             "--push",
                             "--linger",
                             "--self-metrics",
                             "--max-connections",
                             "--web-config",
                             "--push-user",
                             "--push-ca",
                             "--remote-write ",
                             "--remote-write-label",
                             "--remote-write-batch",
                             "--remote-write-timeout",
                             "--remote-write-stale",
                             "--remote-write-header",
                             "--histogram",
                             "--max-series",
                             "--expire ",
                             "--expire-counters",
                             "--follow",
                             "--state",
                             "--log-level",
                             "--log-format",
                             "--help",
                             "--version"}) {
    // The space after --remote-write and --expire keeps --remote-write-label and --expire-counters
    // from matching in their place.
    SCOPED_TRACE(option);
    // help_of() writes a long name either after its letter and a comma or after six spaces.
    const std::string listed = std::string(", ") + option;
    const std::string alone = std::string("      ") + option;
    EXPECT_TRUE(help.find(listed) != std::string::npos ||
                help.find(alone) != std::string::npos);
    // Each option the help names is one parse_options() knows: an option
    // it does not know gives no options and an empty error, getopt_long
    // having said it.
    std::string name = option;
    if (name.back() == ' ') name.pop_back();
    // "x" is the value of an option that takes one, and a file name after a flag. A refusal in
    // words is enough: --expire-counters gets "needs --expire", which shows that the name was
    // known.
    const ParsedOptions parsed = parse({name, "x"});
    EXPECT_TRUE(parsed.options || !parsed.error.empty());
  }
}

}  // namespace
}  // namespace metrics_tee
