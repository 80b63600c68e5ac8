/*
 * Checks the OpenMetrics output against exact text, and the two things it leans on: the names
 * families are given and the lookup of input times. Most tests build a small list of metrics by
 * hand, render it and compare the whole result, so a change to spacing, escaping or line order
 * fails them. The tests of the tool's own counters collect the output through a callback and
 * compare only a part of it. The naming test skips rendering and reads the names from a
 * SeriesPlan.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exposition/exposition.h"
#include "exposition/formats.h"
#include "exposition/prometheus_names.h"

namespace metrics_tee {
namespace {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

TEST(OpenMetricsText, WritesTypeThenHelpAndCounterSamplesWithTotal) {
  const double inf = std::numeric_limits<double>::infinity();
  // Names are in sorted order, and the two temp series stand together, so they share one TYPE and
  // HELP pair below.
  const std::vector<MetricEvent> metrics = {
      {"jobs_total", MetricType::counter, 2},
      {"quote\"d", MetricType::gauge, -inf},
      {"render", MetricType::unrecognized, 14},
      {"requests", MetricType::counter, 3},
      {"temp{host=\"a\\\"b\"}", MetricType::gauge, inf},
      {"temp{host=\"c\"}", MetricType::gauge,
       std::numeric_limits<double>::quiet_NaN()},
  };
  // HELP quotes the name as captured, with its quotes escaped, while TYPE and the samples use the
  // exposed name: quote"d becomes quote_d. Both jobs_total and requests end up with one "_total"
  // on the sample and none on the family.
  EXPECT_EQ(render(Format::openmetrics, metrics),
            "# TYPE jobs counter\n"
            "# HELP jobs counter \\\"jobs_total\\\" captured by metrics-tee\n"
            "jobs_total 2\n"
            "# TYPE quote_d gauge\n"
            "# HELP quote_d gauge \\\"quote\\\"d\\\" captured by "
            "metrics-tee\n"
            "quote_d -Inf\n"
            "# TYPE render unknown\n"
            "# HELP render unrecognized \\\"render\\\" captured by "
            "metrics-tee\n"
            "render 14\n"
            "# TYPE requests counter\n"
            "# HELP requests counter \\\"requests\\\" captured by "
            "metrics-tee\n"
            "requests_total 3\n"
            "# TYPE temp gauge\n"
            "# HELP temp gauge \\\"temp\\\" captured by metrics-tee\n"
            "temp{host=\"a\\\"b\"} +Inf\n"
            "temp{host=\"c\"} NaN\n"
            "# EOF\n");
  // With no metrics the end marker is still written, and nothing else.
  EXPECT_EQ(render(Format::openmetrics, {}), "# EOF\n");
}

// A counter family F_total is the family F with the samples F_total and
// F_created there, so a family that would take one of those names moves to
// a numbered one, in every format.
TEST(OpenMetricsText, NoFamilyTakesTheNameOfAnothersSamples) {
  const struct {
    const char* what;
    std::vector<MetricEvent> metrics;  // in export order
    // One entry for each metric, by position. The lower number keeps its name and the other family
    // moves.
    std::vector<std::uint64_t> first_seen;
    // In the order of the metrics, not of first_seen. A counter's number goes before its "_total",
    // as in foo_2_total, so the suffix stays last.
    std::vector<std::string> want;
  } cases[] = {
      {"a gauge named as a counter's family",
       {{"foo", MetricType::gauge, 2}, {"foo_total", MetricType::counter, 1}},
       {1, 0},
       {"foo_2", "foo_total"}},
      {"a counter whose family a gauge has",
       {{"foo", MetricType::gauge, 2}, {"foo_total", MetricType::counter, 1}},
       {0, 1},
       {"foo", "foo_2_total"}},
      {"a gauge named as a counter's _created",
       {{"foo", MetricType::counter, 1}, {"foo_created", MetricType::gauge, 2}},
       {0, 1},
       {"foo_total", "foo_created_2"}},
      {"a counter whose _created a gauge has",
       {{"foo", MetricType::counter, 1}, {"foo_created", MetricType::gauge, 2}},
       {1, 0},
       {"foo_2_total", "foo_created"}},
      {"a counter whose family is another's _created",
       {{"foo", MetricType::counter, 1},
        {"foo_created", MetricType::counter, 2}},
       {0, 1},
       {"foo_total", "foo_created_2_total"}},
      {"a counter whose _created is another's family",
       {{"foo", MetricType::counter, 1},
        {"foo_created", MetricType::counter, 2}},
       {1, 0},
       {"foo_2_total", "foo_created_total"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SeriesPlan plan(c.metrics, false, &c.first_seen);
    EXPECT_EQ(family_names(c.metrics, plan), c.want);
  }
}

// An OpenMetrics counter may not be below zero or NaN; a family with such
// a series is written as unknown, under the sample name it has as a counter.
TEST(OpenMetricsText, ACounterBelowZeroOrNaNIsWrittenAsUnknown) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    std::vector<MetricEvent> metrics;
    // One bad series changes the whole family: with values 2 and -1, both samples of m stand under
    // an unknown m_total. Zero and +Inf pass the check for value >= 0, which NaN fails.
    std::string want;
  } cases[] = {
      {"below zero",
       {{"owed", MetricType::counter, -5}},
       "# TYPE owed_total unknown\n"
       "# HELP owed_total counter \\\"owed\\\" captured by metrics-tee\n"
       "owed_total -5\n"
       "# EOF\n"},
      {"NaN",
       {{"odd_total", MetricType::counter, nan}},
       "# TYPE odd_total unknown\n"
       "# HELP odd_total counter \\\"odd_total\\\" captured by "
       "metrics-tee\n"
       "odd_total NaN\n"
       "# EOF\n"},
      {"one series of several below zero",
       {{"m{a=\"1\"}", MetricType::counter, 2},
        {"m{a=\"2\"}", MetricType::counter, -1}},
       "# TYPE m_total unknown\n"
       "# HELP m_total counter \\\"m\\\" captured by metrics-tee\n"
       "m_total{a=\"1\"} 2\n"
       "m_total{a=\"2\"} -1\n"
       "# EOF\n"},
      {"zero and infinity are counts",
       {{"z", MetricType::counter, 0},
        {"z{a=\"b\"}", MetricType::counter,
         std::numeric_limits<double>::infinity()}},
       "# TYPE z counter\n"
       "# HELP z counter \\\"z\\\" captured by metrics-tee\n"
       "z_total 0\n"
       "z_total{a=\"b\"} +Inf\n"
       "# EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(Format::openmetrics, c.metrics), c.want);
  }
}

TEST(InputTimes, GivesEachPositionTheFirstMarkPastIt) {
  using Marks = std::vector<InputMark>;
  InputTimes times;
  // Marks rise within a chunk and from one chunk to the next. Position 5 is not below the first
  // chunk's last mark, so its answer, 102, comes from the second chunk.
  times.chunks = {std::make_shared<const Marks>(Marks{{3, 100}, {5, 101}}),
                  std::make_shared<const Marks>(Marks{{9, 102}}),
                  std::make_shared<const Marks>(Marks{{10, 103}, {20, 104}})};
  const struct {
    std::uint64_t position;
    std::optional<double> want;
  } cases[] = {{0, 100}, {2, 100},  {3, 101},  {4, 101}, {5, 102}, {8, 102},
               {9, 103}, {10, 104}, {19, 104}, {20, {}}, {99, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(times.time_of(c.position), c.want);
  }
  // Without chunks, even position 0 has no time.
  EXPECT_EQ(InputTimes{}.time_of(0), std::nullopt);
}

TEST(OpenMetricsText, EndsWithTheToolsOwnCounters) {
  const SelfCounts self{10, 7, 1};
  std::string text;
  // The output may come in several pieces, so the callback appends each one.
  ASSERT_TRUE(render(Format::openmetrics, {}, &self, [&](std::string_view p) {
    text += p;
    return true;
  }));
  // Searched for, as the output holds other counters too. The 10 is the first field of self.
  EXPECT_NE(text.find("# TYPE metrics_tee_lines_read counter\n"
                      "# HELP metrics_tee_lines_read Lines metrics-tee read "
                      "from its inputs.\n"
                      "metrics_tee_lines_read_total 10\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
}

TEST(OpenMetricsText, FamiliesAHostAddsComeBeforeTheEnd) {
  SelfCounts self{10, 7, 1};
  // One family with two series. The labels are written in the order given here, url before reason,
  // not sorted.
  self.more = {{"metrics_tee_sent_total",
                "Sent.",
                {{{{"url", "a"}, {"reason", "r"}}, 3}, {{{"url", "b"}}, 4}}}};
  std::string text;
  ASSERT_TRUE(render(Format::openmetrics, {}, &self, [&](std::string_view p) {
    text += p;
    return true;
  }));
  // Starting from the last of the tool's own samples shows that the added family follows it
  // directly, with nothing between it and the end marker.
  const std::string want =
      "metrics_tee_malformed_lines_total 1\n"
      "# TYPE metrics_tee_sent counter\n"
      "# HELP metrics_tee_sent Sent.\n"
      "metrics_tee_sent_total{url=\"a\",reason=\"r\"} 3\n"
      "metrics_tee_sent_total{url=\"b\"} 4\n"
      "# EOF\n";
  // Stops the test on a short output, where the subtraction below would wrap around.
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size()), want) << text;
}

}  // namespace
}  // namespace metrics_tee
