// Allocation counts and failures along the road from a line to an export.
//
// This executable links a replacement of the global operator new that counts
// allocations and makes chosen ones fail; the library's allocations go through
// it too, since the library takes operator new from the executable.

#include <gtest/gtest.h>

#include <deque>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "metrics/capture.h"
#include "metrics/registry.h"
#include "support/allocation_control.h"
#include "support/event_testing.h"

namespace vorel::metrics {
namespace {

using testing::AllocationPause;
using testing::AllocationScope;
using testing::SameEvent;

struct Fault {
  long at;
  bool keep_failing;
};

// Calls trial(fault) for every allocation index, once failing only that
// allocation and once failing every allocation from it on, until a trial
// reports that no allocation was made to fail.
template <typename Trial>
void ForEachFault(Trial trial) {
  for (bool keep_failing : {false, true}) {
    for (long at = 0;; ++at) {
      SCOPED_TRACE(::testing::Message() << "allocation " << at << " fails"
                                        << (keep_failing ? ", and on" : ""));
      if (!trial(Fault{at, keep_failing})) break;
      ASSERT_LT(at, 1000) << "faults never stop being injected";
    }
  }
}

template <typename Events>
::testing::AssertionResult SameEvents(const Events& got, const Events& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << got.size() << " events, want " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto same = SameEvent(got[i], want[i]);
    if (!same) return same << " at " << i;
  }
  return ::testing::AssertionSuccess();
}

// Runs f with allocations neither counted nor failed; returns its result.
template <typename F>
auto Unfaulted(F f) {
  AllocationPause pause;
  return f();
}

// Runs f; true if it threw std::bad_alloc, which it may let through.
template <typename F>
bool ThrowsBadAlloc(F f) {
  try {
    f();
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}

const std::string kLongName(40, 'n');  // beyond the small-string buffer

TEST(Allocations, UnqueuedLinesAndDisabledCapturesCostNothing) {
  Capture enabled(true);
  Capture disabled(false);
  const std::string lines[] = {
      "12:00:01 INFO request served in 3 ms",
      std::string(4096, 'x'),
      "",
      // Marked but malformed: split, and the value read, but no name copied.
      "[metric:counter] " + kLongName,
      "[metric:counter] " + kLongName + " x",
      "[metric:counter] " + kLongName + " 1e999",
      "[metric:counter]  " + kLongName + " 1 " + kLongName,
  };
  const std::string metric_line = "[metric:counter] " + kLongName + " 1";
  AllocationScope scope;
  for (const std::string& line : lines) enabled.tee(line);
  disabled.tee(metric_line);
  EXPECT_EQ(scope.count(), 0);
  EXPECT_EQ(enabled.size() + disabled.size(), 0u);
}

// Splitting, reading the value and classifying the tag allocate nothing,
// whatever the value's form (plain decimals and the strtod path alike): a
// metric line costs the copy of its name if the name is too long for the
// small-string buffer, and in tee() the queue's own block growth.
TEST(Allocations, AMetricLineCostsOnlyANameBeyondTheSmallStringBuffer) {
  const std::size_t small = std::string().capacity();
  const std::string longest_small(small, 'n');
  const std::string shortest_long(small + 1, 'n');
  const struct {
    std::string line;
    long name_allocations;
  } cases[] = {
      {"[metric:counter] " + longest_small + " 1", 0},
      {"[metric:gauge]   n   -0.25", 0},
      {"[metric:timer] n 1e3", 0},
      {"[metric:counter] n 0x10", 0},
      {"[metric:gauge] n nan", 0},
      // A long tag or value is read in place, not copied.
      {"[metric:" + kLongName + "] n 3", 0},
      {"[metric:counter] n 3" + kLongName, 0},
      {"[metric:counter] " + shortest_long + " 1", 1},
      {"[metric:gauge] " + kLongName + " 2.5e-3kB", 1},
  };
  constexpr int kTees = 45;  // several of the queue's blocks
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Capture parser(true);
    {
      AllocationScope scope;
      EXPECT_TRUE(parser.parse_line(c.line));
      EXPECT_EQ(scope.count(), c.name_allocations) << "parse_line";
    }

    // A deque fed events that allocate nothing to copy shows the growth.
    Capture capture(true);
    std::deque<MetricEvent> same_growth;
    const MetricEvent short_event("n", MetricType::counter, 1);
    long growth_seen = 0;
    for (int i = 0; i < kTees; ++i) {
      SCOPED_TRACE(::testing::Message() << "tee " << i);
      long tee_allocations;
      {
        AllocationScope scope;
        capture.tee(c.line);
        tee_allocations = scope.count();
      }
      long growth;
      {
        AllocationScope scope;
        same_growth.push_back(short_event);
        growth = scope.count();
      }
      EXPECT_EQ(tee_allocations, growth + c.name_allocations);
      growth_seen += growth;
    }
    EXPECT_EQ(capture.size(), static_cast<std::size_t>(kTees));
    EXPECT_GT(growth_seen, 0) << "the queue never grew: too few tees";
  }
}

TEST(Allocations, WritingToAnExistingNameCostsNothing) {
  Registry registry;
  const MetricEvent counter(kLongName, MetricType::counter, 1);
  const MetricEvent gauge_of_same_name(kLongName, MetricType::gauge, 1);
  registry.write(counter);
  AllocationScope scope;
  registry.write(counter);
  registry.write(gauge_of_same_name);  // ignored: another type
  EXPECT_EQ(scope.count(), 0);
}

TEST(Allocations, ExportAllocatesTheArrayAndLongNames) {
  Registry registry;
  {
    AllocationScope scope;
    EXPECT_TRUE(registry.export_metrics().empty());
    EXPECT_EQ(scope.count(), 0);
  }
  for (const std::string& name :
       {std::string("a"), std::string("b"), kLongName, kLongName + "2"}) {
    registry.write(MetricEvent(name, MetricType::gauge, 1));
  }
  AllocationScope scope;
  EXPECT_EQ(registry.export_metrics().size(), 4u);
  EXPECT_EQ(scope.count(), 1 + 2);
}

TEST(FaultInjection, ParseLineGivesNothingAndNeverThrows) {
  const Capture capture(true);
  const std::string line = "[metric:counter] " + kLongName + " 7";
  const MetricEvent want(kLongName, MetricType::counter, 7);
  ForEachFault([&](Fault fault) {
    std::optional<MetricEvent> got;
    bool injected;
    {
      AllocationScope scope(fault.at, fault.keep_failing);
      got = capture.parse_line(line);  // noexcept: a throw would terminate
      injected = scope.injected();
    }
    EXPECT_EQ(got.has_value(), !injected);
    if (got) {
      EXPECT_TRUE(SameEvent(*got, want));
    }
    return injected;
  });
}

// Whichever allocation fails, in parsing or in queuing, tee() throws and the
// queue is as it was; a malformed line, which allocates nothing, is ignored.
TEST(FaultInjection, TeeThrowsAndLeavesTheQueueAsItWasWhenMemoryRunsOut) {
  const struct {
    std::string line;
    std::optional<MetricEvent> want;
  } cases[] = {
      {"[metric:gauge] " + kLongName + " 2",
       MetricEvent(kLongName, MetricType::gauge, 2)},
      {"[metric:counter] short 3",
       MetricEvent("short", MetricType::counter, 3)},
      {"[metric:counter] " + kLongName, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Prefills that put the new event inside a block, at the start of a new
    // block, and past a full block map.
    for (int prefill : {0, 7, 9, 10, 11, 80, 81}) {
      SCOPED_TRACE(::testing::Message() << prefill << " queued before");
      ForEachFault([&](Fault fault) {
        Capture capture(true);
        for (int i = 0; i < prefill; ++i) capture.tee("[metric:counter] c 1");
        const std::deque<MetricEvent> before = capture.events();
        bool injected;
        bool threw = false;
        {
          AllocationScope scope(fault.at, fault.keep_failing);
          threw = ThrowsBadAlloc([&] { capture.tee(c.line); });
          injected = scope.injected();
        }
        EXPECT_EQ(threw, injected);
        std::deque<MetricEvent> want = before;
        if (!threw && c.want) want.push_back(*c.want);
        EXPECT_TRUE(SameEvents(capture.events(), want));
        // Once memory is back the same capture works normally.
        capture.tee(c.line);
        if (c.want) want.push_back(*c.want);
        EXPECT_TRUE(SameEvents(capture.events(), want));
        return injected;
      });
    }
  }
}

TEST(FaultInjection, DrainTakesEverythingOrNothing) {
  ForEachFault([&](Fault fault) {
    Capture capture(true);
    capture.tee("[metric:counter] " + kLongName + " 1");
    std::deque<MetricEvent> drained;
    bool injected;
    {
      AllocationScope scope(fault.at, fault.keep_failing);
      ThrowsBadAlloc([&] { drained = capture.drain(); });
      injected = scope.injected();
    }
    EXPECT_EQ(capture.size() + drained.size(), 1u);
    if (!injected) {
      EXPECT_EQ(drained.size(), 1u);
    }
    return injected;
  });
}

TEST(FaultInjection, WriteAddsTheMetricOrLeavesTheRegistryAsItWas) {
  ForEachFault([&](Fault fault) {
    Registry registry;
    registry.write(MetricEvent("a", MetricType::counter, 1));
    registry.write(MetricEvent("z" + kLongName, MetricType::gauge, 1));
    const std::vector<MetricEvent> before = registry.export_metrics();
    const MetricEvent added(kLongName, MetricType::counter, 5);
    bool injected;
    bool threw = false;
    {
      AllocationScope scope(fault.at, fault.keep_failing);
      threw = ThrowsBadAlloc([&] { registry.write(added); });
      injected = scope.injected();
    }
    std::vector<MetricEvent> want = before;
    if (!threw) want.insert(want.begin() + 1, added);
    EXPECT_TRUE(SameEvents(registry.export_metrics(), want));
    EXPECT_EQ(threw, injected);
    // The registry still folds normally.
    registry.write(added);
    const std::vector<MetricEvent> after = registry.export_metrics();
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(after.at(1).value, threw ? 5 : 10);
    return injected;
  });
}

TEST(FaultInjection, ExportIsCompleteOrThrows) {
  Registry registry;
  for (const std::string& name : {kLongName + "1", kLongName + "2",
                                  std::string("short"), kLongName + "3"}) {
    registry.write(MetricEvent(name, MetricType::counter, 1));
  }
  const std::vector<MetricEvent> want = registry.export_metrics();
  ForEachFault([&](Fault fault) {
    bool injected;
    bool threw = false;
    std::vector<MetricEvent> got;
    {
      AllocationScope scope(fault.at, fault.keep_failing);
      threw = ThrowsBadAlloc([&] { got = registry.export_metrics(); });
      injected = scope.injected();
    }
    EXPECT_EQ(threw, injected);
    if (!threw) {
      EXPECT_TRUE(SameEvents(got, want));
    }
    EXPECT_TRUE(SameEvents(registry.export_metrics(), want));
    return injected;
  });
}

// One fault anywhere along tee -> drain -> write -> export: each step either
// completes or leaves its object as it was, and once the fault clears the
// same capture and registry carry on normally.
TEST(FaultInjection, WholeRoadStepsCompleteOrLeaveTheirObjectsAsTheyWere) {
  const std::vector<std::string> lines = {
      "12:00:01 INFO request served",
      "[metric:counter] " + kLongName + " 2",
      "[metric:gauge] g 1.5",
      "[metric:counter] malformed",
      "[metric:counter] " + kLongName + " 3",
      "[metric:gauge] " + kLongName + "g 4",
      "[metric:counter] g 9",  // another type: ignored by the registry
  };
  std::deque<MetricEvent> all_events;
  std::vector<MetricEvent> fault_free_export;
  {
    Capture capture(true);
    for (const std::string& line : lines) capture.tee(line);
    all_events = capture.drain();
    Registry registry;
    for (const MetricEvent& event : all_events) registry.write(event);
    fault_free_export = registry.export_metrics();
  }

  ForEachFault([&](Fault fault) {
    Capture capture(true);
    Registry registry;
    Registry shadow;  // follows every write that completed
    std::vector<MetricEvent> exported;
    bool export_threw;
    bool injected;
    {
      AllocationScope scope(fault.at, fault.keep_failing);
      for (const std::string& line : lines) {
        std::deque<MetricEvent> before =
            Unfaulted([&] { return capture.events(); });
        const bool threw = ThrowsBadAlloc([&] { capture.tee(line); });
        AllocationPause pause;
        // Not thrown: a well-formed line was queued, not dropped.
        const std::optional<MetricEvent> event = capture.parse_line(line);
        if (!threw && event) before.push_back(*event);
        EXPECT_TRUE(SameEvents(capture.events(), before)) << line;
      }

      // Even an empty deque allocates.
      std::deque<MetricEvent> drained =
          Unfaulted([] { return std::deque<MetricEvent>(); });
      const std::size_t queued = capture.size();
      ThrowsBadAlloc([&] { drained = capture.drain(); });
      {
        AllocationPause pause;
        EXPECT_EQ(capture.size() + drained.size(), queued);
      }

      for (const MetricEvent& event : drained) {
        const bool threw = ThrowsBadAlloc([&] { registry.write(event); });
        AllocationPause pause;
        if (!threw) shadow.write(event);
        EXPECT_TRUE(
            SameEvents(registry.export_metrics(), shadow.export_metrics()));
      }

      export_threw =
          ThrowsBadAlloc([&] { exported = registry.export_metrics(); });
      injected = scope.injected();
    }
    if (!export_threw) {
      EXPECT_TRUE(SameEvents(exported, shadow.export_metrics()));
    }
    if (!injected) {
      EXPECT_TRUE(SameEvents(exported, fault_free_export));
    }

    // With memory back, the same objects work normally.
    (void)capture.drain();
    for (const std::string& line : lines) capture.tee(line);
    EXPECT_TRUE(SameEvents(capture.drain(), all_events));
    registry.write(MetricEvent("after", MetricType::counter, 1));
    registry.write(MetricEvent("after", MetricType::counter, 1));
    shadow.write(MetricEvent("after", MetricType::counter, 2));
    EXPECT_TRUE(SameEvents(registry.export_metrics(), shadow.export_metrics()));
    return injected;
  });
}

}  // namespace
}  // namespace vorel::metrics
