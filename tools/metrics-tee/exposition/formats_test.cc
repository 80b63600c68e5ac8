/*
 * Pins down the exact text of the formats and the rules by which names that collide are told
 * apart. Small snapshots go through render(), and its output is compared byte for byte with text
 * written out in the test. Where the order in which the input showed the names matters,
 * first_names() builds a snapshot, render_first_seen() writes it, and series_of() or
 * series_by_value() reads the series back. Histograms take their own way through
 * render_histograms(), which pairs each histogram metric with a state.
 */
#include "exposition/formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text_escape.h"

namespace metrics_tee {
namespace {

using namespace std::string_literals;
using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

constexpr MetricType kCounter = MetricType::counter;
constexpr MetricType kGauge = MetricType::gauge;
constexpr MetricType kOther = MetricType::unrecognized;

// The digits are the fewest that give the same double back, so 123456789012345678 comes out as
// 123456789012345680: doubles of that size are 16 apart, and that is the nearest one. The
// infinities and NaN are spelled as Prometheus spells them, and -0 keeps its sign.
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
  // 0.1 + 0.2 needs 17 digits, 5e-324 is the smallest double above zero and the last is the
  // largest finite one. The comparison has to be exact, as a lost last bit would be another value.
  for (double v : {0.1 + 0.2, 1.0 / 3, 5e-324, 1.7976931348623157e308}) {
    const std::string text = format_value(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

// Printable text in well-formed UTF-8 passes as it is, while control bytes, the C1 control U+009B,
// the direction override U+202E and malformed sequences come out byte by byte as \xNN. A backslash
// is doubled, so that a name holding the four characters \x1b cannot be taken for an escaped byte.
TEST(TerminalSafe, EscapesWhatWouldDisturbATerminal) {
  const struct {
    // A std::string and not a char pointer, since one name ends in a NUL byte, which a pointer
    // would lose.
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
    EXPECT_EQ(terminal_safe(c.name), c.want)
        << ::testing::PrintToString(c.name);
  }
}

// Columns are padded by characters and not bytes: the first name has five bytes but four
// characters, and gets eight spaces to reach the twelve columns of "latency_ms" and its gap. The
// last column has no padding, so no line ends in spaces.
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

// JSON text has to be valid Unicode, so the byte FF becomes U+FFFD, and name_hex carries the
// captured bytes (62 61 64 ff) that would otherwise be lost. JSON has no NaN, so that value is
// written as a string.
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

// The family name follows the Prometheus rules, while the HELP line quotes the name as captured:
// "requests" is written as requests_total. An unrecognized type goes out as untyped, with the HELP
// line still telling the captured type.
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

// The backslashes are escaped three times over: one in the name becomes two in the terminal-safe
// form, four in the help text and eight in the C++ literal. The newline becomes \x0a first, so its
// single backslash ends as two in the text. In the family name the two bytes are each replaced by
// '_'.
TEST(RenderPrometheus, HelpShowsAnyNameWithOnlyHelpEscapes) {
  // Read back by a scraper, the help text holds the terminal-safe name
  // a\\b\x0a: a doubled backslash, then an escaped newline byte.
  EXPECT_EQ(render(Format::prometheus, {{"a\\b\n", kGauge, 1}}),
            "# HELP a_b_ gauge \"a\\\\\\\\b\\\\x0a\" captured by metrics-tee\n"
            "# TYPE a_b_ gauge\n"
            "a_b_ 1\n");
}

// `want` lists one family per metric, in the same order, and the metrics' order decides who keeps
// a name. Where a_b_2 is asked for after it was given out, the newcomer starts a chain of its own
// from the stem a_b_2 and becomes a_b_2_2, not a_b_3. The empty name becomes "_", and the two
// bytes of é become two underscores before "_total".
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
      {"the first name keeps a family that a later one of another type wants",
       {{"x", kCounter, 1}, {"x_total", kGauge, 1}},
       {"x_total", "x_total_2"}},
      {"the first name keeps its family, replaced or not",
       {{"a-b", kGauge, 1}, {"a_b", kGauge, 1}, {"a.b", kGauge, 1}},
       {"a_b", "a_b_2", "a_b_3"}},
      {"a name that asks for a number taken already moves on from it",
       {{"a-b", kGauge, 1}, {"a_b", kGauge, 1}, {"a_b_2", kGauge, 1}},
       {"a_b", "a_b_2", "a_b_2_2"}},
      {"a number taken already is skipped",
       {{"a_b_2", kGauge, 1}, {"a-b", kGauge, 1}, {"a_b", kGauge, 1}},
       {"a_b_2", "a_b", "a_b_3"}},
      {"a counter's number goes before _total",
       {{"a.total", kCounter, 1}, {"a_total", kCounter, 1}},
       {"a_total", "a_2_total"}},
      {"many names wanting one take the numbers in order",
       {{"x-", kGauge, 1},
        {"x.", kGauge, 1},
        {"x/", kGauge, 1},
        {"x_", kGauge, 1}},
       {"x_", "x__2", "x__3", "x__4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(prometheus_names(c.metrics), c.want);
  }
}

// A Prometheus family has to be written in one block, so a{x="1"} moves up beside a, ahead of a_b.
// The counters c_total and c ask for one family and differ in labels, so both fit in it; the HELP
// line quotes the first. The comma after the label code="500" is accepted and not written back.
TEST(RenderPrometheus, GroupsAFamilysSeriesWhereItsFirstStands) {
  const std::vector<MetricEvent> metrics = {
      {"a", kGauge, 1},
      {"a_b", kGauge, 2},
      {"a{x=\"1\"}", kGauge, 3},
      {"b{code=\"200\"}", kCounter, 4},
      {"b{code=\"500\",}", kCounter, 5},
      {"c_total{k=\"2\"}", kCounter, 6},
      {"c{k=\"1\"}", kCounter, 7},
  };
  EXPECT_EQ(render(Format::prometheus, metrics),
            "# HELP a gauge \"a\" captured by metrics-tee\n"
            "# TYPE a gauge\n"
            "a 1\n"
            "a{x=\"1\"} 3\n"
            "# HELP a_b gauge \"a_b\" captured by metrics-tee\n"
            "# TYPE a_b gauge\n"
            "a_b 2\n"
            "# HELP b_total counter \"b\" captured by metrics-tee\n"
            "# TYPE b_total counter\n"
            "b_total{code=\"200\"} 4\n"
            "b_total{code=\"500\"} 5\n"
            "# HELP c_total counter \"c_total\" captured by metrics-tee\n"
            "# TYPE c_total counter\n"
            "c_total{k=\"2\"} 6\n"
            "c_total{k=\"1\"} 7\n");
}

// Whether two series are the same is judged on their labels without regard to order and without
// those of empty value, yet the labels are written in the captured order: a_2{y="2",x="1"}. The
// HELP line of a numbered family quotes the name that was asked for, so a reader can tell where
// a_2 came from. A numbered family is shared by series moved from the same wanted family and type,
// as long as their labels differ.
TEST(RenderPrometheus, MovesASeriesThatCollidesToANumberedFamily) {
  const struct {
    const char* what;
    std::vector<MetricEvent> metrics;
    std::string want;
  } cases[] = {
      {"a family has one type",
       {{"a{x=\"1\"}", kGauge, 1}, {"a{x=\"2\"}", kOther, 2}},
       "# HELP a gauge \"a\" captured by metrics-tee\n"
       "# TYPE a gauge\n"
       "a{x=\"1\"} 1\n"
       "# HELP a_2 unrecognized \"a\" captured by metrics-tee\n"
       "# TYPE a_2 untyped\n"
       "a_2{x=\"2\"} 2\n"},
      {"labels in another order are the same series",
       {{"a{x=\"1\",y=\"2\"}", kGauge, 1}, {"a{y=\"2\",x=\"1\"}", kGauge, 2}},
       "# HELP a gauge \"a\" captured by metrics-tee\n"
       "# TYPE a gauge\n"
       "a{x=\"1\",y=\"2\"} 1\n"
       "# HELP a_2 gauge \"a\" captured by metrics-tee\n"
       "# TYPE a_2 gauge\n"
       "a_2{y=\"2\",x=\"1\"} 2\n"},
      {"a, a{} and a label with an empty value are one series",
       {{"a", kGauge, 1}, {"a{x=\"\"}", kGauge, 2}, {"a{}", kGauge, 3}},
       "# HELP a gauge \"a\" captured by metrics-tee\n"
       "# TYPE a gauge\n"
       "a 1\n"
       "# HELP a_2 gauge \"a\" captured by metrics-tee\n"
       "# TYPE a_2 gauge\n"
       "a_2{x=\"\"} 2\n"
       "# HELP a_3 gauge \"a\" captured by metrics-tee\n"
       "# TYPE a_3 gauge\n"
       "a_3 3\n"},
      {"a counter's two spellings are one series",
       {{"x_total{k=\"1\"}", kCounter, 1}, {"x{k=\"1\"}", kCounter, 2}},
       "# HELP x_total counter \"x_total\" captured by metrics-tee\n"
       "# TYPE x_total counter\n"
       "x_total{k=\"1\"} 1\n"
       "# HELP x_2_total counter \"x\" captured by metrics-tee\n"
       "# TYPE x_2_total counter\n"
       "x_2_total{k=\"1\"} 2\n"},
      {"a counter keeps _total last",
       {{"a.total", kCounter, 2}, {"a_total", kCounter, 1}},
       "# HELP a_total counter \"a.total\" captured by metrics-tee\n"
       "# TYPE a_total counter\n"
       "a_total 2\n"
       "# HELP a_2_total counter \"a_total\" captured by metrics-tee\n"
       "# TYPE a_2_total counter\n"
       "a_2_total 1\n"},
      {"series moved from one family share a numbered one",
       {{"a{x=\"1\",}", kGauge, 1},
        {"a{x=\"1\"}", kGauge, 2},
        {"a{y=\"1\",}", kGauge, 3},
        {"a{y=\"1\"}", kGauge, 4}},
       "# HELP a gauge \"a\" captured by metrics-tee\n"
       "# TYPE a gauge\n"
       "a{x=\"1\"} 1\n"
       "a{y=\"1\"} 3\n"
       "# HELP a_2 gauge \"a\" captured by metrics-tee\n"
       "# TYPE a_2 gauge\n"
       "a_2{x=\"1\"} 2\n"
       "a_2{y=\"1\"} 4\n"},
      {"a moved series does not join a family of another name",
       {{"a", kGauge, 1}, {"a_2{k=\"v\"}", kGauge, 2}, {"a{}", kGauge, 3}},
       "# HELP a gauge \"a\" captured by metrics-tee\n"
       "# TYPE a gauge\n"
       "a 1\n"
       "# HELP a_2 gauge \"a_2\" captured by metrics-tee\n"
       "# TYPE a_2 gauge\n"
       "a_2{k=\"v\"} 2\n"
       "# HELP a_3 gauge \"a\" captured by metrics-tee\n"
       "# TYPE a_3 gauge\n"
       "a_3 3\n"},
      {"a name that is not of the form is a plain one",
       {{"a{x=\"1\"}b", kGauge, 1}},
       "# HELP a_x__1__b gauge \"a{x=\"1\"}b\" captured by metrics-tee\n"
       "# TYPE a_x__1__b gauge\n"
       "a_x__1__b 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(Format::prometheus, c.metrics), c.want);
  }
}

// The tool's families are written last but hold their names from the start: the captured
// metrics_tee_lines_read wants metrics_tee_lines_read_total and gets number 2. A captured series
// may not join such a family even with labels that would keep it apart, as x="1" does here.
TEST(RenderPrometheus, SelfMetricsNeverShareANameWithACapturedOne) {
  const std::vector<MetricEvent> metrics = {
      {"metrics_tee_lines_read", kCounter, 5},
      {"metrics_tee_malformed_lines_total{x=\"1\"}", kCounter, 1},
  };
  const SelfCounts self{10, 7, 1};
  std::string text;
  ASSERT_TRUE(
      render(Format::prometheus, metrics, &self, [&](std::string_view piece) {
        text += piece;
        return true;
      }));
  EXPECT_EQ(text,
            "# HELP metrics_tee_lines_read_2_total counter "
            "\"metrics_tee_lines_read\" captured by metrics-tee\n"
            "# TYPE metrics_tee_lines_read_2_total counter\n"
            "metrics_tee_lines_read_2_total 5\n"
            "# HELP metrics_tee_malformed_lines_2_total counter "
            "\"metrics_tee_malformed_lines_total\" captured by metrics-tee\n"
            "# TYPE metrics_tee_malformed_lines_2_total counter\n"
            "metrics_tee_malformed_lines_2_total{x=\"1\"} 1\n"
            "# HELP metrics_tee_lines_read_total Lines metrics-tee read from "
            "its inputs.\n"
            "# TYPE metrics_tee_lines_read_total counter\n"
            "metrics_tee_lines_read_total 10\n"
            "# HELP metrics_tee_metric_lines_total Metric lines metrics-tee "
            "captured.\n"
            "# TYPE metrics_tee_metric_lines_total counter\n"
            "metrics_tee_metric_lines_total 7\n"
            "# HELP metrics_tee_malformed_lines_total Lines metrics-tee "
            "ignored: marked as metric lines, but malformed.\n"
            "# TYPE metrics_tee_malformed_lines_total counter\n"
            "metrics_tee_malformed_lines_total 1\n");
  // Without them, the captured names are as they ask.
  EXPECT_EQ(prometheus_names(metrics),
            (std::vector<std::string>{"metrics_tee_lines_read_total",
                                      "metrics_tee_malformed_lines_total"}));
}

// Families in SelfCounts::more are reserved like the built-in ones, so the captured
// metrics_tee_sent_total gives way even though its label value "x" is not among the tool's.
TEST(RenderPrometheus, FamiliesAHostAddsFollowTheLineCountsAndKeepTheirNames) {
  const std::vector<MetricEvent> metrics = {
      {"metrics_tee_sent_total{url=\"x\"}", kCounter, 5},
  };
  SelfCounts self{10, 7, 1};
  // The first url holds a quote, a backslash and a newline, the three characters the text format
  // escapes in a label value. The second family has one series with no labels, which is written
  // without braces.
  self.more = {
      {"metrics_tee_sent_total",
       "Sent.",
       {{{{"url", "http://a/\"q\"\\\n"}}, 3}, {{{"url", "b"}}, 4}}},
      {"metrics_tee_lost_total", "Lost.", {{{}, 2}}},
  };
  const std::string captured =
      "# HELP metrics_tee_sent_2_total counter "
      "\"metrics_tee_sent_total\" captured by metrics-tee\n"
      "# TYPE metrics_tee_sent_2_total counter\n"
      "metrics_tee_sent_2_total{url=\"x\"} 5\n";
  const std::string more =
      "# HELP metrics_tee_sent_total Sent.\n"
      "# TYPE metrics_tee_sent_total counter\n"
      "metrics_tee_sent_total{url=\"http://a/\\\"q\\\"\\\\\\n\"} 3\n"
      "metrics_tee_sent_total{url=\"b\"} 4\n"
      "# HELP metrics_tee_lost_total Lost.\n"
      "# TYPE metrics_tee_lost_total counter\n"
      "metrics_tee_lost_total 2\n";
  std::string text;
  ASSERT_TRUE(
      render(Format::prometheus, metrics, &self, [&](std::string_view piece) {
        text += piece;
        return true;
      }));
  // Three checks fix the order: captured metrics at the very start, then the host's families right
  // after the last line count, and nothing behind them.
  EXPECT_EQ(text.find(captured), 0u) << text;
  EXPECT_NE(text.find("metrics_tee_malformed_lines_total 1\n" + more),
            std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - more.size()), more) << text;
}

// The expected text takes the label values from build_info_family() itself, since version,
// revision and compiler differ from build to build. What is fixed is the order of the labels, the
// value 1 and the place after the other families.
TEST(RenderPrometheus, TheBuildInfoIsAGaugeOfOneAfterTheOtherFamilies) {
  const std::vector<MetricEvent> metrics = {
      {"metrics_tee_build_info", kGauge, 7},
  };
  SelfCounts self{1, 1, 0};
  append_fold_families({std::nullopt, 4}, self.more);
  self.more.push_back(build_info_family());
  ASSERT_EQ(self.more.size(), 2u);
  // Refers into self.more, so nothing may be added to that vector from here on.
  const auto& labels = self.more[1].series.at(0).labels;
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].first, "version");
  EXPECT_EQ(labels[1].first, "revision");
  EXPECT_FALSE(labels[1].second.empty());
  EXPECT_EQ(labels[2].first, "compiler");
  EXPECT_NE(labels[2].second.find_first_of("0123456789"), std::string::npos);
  const std::string series = "metrics_tee_build_info{version=\"" +
                             labels[0].second + "\",revision=\"" +
                             labels[1].second + "\",compiler=\"" +
                             labels[2].second + "\"} 1\n";
  // The two formats differ in more than the end mark: Prometheus text has HELP before TYPE,
  // OpenMetrics TYPE before HELP. "# EOF" has to close OpenMetrics text, so the build info is last
  // among the families there but not last in the text.
  const struct {
    Format format;
    std::string tail;
  } cases[] = {
      {Format::prometheus,
       "metrics_tee_series_expired_total 4\n"
       "# HELP metrics_tee_build_info " +
           self.more[1].help +
           "\n"
           "# TYPE metrics_tee_build_info gauge\n" +
           series},
      {Format::openmetrics,
       "metrics_tee_series_expired_total 4\n"
       "# TYPE metrics_tee_build_info gauge\n"
       "# HELP metrics_tee_build_info " +
           self.more[1].help + "\n" + series + "# EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format_row(c.format).name);
    std::string text;
    ASSERT_TRUE(render(c.format, metrics, &self, [&](std::string_view piece) {
      text += piece;
      return true;
    }));
    // Without this check a text shorter than the tail would make the subtraction in the next line
    // wrap round.
    ASSERT_GE(text.size(), c.tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail) << text;
    // The captured gauge of that name keeps its value under another.
    EXPECT_NE(text.find("metrics_tee_build_info_2 7\n"), std::string::npos)
        << text;
  }
}

// The name a{} is of the labelled form and so has an empty labels object, while x{y="1"}z is a
// plain name and has neither key. Label values are unescaped before JSON escapes them: the name
// shows the captured backslashes, the label the real quote and newline they stood for.
TEST(RenderJson, AddsFamilyAndLabelsForALabelledName) {
  const std::vector<MetricEvent> metrics = {
      {"a{}", kGauge, 1},
      {"h{code=\"2\\\"0\\n\",m=\"\"}", kCounter, 2},
      {"x{y=\"1\"}z", kGauge, 3},
  };
  EXPECT_EQ(
      render(Format::json, metrics),
      "[\n"
      "  {\"name\": \"a{}\", \"family\": \"a\", \"labels\": {}, "
      "\"type\": \"gauge\", \"value\": 1},\n"
      "  {\"name\": \"h{code=\\\"2\\\\\\\"0\\\\n\\\",m=\\\"\\\"}\", "
      "\"family\": \"h\", \"labels\": {\"code\": \"2\\\"0\\n\", \"m\": \"\"}, "
      "\"type\": \"counter\", \"value\": 2},\n"
      "  {\"name\": \"x{y=\\\"1\\\"}z\", \"type\": \"gauge\", \"value\": 3}\n"
      "]\n");
}

TEST(RenderTable, ShowsALabelledNameAsCaptured) {
  EXPECT_EQ(render(Format::table, {{"a{x=\"1\"}", kGauge, 2}}),
            "NAME      TYPE   VALUE\n"
            "a{x=\"1\"}  gauge  2\n");
}

// A snapshot of many names, with collisions and labels.
std::vector<MetricEvent> varied_snapshot() {
  // Gives 9000 metrics, three for each number. Where i is not a multiple of 3, the bare name is a
  // counter that asks for the same series as the one with _total, so one of the two is moved;
  // otherwise it is a gauge and shares its family with the labelled name. Numbers from 1000 to
  // 3999 have one width, so names sort as their numbers do.
  std::vector<MetricEvent> metrics;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(1000 + i);
    metrics.push_back({"m" + n, i % 3 ? kCounter : kGauge, 1.0 * i});
    metrics.push_back({"m" + n + "_total", kCounter, 2});
    metrics.push_back({"m" + n + "{k=\"" + n + "\"}", kGauge, 0.5});
  }
  std::sort(metrics.begin(), metrics.end(),
            [](const MetricEvent& a, const MetricEvent& b) {
              return a.name < b.name;
            });
  return metrics;
}

TEST(Render, StreamsEveryFormatInFullPiecesOfBoundedSize) {
  const std::vector<MetricEvent> many = varied_snapshot();
  // One name of three full pieces, so that a single token has to be split over several writes.
  const std::vector<MetricEvent> long_name = {
      {std::string(3 * kMaxPieceSize, 'n'), kGauge, 1}};
  for (Format format : {Format::table, Format::json, Format::prometheus}) {
    for (const auto* metrics : {&many, &long_name}) {
      SCOPED_TRACE(static_cast<int>(format));
      std::vector<std::size_t> sizes;
      ASSERT_TRUE(render(format, *metrics, nullptr, [&](std::string_view p) {
        sizes.push_back(p.size());
        return true;
      }));
      ASSERT_GT(sizes.size(), 2u);
      // Full pieces but the last: no write of a few bytes at a time.
      for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
        EXPECT_EQ(sizes[i], kMaxPieceSize) << i;
      }
      EXPECT_GE(sizes.back(), 1u);
      EXPECT_LE(sizes.back(), kMaxPieceSize);

      // A sink that refuses stops the rendering at once.
      std::size_t calls = 0;
      EXPECT_FALSE(render(format, *metrics, nullptr, [&](std::string_view) {
        ++calls;
        return false;
      }));
      // Neither the serialization nor finish() may call the sink again after a refusal.
      EXPECT_EQ(calls, 1u);
    }
  }
}

// The sample lines of exposition `text`, without their values.
std::vector<std::string> series_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // The text must end with a newline: `start` moves on from the position found, so the loop
    // relies on finding one for each line.
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // The last space is the one before the value; a label value may hold spaces of its own.
    if (line[0] != '#') out.push_back(line.substr(0, line.rfind(' ')));
    start = end + 1;
  }
  return out;
}

