/*
 * Pins down the exact text of each format, along with number formatting, terminal escaping and
 * Prometheus naming. Most tests run the whole-string render() or a small helper on literal input
 * and compare every byte, so any change in spacing, key order or escaping shows up here. The
 * naming and escaping rules are tables of cases, where a new rule needs only a new row. Rendering
 * through a refusing sink, the tool's own counters and SnapshotRenderer are not exercised.
 */
#include "snapshot_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "text_escape.h"

namespace metrics_tee {
namespace {

using namespace std::string_literals;
using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

constexpr MetricType kCounter = MetricType::counter;
constexpr MetricType kGauge = MetricType::gauge;
constexpr MetricType kOther = MetricType::unrecognized;

// The rows sit on both sides of the switch to scientific form: 1.5e-7 is written in full and 1e-8
// is not, 2e8 is and 1e21 is not. Doubles near 1.2e17 are 16 apart, so 123456789012345678 is
// stored, and printed, as 123456789012345680. Negative zero keeps its sign.
TEST(FormatValue, IsTheShortestTextThatReadsBack) {
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {3, "3"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {2e8, "200000000"},
      {123456789012345678.0, "123456789012345680"},
      {1e21, "1e+21"},
      {1.5e-7, "0.00000015"},
      {1e-8, "1e-08"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_value(c.value), c.want);
  }
  // Reading back must give the identical double, so plain equality is right here. The values
  // include the smallest subnormal and the largest finite double.
  for (double v : {0.1 + 0.2, 1.0 / 3, 5e-324, 1.7976931348623157e308}) {
    const std::string text = format_value(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

// Beyond plain control bytes, the rows cover characters that are valid UTF-8 but still escaped, a
// C1 control and a bidirectional override, and malformed input: a stray byte, a cut sequence, an
// overlong form and a surrogate. Each is escaped byte by byte. The names are std::string because
// one of them ends in a NUL, which a C string would lose.
TEST(TerminalSafe, EscapesWhatWouldDisturbATerminal) {
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"requests_served", "requests_served"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"a\\b", "a\\\\b"},
      {"a\x1b[31mred", "a\\x1b[31mred"},
      {"tab\there", "tab\\x09here"},
      {"nul\0"s, "nul\\x00"},
      {"\x7f", "\\x7f"},
      {"c1\xC2\x9B", "c1\\xc2\\x9b"},
      {"bidi\xE2\x80\xAE", "bidi\\xe2\\x80\\xae"},
      {"bad\xFF", "bad\\xff"},
      {"cut\xE2\x82", "cut\\xe2\\x82"},
      {"overlong\xC0\xAF", "overlong\\xc0\\xaf"},
      {"surrogate\xED\xA0\x80", "surrogate\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    // Prints the name in escaped form, since the raw bytes could garble the failure message.
    EXPECT_EQ(terminal_safe(c.name), c.want)
        << ::testing::PrintToString(c.name);
  }
}

// The accented name is five bytes but four columns wide, so it gets eight spaces to reach the
// twelve columns of latency_ms plus the gap. Counting bytes would give seven. The last column is
// not padded.
TEST(RenderTable, AlignsColumns) {
  const std::vector<MetricEvent> metrics = {
      {"caf\xC3\xA9", kCounter, 3},
      {"latency_ms", kGauge, 1.5},
      {"r", kOther, -1},
  };
  EXPECT_EQ(render(Format::table, metrics),
            "NAME        TYPE          VALUE\n"
            "caf\xC3\xA9        counter       3\n"
            "latency_ms  gauge         1.5\n"
            "r           unrecognized  -1\n");
  EXPECT_EQ(render(Format::table, {}), "NAME  TYPE  VALUE\n");
}

// The name ending in 0xFF cannot be carried by JSON, so it shows a replacement character and adds
// name_hex with the exact bytes 62 61 64 ff.
TEST(RenderJson, WritesOneObjectPerMetric) {
  const std::vector<MetricEvent> metrics = {
      {"a\"b\\c\n\x01", kCounter, 3},
      {"bad\xFF", kGauge, -0.5},
      {"n", kOther, std::numeric_limits<double>::quiet_NaN()},
  };
  EXPECT_EQ(render(Format::json, metrics),
            "[\n"
            "  {\"name\": \"a\\\"b\\\\c\\n\\u0001\", \"type\": \"counter\", "
            "\"value\": 3},\n"
            "  {\"name\": \"bad\xEF\xBF\xBD\", \"name_hex\": \"626164ff\", "
            "\"type\": \"gauge\", \"value\": -0.5},\n"
            "  {\"name\": \"n\", \"type\": \"unrecognized\", \"value\": "
            "\"NaN\"}\n"
            "]\n");
  EXPECT_EQ(render(Format::json, {}), "[]\n");
}

TEST(RenderPrometheus, WritesHelpTypeAndSample) {
  const std::vector<MetricEvent> metrics = {
      {"requests", kCounter, 3},
      {"temp", kGauge, std::numeric_limits<double>::infinity()},
      {"x", kOther, 1},
  };
  EXPECT_EQ(render(Format::prometheus, metrics),
            "# HELP requests_total counter \"requests\" captured by "
            "metrics-tee\n"
            "# TYPE requests_total counter\n"
            "requests_total 3\n"
            "# HELP temp gauge \"temp\" captured by metrics-tee\n"
            "# TYPE temp gauge\n"
            "temp +Inf\n"
            "# HELP x unrecognized \"x\" captured by metrics-tee\n"
            "# TYPE x untyped\n"
            "x 1\n");
}

// The C++ literal doubles every backslash once more: the eight before b are four in the output,
// which a scraper reads as two.
TEST(RenderPrometheus, HelpShowsAnyNameWithOnlyHelpEscapes) {
  // Read back by a scraper, the help text holds the terminal-safe name
  // a\\b\x0a: a doubled backslash, then an escaped newline byte.
  EXPECT_EQ(render(Format::prometheus, {{"a\\b\n", kGauge, 1}}),
            "# HELP a_b_ gauge \"a\\\\\\\\b\\\\x0a\" captured by metrics-tee\n"
            "# TYPE a_b_ gauge\n"
            "a_b_ 1\n");
}

// Expected names are in input order, although preference is not. In the row with x and x_total,
// the counter would become x_total, but the gauge uses that name exactly and keeps it, so the
// counter moves to x_2_total, the number going before the suffix. The accented letter is two bytes
// and gives two underscores, followed by the one in _total.
TEST(PrometheusNames, KeepValidNamesAndNeverMergeTwoMetrics) {
  const struct {
    const char* what;
    std::vector<MetricEvent> metrics;
    std::vector<std::string> want;
  } cases[] = {
      {"valid names stay",
       {{"a:b_c9", kGauge, 1}, {"_x", kOther, 1}, {"done_total", kCounter, 1}},
       {"a:b_c9", "_x", "done_total"}},
      {"counters get _total",
       {{"hits", kCounter, 1}, {"hits_totals", kCounter, 1}},
       {"hits_total", "hits_totals_total"}},
      {"other bytes become _",
       {{"9lives", kGauge, 1},
        {"", kGauge, 1},
        {"a.b-c d", kGauge, 1},
        {"caf\xC3\xA9", kCounter, 1}},
       {"_9lives", "_", "a_b_c_d", "caf___total"}},
      {"a name used exactly wins over an added _total",
       {{"x", kCounter, 1}, {"x_total", kGauge, 1}},
       {"x_2_total", "x_total"}},
      {"valid names win over replaced ones",
       {{"a-b", kGauge, 1}, {"a_b", kGauge, 1}, {"a.b", kGauge, 1}},
       {"a_b_2", "a_b", "a_b_3"}},
      {"a number taken already is skipped",
       {{"a-b", kGauge, 1}, {"a_b", kGauge, 1}, {"a_b_2", kGauge, 1}},
       {"a_b_3", "a_b", "a_b_2"}},
  };
  for (const auto& c : cases) {
    // Adds the row's description to a failure, which otherwise would not tell which case broke.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(prometheus_names(c.metrics), c.want);
  }
}

}  // namespace
}  // namespace metrics_tee
