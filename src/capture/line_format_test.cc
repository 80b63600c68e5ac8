/*
 * Pins down the metric line format from tables of inputs and expected results: the fixed texts,
 * the marker search, the tag comparison and the full parse. The parser is reached through the
 * public Capture members parse_line(), is_metric() and parse_type(), which are const and leave the
 * queue alone, so one capture serves a whole table. Inputs with zero bytes are written as
 * std::string literals, because a plain C string would end at the first one.
 */
#include "metrics/line_format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "metrics/capture.h"
#include "support/event_testing.h"

namespace vorel::metrics {
namespace {

using namespace std::string_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr MetricType kCounter = MetricType::counter;
constexpr MetricType kGauge = MetricType::gauge;
constexpr MetricType kOther = MetricType::unrecognized;

TEST(LineFormat, TagsAndMarkerHaveTheirFixedTexts) {
  EXPECT_EQ(counter_tag, "[metric:counter]");
  EXPECT_EQ(gauge_tag, "[metric:gauge]");
  EXPECT_EQ(metric_marker, "[metric:");
  // The sizes catch a stray byte at either end: the marker's 8 bytes plus "counter]" make 16, plus
  // "gauge]" 14.
  EXPECT_EQ(counter_tag.size(), 16u);
  EXPECT_EQ(gauge_tag.size(), 14u);
  EXPECT_EQ(metric_marker.size(), 8u);
}

// The values take two routes. Plain decimals such as -0.25, and 7.5 in "7.5kB", go through
// from_chars; a tab, a plus sign, an exponent, 0x, inf and nan fall back to strtod_l. Rejection
// depends on the token count first: a trailing space adds an empty fourth token, so "hits 3 "
// fails, while "hits " has three tokens and fails because the empty value holds no number.
// Literals such as "\0" "1" are split because "\01" would be a single byte.
TEST(ParseLine, ReadsTagNameAndValue) {
  const struct {
    std::string line;
    std::optional<MetricEvent> want;
  } cases[] = {
      {"[metric:counter] hits 3", MetricEvent{"hits", kCounter, 3}},
      {"[metric:gauge] load -0.25", MetricEvent{"load", kGauge, -0.25}},
      {"[metric:timer] t 4", MetricEvent{"t", kOther, 4}},
      {"[metric:counter]   hits   3", MetricEvent{"hits", kCounter, 3}},
      {"[metric:counter] requests_served 1",
       MetricEvent{"requests_served", kCounter, 1}},
      // The tag is only the first token: anything there is read as one.
      {"[Metric:counter] hits 3", MetricEvent{"hits", kOther, 3}},
      {"[metric:counter]x hits 3", MetricEvent{"hits", kOther, 3}},
      {"[metric:gauge] [metric:counter] 2",
       MetricEvent{"[metric:counter]", kGauge, 2}},
      {"a b 3", MetricEvent{"b", kOther, 3}},
      // A leading space gives an empty first token.
      {" [metric:counter] 3", MetricEvent{"[metric:counter]", kOther, 3}},
      {"   [metric:counter] 3", MetricEvent{"[metric:counter]", kOther, 3}},
      // Only spaces separate: other bytes belong to the tokens.
      {"[metric:counter] h\tits 3", MetricEvent{"h\tits", kCounter, 3}},
      {"[metric:counter] \xC3\xA9\x01 3",
       MetricEvent{"\xC3\xA9\x01", kCounter, 3}},
      {"[metric:counter] a\0b 3"s, MetricEvent{"a\0b"s, kCounter, 3}},
      // The value is what strtod reads from the start of the last token.
      {"[metric:gauge] size 7.5kB", MetricEvent{"size", kGauge, 7.5}},
      {"[metric:gauge] lat 12ms", MetricEvent{"lat", kGauge, 12}},
      {"[metric:counter] hits 1\r", MetricEvent{"hits", kCounter, 1}},
      {"[metric:counter] hits \t+1", MetricEvent{"hits", kCounter, 1}},
      {"[metric:gauge] g 0x10", MetricEvent{"g", kGauge, 16}},
      {"[metric:gauge] g 0x1p-2", MetricEvent{"g", kGauge, 0.25}},
      {"[metric:gauge] g 1e3", MetricEvent{"g", kGauge, 1000}},
      {"[metric:gauge] g .5", MetricEvent{"g", kGauge, 0.5}},
      {"[metric:gauge] g -0", MetricEvent{"g", kGauge, -0.0}},
      {"[metric:gauge] g 1,5", MetricEvent{"g", kGauge, 1}},
      {"[metric:gauge] g 3\0"
       "9"s,
       MetricEvent{"g", kGauge, 3}},
      {"[metric:gauge] g inf", MetricEvent{"g", kGauge, kInf}},
      {"[metric:gauge] g -Infinity", MetricEvent{"g", kGauge, -kInf}},
      {"[metric:gauge] g nan", MetricEvent{"g", kGauge, kNaN}},
      {"[metric:gauge] g NaN(123)", MetricEvent{"g", kGauge, kNaN}},
      {"[metric:gauge] g 1e-300", MetricEvent{"g", kGauge, 1e-300}},
      // Not exactly three tokens.
      {"", std::nullopt},
      {"[metric:counter]", std::nullopt},
      {"[metric:counter]  5", std::nullopt},
      {"[metric:counter] hits", std::nullopt},
      {"[metric:counter] hits 3 ", std::nullopt},
      {"[metric:counter] hits 3    ", std::nullopt},
      {"[metric:counter] hits 3 4", std::nullopt},
      {"[metric:counter]\thits 3", std::nullopt},
      {"   ", std::nullopt},
      // No number at the start of the value, or one out of range.
      {"[metric:counter] hits ", std::nullopt},
      {"[metric:counter] hits abc", std::nullopt},
      {"[metric:counter] hits +", std::nullopt},
      {"[metric:counter] hits \0"
       "1"s,
       std::nullopt},
      {"[metric:gauge] big 1e999", std::nullopt},
      {"[metric:gauge] big -1e999", std::nullopt},
      {"[metric:gauge] tiny 1e-400", std::nullopt},
  };
  const Capture capture(true);
  for (const auto& c : cases) {
    // PrintToString escapes zero and control bytes, so the failing line stays readable in the
    // report.
    SCOPED_TRACE(::testing::PrintToString(c.line));
    const std::optional<MetricEvent> got = capture.parse_line(c.line);
    // Ends the test on a mismatch. Past this point both sides hold an event or neither does, so
    // testing got alone is enough before c.want is dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // Plain == on the values would fail the nan cases, as NaN is unequal to itself.
      EXPECT_TRUE(testing::SameEvent(*got, *c.want));
    }
  }
}

// The enabled flag is consulted by tee() alone, so a capture that queues nothing can still parse.
TEST(ParseLine, IgnoresWhetherTheCaptureIsEnabled) {
  const Capture off(false);
  const std::optional<MetricEvent> got = off.parse_line("[metric:gauge] g 2");
  ASSERT_TRUE(got);
  EXPECT_TRUE(testing::SameEvent(*got, MetricEvent{"g", kGauge, 2}));
}

TEST(ParseLine, ReadsLongLines) {
  // A name of 1,048,576 bytes must come back whole: the parser sets no length limit of its own.
  const std::string name(1 << 20, 'n');
  const std::optional<MetricEvent> got =
      Capture(true).parse_line(counter_tag + " " + name + " 2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, name);

  // The line has 100,001 tokens. FirstTokens keeps the first three and counts the rest, so the
  // line is refused for its count without storing the others.
  std::string many_tokens = counter_tag;
  for (int i = 0; i < 100000; ++i) many_tokens += " x";
  EXPECT_FALSE(Capture(true).parse_line(many_tokens));
}

// Each row takes a different way through the parser. "g 1" is read without strtod_l; "g x" reaches
// it, and read_value() puts back the errno it had cleared; "g" has two tokens and stops before any
// conversion. The last two overflow and underflow, and there ERANGE stays in place of the earlier
// value.
TEST(ParseLine, ChangesErrnoOnlyForARangeError) {
  const Capture capture(true);
  const struct {
    const char* line;
    // EINTR stands for an error left by the host: the parser does not set it, so finding it
    // afterwards shows that it was preserved.
    int errno_before;
    int errno_after;
  } cases[] = {
      {"[metric:gauge] g 1", 0, 0},
      {"[metric:gauge] g 1", EINTR, EINTR},
      {"[metric:gauge] g x", EINTR, EINTR},
      {"[metric:gauge] g", EINTR, EINTR},
      {"[metric:gauge] g 1e999", 0, ERANGE},
      {"[metric:gauge] g 1e-400", EINTR, ERANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Set after SCOPED_TRACE has done its own work, so that parse_line() is the one call between
    // this and the check.
    errno = c.errno_before;
    (void)capture.parse_line(c.line);
    EXPECT_EQ(errno, c.errno_after);
  }
}

// The marker alone counts as a match even though parse_line() would refuse such a line. The search
// goes by the string's length, so a zero byte ahead of the marker does not hide it.
TEST(IsMetric, FindsTheMarkerAnywhere) {
  const struct {
    std::string line;
    bool want;
  } cases[] = {
      {"[metric:", true},
      {"[metric:counter] hits 3", true},
      {"12:00:01 INFO [metric:gauge] load 0.5", true},
      {"trailing [metric:", true},
      {"\0[metric:"s, true},
      {"", false},
      {"[metric", false},
      {"[Metric:counter] hits 3", false},
      {"[METRIC:counter] hits 3", false},
      {"[ metric:counter] hits 3", false},
      {"metric:counter hits 3", false},
  };
  // Disabled on purpose: is_metric() answers the same whether or not tee() would queue the line.
  const Capture capture(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(capture.is_metric(c.line), c.want);
  }
}

// A prefix or a longer token must not match. The last case is the counter tag plus a zero byte, 17
// bytes against 16; a comparison that stopped at the zero byte would take it for a counter.
TEST(ParseType, ComparesTheWholeToken) {
  const struct {
    std::string token;
    MetricType want;
  } cases[] = {
      {"[metric:counter]", kCounter},
      {"[metric:gauge]", kGauge},
      {"", kOther},
      {"[metric:counter] ", kOther},
      {"[metric:counter]]", kOther},
      {"[metric:Counter]", kOther},
      {"[metric:gauge", kOther},
      {"[metric:timer]", kOther},
      {"[metric:counter]\0"s, kOther},
  };
  const Capture capture(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.token));
    EXPECT_EQ(capture.parse_type(c.token), c.want);
  }
}

}  // namespace
}  // namespace vorel::metrics
