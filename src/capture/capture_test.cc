/*
 * Drives a Capture through tee() and checks which lines it queues, in what order, and how drain()
 * empties it. The queue is looked at in place through size() and events(), or taken out with
 * drain(). Each test builds its own capture, so no queue carries over from one test to the next.
 */
#include "metrics/capture.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "support/event_testing.h"

namespace vorel::metrics {
namespace {

using testing::SameEvent;

TEST(Capture, DisabledCaptureQueuesNothing) {
  Capture capture(false);
  capture.tee("[metric:counter] hits 3");
  capture.tee("[metric:gauge] load 1");
  EXPECT_EQ(capture.size(), 0u);
  EXPECT_TRUE(capture.drain().empty());
}

TEST(Capture, QueuesWellFormedMetricLinesInArrivalOrder) {
  Capture capture(true);
  const char* lines[] = {
      "an ordinary line of text",    // no marker
      "[metric:counter] hits 3",     // queued
      "[metric:counter] hits",       // marked, but no value
      "[metric:counter] hits 3 ms",  // marked, but four tokens
      "a line with three 3",         // parses, but carries no marker
      "INFO [metric:gauge] 2",       // the tag is INFO: unrecognized
      "[metric:gauge] load 0.5",     // queued
      "[metric:counter] hits 3",     // repeats are not aggregated
  };
  for (const char* line : lines) capture.tee(line);
  const MetricEvent want[] = {
      {"hits", MetricType::counter, 3},
      {"[metric:gauge]", MetricType::unrecognized, 2},
      {"load", MetricType::gauge, 0.5},
      {"hits", MetricType::counter, 3},
  };
  // Eight lines go in and four events come out. A shorter queue must end the test here, or the
  // loop below would index past its end.
  ASSERT_EQ(capture.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_TRUE(SameEvent(capture.events()[i], want[i])) << "at " << i;
  }
}

TEST(Capture, DrainTakesEverythingOutOldestFirst) {
  Capture capture(true);
  capture.tee("[metric:counter] a 1");
  capture.tee("[metric:counter] b 2");
  const std::deque<MetricEvent> first = capture.drain();
  EXPECT_EQ(capture.size(), 0u);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "a");
  EXPECT_EQ(first[1].name, "b");

  // Draining does not close the capture: c is queued afresh, and a and b must not come back.
  capture.tee("[metric:gauge] c 3");
  const std::deque<MetricEvent> second = capture.drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(SameEvent(second[0], MetricEvent("c", MetricType::gauge, 3)));
  EXPECT_TRUE(capture.drain().empty());
}

TEST(Capture, DrainMovesEventsWithoutCopyingThem) {
  Capture capture(true);
  capture.tee("[metric:counter] " + std::string(64, 'n') + " 1");
  // Taken before drain(), since front() needs a non-empty queue. A 64-byte name lives on the heap,
  // so its address survives a move but not a copy.
  const char* queued_bytes = capture.events().front().name.data();
  const std::deque<MetricEvent> drained = capture.drain();
  EXPECT_EQ(drained.front().name.data(), queued_bytes);
}

}  // namespace
}  // namespace vorel::metrics
