/*
 * Checks that TimestampClock hands out strictly rising times when its clock repeats, falls back or
 * jumps ahead.
 */
#include "program/remote_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace metrics_tee {
namespace {

TEST(TimestampClock, EveryTimeGivenIsPastTheOneBefore) {
  const struct {
    const char* name;
    std::vector<std::int64_t> clock;  // what the clock reads at each call
    std::vector<std::int64_t> want;
  } cases[] = {
      {"the clock moving on", {1000, 1005, 2000}, {1000, 1005, 2000}},
      {"the same millisecond twice", {1000, 1000}, {1000, 1001}},
      {"the same millisecond many times",
       {1000, 1000, 1000, 1001},
       {1000, 1001, 1002, 1003}},
      {"a clock set back", {5000, 4000, 4999, 5002}, {5000, 5001, 5002, 5003}},
      {"a big jump forward", {1000, 1000, 9000000}, {1000, 1001, 9000000}},
      {"times from before the epoch", {-10, -10, -20}, {-10, -9, -8}},
      {"a first time of zero", {0, 0}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each row, since the last time given carries over between calls. Readings of
    // 5000, 4000, 4999 and 5002 give 5000, then 5001 and 5002 while the clock is behind, then 5003
    // because 5002 is taken.
    TimestampClock times;
    std::vector<std::int64_t> got;
    for (const std::int64_t now : c.clock) got.push_back(times.next(now));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace metrics_tee
