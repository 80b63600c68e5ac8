#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "formats.h"

namespace metrics_tee {
namespace {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

TEST(OpenMetricsText, WritesTypeThenHelpAndCounterSamplesWithTotal) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<MetricEvent> metrics = {
      {"jobs_total", MetricType::counter, 2},
      {"quote\"d", MetricType::gauge, -inf},
      {"render", MetricType::unrecognized, 14},
      {"requests", MetricType::counter, 3},
      {"temp{host=\"a\\\"b\"}", MetricType::gauge, inf},
      {"temp{host=\"c\"}", MetricType::gauge,
       std::numeric_limits<double>::quiet_NaN()},
  };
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
  EXPECT_EQ(render(Format::openmetrics, {}), "# EOF\n");
}

TEST(OpenMetricsText, EndsWithTheToolsOwnCounters) {
  const SelfCounts self{10, 7, 1};
  std::string text;
  ASSERT_TRUE(render(Format::openmetrics, {}, &self, [&](std::string_view p) {
    text += p;
    return true;
  }));
  EXPECT_NE(text.find("# TYPE metrics_tee_lines_read counter\n"
                      "# HELP metrics_tee_lines_read Lines metrics-tee read "
                      "from its inputs.\n"
                      "metrics_tee_lines_read_total 10\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
}

}  // namespace
}  // namespace metrics_tee
