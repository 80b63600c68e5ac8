// Metric lines are read the same whatever locale the host has set. Needs a
// compiled de_DE.UTF-8 locale (decimal comma) on LOCPATH; ctest builds one.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "metrics/capture.h"

namespace vorel::metrics {
namespace {

class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "no de_DE.UTF-8 locale: run through ctest, or build one with "
           "localedef -i de_DE -f UTF-8 DIR/de_DE.UTF-8 and set LOCPATH=DIR";
    // The locale is really in force: the C library now wants a comma.
    ASSERT_EQ(std::strtod("0,5", nullptr), 0.5);
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(CommaLocale, ValuesUseTheDecimalPoint) {
  const Capture capture(true);
  const struct {
    const char* line;
    double want;
  } cases[] = {
      {"[metric:gauge] load 0.25", 0.25},
      {"[metric:gauge] load 0,25", 0},
      {"[metric:gauge] load 1.5e3", 1500},
      {"[metric:gauge] load 0x1.8p1", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<MetricEvent> event = capture.parse_line(c.line);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value, c.want);
  }
}

TEST_F(CommaLocale, TeeQueuesTheSameValue) {
  Capture capture(true);
  capture.tee("[metric:counter] bytes 2.5");
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_EQ(capture.events().front().value, 2.5);
}

}  // namespace
}  // namespace vorel::metrics
