#include "program/live_run.h"

#include <gtest/gtest.h>

#include <memory>

namespace metrics_tee {
namespace {

// A sender at intervals is given the last exposition while its state was
// taken no earlier than it asks, and a new one, which holds every line
// folded since, once it was.
TEST(LiveRun, SendersAtIntervalsShareAnExpositionTakenSinceTheirTick) {
  ShardedFold fold(1);
  LiveRun run(fold, /*self_metrics=*/false);
  fold.add("[metric:counter] hits 1");
  fold.finish();
  const LiveRun::Clock::time_point before = LiveRun::Clock::now();
  const std::shared_ptr<const Exposition> first = run.exposition();
  const LiveRun::Clock::time_point after = LiveRun::Clock::now();
  fold.add("[metric:counter] hits 2");
  fold.finish();

  EXPECT_EQ(run.exposition(before), first);
  const std::shared_ptr<const Exposition> newer = run.exposition(after);
  ASSERT_NE(newer, first);
  ASSERT_EQ(newer->metrics().size(), 1u);
  EXPECT_EQ(newer->metrics()[0].value, 3.0);
  // The state is unchanged since: every reader shares it.
  EXPECT_EQ(run.exposition(), newer);
  EXPECT_EQ(run.exposition(after), newer);
}

}  // namespace
}  // namespace metrics_tee
