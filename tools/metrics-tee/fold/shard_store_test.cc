// Expiry, which the shard store owns, seen through the fold: ages on a
// clock of the test's own, the fold looking on that clock by itself, and
// the index after many series expire.

#include <gtest/gtest.h>
#include <metrics/metric.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fold/sharded_fold.h"

namespace metrics_tee {
namespace {

using vorel::metrics::MetricEvent;

// Ages on a clock of the test's own: gauges, untyped series and histograms
// expire, counters only when asked; a series written again is young again,
// and one that comes back after expiring starts afresh.
TEST(ShardedFold, SeriesExpireOnceNotWrittenForTheirAge) {
  for (bool counters : {false, true}) {
    SCOPED_TRACE(counters ? "counters too" : "counters kept");
    double now = 100;
    FoldOptions options;
    options.histograms.push_back(
        {"h", std::make_shared<const HistogramBounds>(HistogramBounds{1})});
    options.expire_seconds = 5;
    options.expire_counters = counters;
    options.clock = [&now] { return now; };
    for (unsigned jobs : {1u, 8u}) {
      now = 100;
      ShardedFold tee(jobs, options);
      const auto fold = [&](std::vector<std::string> lines) {
        for (const std::string& line : lines) tee.add(line);
        tee.finish();
      };
      const auto names = [&] {
        std::string out;
        for (const MetricEvent& m : tee.export_metrics()) {
          out += m.name + "=" + std::to_string(static_cast<int>(m.value)) + " ";
        }
        return out;
      };
      fold({"[metric:gauge] g 1", "[metric:counter] c 2", "[metric:timer] t 3",
            "[metric:timer] h 0.5", "[metric:gauge] young 4"});
      now = 104.9;
      fold({"[metric:gauge] young 5"});
      EXPECT_EQ(tee.expire_stale(), 0u);
      now = 105;
      EXPECT_EQ(tee.expire_stale(), counters ? 4u : 3u);
      EXPECT_EQ(names(), counters ? "young=5 " : "c=2 young=5 ");
      fold({"[metric:counter] c 7", "[metric:gauge] g 8"});
      EXPECT_EQ(names(), counters ? "c=7 g=8 young=5 " : "c=9 g=8 young=5 ");
      now = 110;
      EXPECT_EQ(tee.expire_stale(), counters ? 3u : 2u);
      EXPECT_EQ(tee.expired(), counters ? 7u : 5u);
    }
  }
}

// The fold expires series on its own clock, with no call to expire_stale():
// at finish() once they are due, and while lines flow, when a batch's fold
// begins; it says when to look next, and never later than a series is due.
TEST(ShardedFold, SeriesExpireOnTheFoldsOwnClock) {
  double now = 10;
  FoldOptions options;
  options.expire_seconds = 2;
  options.clock = [&now] { return now; };
  for (unsigned jobs : {1u, 8u}) {
    SCOPED_TRACE(::testing::Message() << jobs << " jobs");
    now = 10;
    ShardedFold tee(jobs, options);
    EXPECT_EQ(tee.ms_until_expiry(), -1);  // nothing to expire yet
    tee.add("[metric:gauge] old 1");
    tee.add("[metric:gauge] kept 1");
    tee.finish();
    const long long wait = tee.ms_until_expiry();
    EXPECT_GE(wait, 1900);
    EXPECT_LE(wait, 2000);
    now = 11.9;
    tee.add("[metric:gauge] kept 2");
    tee.finish();
    EXPECT_EQ(tee.expired(), 0u);
    // Due: finish() with nothing to fold drops "old".
    now = 12;
    EXPECT_EQ(tee.ms_until_expiry(), 0);
    tee.finish();
    EXPECT_EQ(tee.expired(), 1u);
    ASSERT_EQ(tee.export_metrics().size(), 1u);
    EXPECT_EQ(tee.export_metrics()[0].name, "kept");
    EXPECT_GT(tee.ms_until_expiry(), 0);  // "kept", written at 11.9
    // While lines flow, the fold of a batch looks without finish(): the
    // third flush waits for the first batch, with helpers, to be folded.
    now = 14;
    for (int batch = 0; batch < 3; ++batch) {
      while (!tee.flush_due()) tee.add("[metric:gauge] fresh 1");
      tee.flush();
    }
    EXPECT_EQ(tee.expired(), 2u);
    tee.finish();
    ASSERT_EQ(tee.export_metrics().size(), 1u);
    EXPECT_EQ(tee.export_metrics()[0].name, "fresh");
  }
}

// Expiring most of many series gives back their index: the names left,
// and the names that come after, are found as before.
TEST(ShardedFold, NamesAreFoundAfterManyExpire) {
  double now = 0;
  FoldOptions options;
  options.expire_seconds = 1;
  options.clock = [&now] { return now; };
  for (unsigned jobs : {1u, 8u}) {
    now = 0;
    ShardedFold tee(jobs, options);
    for (int i = 0; i < 20000; ++i) {
      tee.add("[metric:gauge] g" + std::to_string(i) + " 1");
    }
    tee.finish();
    now = 0.5;
    for (int i = 0; i < 20000; i += 1000) {
      tee.add("[metric:gauge] g" + std::to_string(i) + " 2");
    }
    tee.finish();
    now = 1;
    EXPECT_EQ(tee.expire_stale(), 19980u);
    for (int i = 0; i < 20000; i += 500) {
      tee.add("[metric:gauge] g" + std::to_string(i) + " 3");
    }
    tee.finish();
    // Those written at 0.5 are young; every other is written again at 1.
    std::vector<std::string> want;
    for (int i = 0; i < 20000; i += 500)
      want.push_back("g" + std::to_string(i));
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    for (const MetricEvent& m : tee.export_metrics()) {
      got.push_back(m.name);
      EXPECT_EQ(m.value, 3) << m.name;
    }
    EXPECT_EQ(got, want) << jobs << " jobs";
  }
}

}  // namespace
}  // namespace metrics_tee