// `metrics` as `format`, with where the input first showed each of them, as
// a run's fold gives them.
std::string render_first_seen(Format format,
                              const std::vector<MetricEvent>& metrics,
                              const std::vector<std::uint64_t>& first_seen) {
  const Exposition exposition(
      std::make_shared<const std::vector<MetricEvent>>(metrics),
      std::make_shared<const std::vector<std::uint64_t>>(first_seen),
      std::nullopt);
  std::string text;
  EXPECT_TRUE(write_exposition(format, exposition, [&](std::string_view piece) {
    text += piece;
    return true;
  }));
  return text;
}

// The snapshot of the first `count` names of `input`, whose names are
// distinct and given in the order the input first showed them, each valued
// with its place there: in export order, with where each first came.
void first_names(const std::vector<MetricEvent>& input, std::size_t count,
                 std::vector<MetricEvent>& metrics,
                 std::vector<std::uint64_t>& first_seen) {
  // The map sorts by name, which turns the input's order into export order while the place in the
  // input stays with each name.
  std::map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < count; ++i) by_name.emplace(input[i].name, i);
  metrics.clear();
  first_seen.clear();
  for (const auto& [name, i] : by_name) {
    // The value is the place in the input, not input[i].value. It marks the sample, so that
    // series_by_value() can find the same metric in two texts whatever its series is called.
    metrics.push_back({name, input[i].type, static_cast<double>(i)});
    // Rises with the place but with gaps (3, 13, 23), so the positions have to be compared and
    // cannot serve as indexes.
    first_seen.push_back(10 * i + 3);
  }
}

// Each sample of exposition `text`, by its value: the series it is in.
std::map<std::string, std::string> series_by_value(const std::string& text) {
  // Samples are told apart by their value, so the values in a text must be distinct, or a later
  // one replaces an earlier one.
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const std::size_t space = line.rfind(' ');
    if (line[0] != '#') out[line.substr(space + 1)] = line.substr(0, space);
    start = end + 1;
  }
  return out;
}

// `want` is in the order of the text, which is that of the names, and not in the order of `input`.
// For a-b, a_b, a.b the input gives a_b, a_b_2 and a_b_3 in turn; sorted by bytes the names are
// a-b, a.b, a_b, so the text reads a_b, a_b_3, a_b_2.
TEST(Exposition, NamesCollisionsInTheOrderTheInputFirstShowedThem) {
  const struct {
    const char* what;
    std::vector<MetricEvent> input;  // in the order the input showed them
    std::vector<std::string> want;   // of all of them, as written
  } cases[] = {
      {"a replaced name that comes first keeps its family",
       {{"a-b", kGauge, 1}, {"a_b", kGauge, 1}},
       {"a_b", "a_b_2"}},
      {"an exact name that comes first keeps its family",
       {{"a_b", kGauge, 1}, {"a-b", kGauge, 1}},
       {"a_b_2", "a_b"}},
      {"a counter given _total keeps it",
       {{"x", kCounter, 1}, {"x_total", kGauge, 1}},
       {"x_total", "x_total_2"}},
      {"a counter's spelling without _total keeps the series if first",
       {{"x{k=\"1\"}", kCounter, 1}, {"x_total{k=\"1\"}", kCounter, 1}},
       {"x_2_total{k=\"1\"}", "x_total{k=\"1\"}"}},
      {"a series keeps its family when a spelling before it in name order "
       "comes",
       {{"a{k=\"1\"}", kGauge, 1}, {"a{k=\"1\",}", kGauge, 1}},
       {"a_2{k=\"1\"}", "a{k=\"1\"}"}},
      {"names that collide take the numbers in the input's order",
       {{"a-b", kGauge, 1}, {"a_b", kGauge, 1}, {"a.b", kGauge, 1}},
       {"a_b", "a_b_3", "a_b_2"}},
      {"a moved name stays moved",
       {{"a-b", kGauge, 1}, {"a.b", kGauge, 1}, {"a+b", kGauge, 1}},
       {"a_b_3", "a_b", "a_b_2"}},
      {"a number taken already is skipped",
       {{"a_b_2", kGauge, 1}, {"a-b", kGauge, 1}, {"a_b", kGauge, 1}},
       {"a_b", "a_b_3", "a_b_2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<MetricEvent> metrics;
    std::vector<std::uint64_t> first_seen;
    first_names(c.input, c.input.size(), metrics, first_seen);
    const std::string text =
        render_first_seen(Format::prometheus, metrics, first_seen);
    EXPECT_EQ(series_of(text), c.want);
    // Every earlier snapshot, of the names first shown before some line,
    // gives each of its series the name the last one gives it.
    const std::map<std::string, std::string> last = series_by_value(text);
    // Stops short of the whole input, which `last` already covers. Since a name yields to those
    // seen before it and not to later ones, cutting off the end of the input must change no name
    // that remains.
    for (std::size_t count = 1; count < c.input.size(); ++count) {
      SCOPED_TRACE(::testing::Message() << "the first " << count);
      first_names(c.input, count, metrics, first_seen);
      for (const auto& [value, series] : series_by_value(
               render_first_seen(Format::prometheus, metrics, first_seen))) {
        // at() throws if the last snapshot lacks a value the earlier one has, so a lost sample
        // fails the test too.
        EXPECT_EQ(series, last.at(value));
      }
    }
  }
}

TEST(Exposition, InExportOrderNamesAsTheOneShotDoes) {
  const std::vector<MetricEvent> metrics = varied_snapshot();
  std::vector<std::uint64_t> first_seen(metrics.size());
  // Positions 0, 2, 4 rise with the index, so planning by first appearance and planning by export
  // order must come to the same text.
  for (std::size_t i = 0; i < first_seen.size(); ++i) first_seen[i] = 2 * i;
  for (Format format : {Format::table, Format::json, Format::prometheus}) {
    SCOPED_TRACE(static_cast<int>(format));
    EXPECT_EQ(render_first_seen(format, metrics, first_seen),
              render(format, metrics));
  }
}

// There must be one position for each metric. For two metrics the sizes try none, one too few and
// one too many; an empty vector is refused and is not the same as a null pointer, which stands for
// export order.
TEST(Exposition, RefusesFirstSeenPositionsThatDoNotMatchTheMetrics) {
  const auto metrics = std::make_shared<const std::vector<MetricEvent>>(
      std::vector<MetricEvent>{{"a", kGauge, 1}, {"b", kGauge, 2}});
  for (std::size_t size : {0, 1, 3}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(
        Exposition(metrics,
                   std::make_shared<const std::vector<std::uint64_t>>(size, 0),
                   std::nullopt),
        std::invalid_argument);
  }
}

// Many readers of one exposition, the first of which names its series,
// and others of their own expositions of the same state: each gets the
// whole text.
TEST(Exposition, ServesThreadsAtOnce) {
  const std::vector<MetricEvent> metrics = varied_snapshot();
  // The input showed the names in the reverse of their order.
  std::vector<std::uint64_t> first_seen(metrics.size());
  // The first name gets the highest position and the last gets 1, so precedence runs against
  // export order.
  for (std::size_t i = 0; i < first_seen.size(); ++i) {
    first_seen[i] = metrics.size() - i;
  }
  const std::string want =
      render_first_seen(Format::prometheus, metrics, first_seen);
  // If both orders gave the same names, a thread that planned in the wrong order would go
  // unnoticed.
  ASSERT_NE(want, render(Format::prometheus, metrics));
  const Exposition shared(
      std::make_shared<const std::vector<MetricEvent>>(metrics),
      std::make_shared<const std::vector<std::uint64_t>>(first_seen),
      std::nullopt);
  // Sized before the threads start and not resized after; each thread writes to its own element,
  // so no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Even threads read the one shared exposition, so its naming is asked for by several at
        // once; odd ones build their own from the same vectors.
        if (t % 2 == 0) {
          got[t].clear();
          write_exposition(Format::prometheus, shared, [&](std::string_view p) {
            got[t] += p;
            return true;
          });
        } else {
          got[t] = render_first_seen(Format::prometheus, metrics, first_seen);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Compared inside EXPECT_TRUE, which on failure does not print two texts of thousands of lines.
  for (const std::string& text : got) EXPECT_TRUE(text == want);
}

// An exposition of `metrics`, first seen in their order, whose histograms
// (those of type kHistogramType, in order) have the states `states`.
std::string render_histograms(Format format, std::vector<MetricEvent> metrics,
                              const std::vector<HistogramState>& states) {
  auto histograms = std::make_shared<SnapshotHistograms>();
  std::size_t next = 0;
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    if (metrics[i].type == kHistogramType) {
      // Each state is tied to its metric by index. at() throws if there are fewer states than
      // histogram metrics.
      histograms->push_back({i, states.at(next++)});
    }
  }
  // Taken before the move below: arguments are evaluated in no fixed order, so metrics.size()
  // there could read an emptied vector.
  const std::size_t n = metrics.size();
  const Exposition exposition(
      std::make_shared<const std::vector<MetricEvent>>(std::move(metrics)),
      std::make_shared<const std::vector<std::uint64_t>>(n, 0), std::nullopt,
      nullptr, std::move(histograms));
  std::string text;
  write_exposition(format, exposition, [&](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

// Builds a state by observing the values one by one, so buckets, sum and count come from
// HistogramState and are not set by hand.
HistogramState histogram(std::vector<double> bounds,
                         const std::vector<double>& observations) {
  HistogramState state(
      std::make_shared<const HistogramBounds>(std::move(bounds)));
  for (double v : observations) state.observe(v);
  return state;
}

// With the values 0.25, 0.5, 0.75 and 9, a bucket counts what is at or below its bound: 2 up to
// 0.5, where 0.5 itself is included, 3 up to 1, still 3 up to 2.000000001, and 4 up to +Inf. The
// sum is 10.5.
TEST(RenderHistogram, WritesCumulativeBucketsSumAndCountInEveryFormat) {
  const std::vector<MetricEvent> metrics = {
      {R"(lat{route="/a"})", kHistogramType, 4},
      // A name one of the histogram's samples has: moved.
      {"lat_count", kGauge, 7},
  };
  const std::vector<HistogramState> states = {
      histogram({0.5, 1, 1e-9 + 2}, {0.25, 0.5, 0.75, 9})};
  EXPECT_EQ(render_histograms(Format::prometheus, metrics, states),
            "# HELP lat histogram \"lat\" captured by metrics-tee\n"
            "# TYPE lat histogram\n"
            "lat_bucket{route=\"/a\",le=\"0.5\"} 2\n"
            "lat_bucket{route=\"/a\",le=\"1\"} 3\n"
            "lat_bucket{route=\"/a\",le=\"2.000000001\"} 3\n"
            "lat_bucket{route=\"/a\",le=\"+Inf\"} 4\n"
            "lat_sum{route=\"/a\"} 10.5\n"
            "lat_count{route=\"/a\"} 4\n"
            "# HELP lat_count_2 gauge \"lat_count\" captured by metrics-tee\n"
            "# TYPE lat_count_2 gauge\n"
            "lat_count_2 7\n");
  // OpenMetrics writes the bound 1 as 1.0, and escapes the quotes in HELP text, which the
  // Prometheus format leaves alone.
  EXPECT_EQ(render_histograms(Format::openmetrics, metrics, states),
            "# TYPE lat histogram\n"
            "# HELP lat histogram \\\"lat\\\" captured by metrics-tee\n"
            "lat_bucket{route=\"/a\",le=\"0.5\"} 2\n"
            "lat_bucket{route=\"/a\",le=\"1.0\"} 3\n"
            "lat_bucket{route=\"/a\",le=\"2.000000001\"} 3\n"
            "lat_bucket{route=\"/a\",le=\"+Inf\"} 4\n"
            "lat_sum{route=\"/a\"} 10.5\n"
            "lat_count{route=\"/a\"} 4\n"
            "# TYPE lat_count_2 gauge\n"
            "# HELP lat_count_2 gauge \\\"lat_count\\\" captured by "
            "metrics-tee\n"
            "lat_count_2 7\n"
            "# EOF\n");
  // In JSON a histogram has count, sum and buckets in place of a value. Its +Inf bound is a
  // string, as JSON has no infinity, and lat_count keeps its captured name here.
  EXPECT_EQ(render_histograms(Format::json, metrics, states),
            "[\n"
            "  {\"name\": \"lat{route=\\\"/a\\\"}\", \"family\": \"lat\", "
            "\"labels\": {\"route\": \"/a\"}, \"type\": \"histogram\", "
            "\"count\": 4, \"sum\": 10.5, \"buckets\": [{\"le\": 0.5, "
            "\"count\": 2}, {\"le\": 1, \"count\": 3}, {\"le\": 2.000000001, "
            "\"count\": 3}, {\"le\": \"+Inf\", \"count\": 4}]},\n"
            "  {\"name\": \"lat_count\", \"type\": \"gauge\", \"value\": 7}\n"
            "]\n");
  // p50: rank 2 of 4 ends the first bucket; p90 and p99 fall in +Inf,
  // which gives the highest finite bound.
  EXPECT_EQ(render_histograms(Format::table, metrics, states),
            "NAME             TYPE       VALUE\n"
            "lat{route=\"/a\"}  histogram  count=4 sum=10.5 p50=0.5 "
            "p90=2.000000001 p99=2.000000001\n"
            "lat_count        gauge      7\n");
}

// OpenMetrics takes a histogram's sum for counter-like: none beside a
// bound below zero, none NaN or below zero; and no _count without it.
TEST(RenderHistogram, OpenMetricsHasNoSumWhereItMayNotHaveOne) {
  // t has a bound of -1, so its sum is left out though it would be 0. The NaN seen by u is at or
  // below no finite bound, so it counts in +Inf alone, and it makes the sum NaN; the sum of v is
  // -2.
  const std::string text = render_histograms(
      Format::openmetrics,
      {{"t", kHistogramType, 1},
       {"u", kHistogramType, 1},
       {"v", kHistogramType, 1}},
      {histogram({-1, 1}, {0}), histogram({1}, {NAN}), histogram({1}, {-2})});
  EXPECT_EQ(text,
            "# TYPE t histogram\n"
            "# HELP t histogram \\\"t\\\" captured by metrics-tee\n"
            "t_bucket{le=\"-1.0\"} 0\n"
            "t_bucket{le=\"1.0\"} 1\n"
            "t_bucket{le=\"+Inf\"} 1\n"
            "# TYPE u histogram\n"
            "# HELP u histogram \\\"u\\\" captured by metrics-tee\n"
            "u_bucket{le=\"1.0\"} 0\n"
            "u_bucket{le=\"+Inf\"} 1\n"
            "# TYPE v histogram\n"
            "# HELP v histogram \\\"v\\\" captured by metrics-tee\n"
            "v_bucket{le=\"1.0\"} 1\n"
            "v_bucket{le=\"+Inf\"} 1\n"
            "# EOF\n");
}

// Exercises FamilyClashes through the rendered text. The counter h would be written as h_total,
// but its OpenMetrics family is h, so it moves in Prometheus text too; in h_count_2_total the
// number goes in before "_total".
TEST(RenderHistogram, NoFamilyTakesTheNameOfAHistogramsSamples) {
  // Each of these, placed after the histogram h, would share a sample name
  // with it in one format or another.
  for (const auto& [metric, moved] :
       std::vector<std::pair<MetricEvent, std::string>>{
           {{"h_bucket", kGauge, 1}, "h_bucket_2"},
           {{"h_sum", kOther, 1}, "h_sum_2"},
           {{"h_count", kCounter, 1}, "h_count_2_total"},
           {{"h_created", kGauge, 1}, "h_created_2"},
           // OpenMetrics would name its family h.
           {{"h", kCounter, 1}, "h_2_total"},
       }) {
    SCOPED_TRACE(metric.name);
    // `metric` comes after h and gives way to it. One state is enough, as none of the metrics
    // tried beside h is a histogram.
    const std::string text = render_histograms(
        Format::prometheus, {{"h", kHistogramType, 1}, metric},
        {histogram({1}, {0})});
    // The space after the name makes the match end there, so a longer name that starts with
    // h_sum_2 would not pass.
    EXPECT_NE(text.find("\n# TYPE " + moved + " "), std::string::npos) << text;
  }
  // A histogram after a family that holds one of its sample names moves.
  const std::string text = render_histograms(
      Format::prometheus, {{"x_sum", kGauge, 1}, {"x", kHistogramType, 1}},
      {histogram({1}, {0})});
  // The clash works the other way round too: x would write a sample x_sum, which is taken, so the
  // whole histogram family moves to x_2 and its samples with it.
  EXPECT_NE(text.find("\n# TYPE x_2 histogram\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace metrics_tee
