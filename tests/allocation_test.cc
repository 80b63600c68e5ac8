// Allocation counts and failures along the road from a line to an export.
//
// This executable links a replacement of the global operator new that counts
// allocations and makes chosen ones fail; the library's allocations go through
// it too, since the library takes operator new from the executable.

#include <gtest/gtest.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "metrics/capture.h"
#include "metrics/registry.h"
#include "support/allocation_control.h"
#include "support/event_testing.h"
#include "support/token_count.h"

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

TEST(Allocations, OrdinaryLinesAndDisabledCapturesCostNothing) {
  Capture enabled(true);
  Capture disabled(false);
  const std::string lines[] = {"12:00:01 INFO request served in 3 ms",
                               std::string(4096, 'x'), ""};
  const std::string metric_line = "[metric:counter] " + kLongName + " 1";
  AllocationScope scope;
  for (const std::string& line : lines) enabled.tee(line);
  disabled.tee(metric_line);
  EXPECT_EQ(scope.count(), 0);
  EXPECT_EQ(enabled.size() + disabled.size(), 0u);
}

using testing::TokenCount;

// What boost::split costs by itself: the floor that parse_line builds on.
long AllocationsOfBareSplit(const std::string& line) {
  TokenCount tokens;
  AllocationScope scope;
  boost::split(tokens, line, boost::is_any_of(" "), boost::token_compress_on);
  EXPECT_EQ(tokens.count, 3u);
  return scope.count();
}

TEST(Allocations, ParsingAddsOnlyTheNameToWhatSplittingCosts) {
  const Capture capture(true);
  const auto allocations_for = [&](const std::string& line) {
    AllocationScope scope;
    EXPECT_TRUE(capture.parse_line(line)) << line;
    return scope.count();
  };
  const std::string lines[] = {
      "[metric:counter] hits 3",
      "[metric:" + kLongName + "] hits 3",
      "[metric:counter] hits 3" + kLongName,
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(allocations_for(line), AllocationsOfBareSplit(line)) << line;
  }
  const std::string long_name_line = "[metric:counter] " + kLongName + " 3";
  EXPECT_EQ(allocations_for(long_name_line),
            AllocationsOfBareSplit(long_name_line) + 1);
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

TEST(FaultInjection, ParseLineNeverThrows) {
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
    if (got) {
      EXPECT_TRUE(SameEvent(*got, want));
    }
    if (!injected) {
      EXPECT_TRUE(got);
    }
    return injected;
  });
}

TEST(FaultInjection, TeeQueuesTheEventOrLeavesTheQueueAsItWas) {
  const std::string line = "[metric:gauge] " + kLongName + " 2";
  const MetricEvent want(kLongName, MetricType::gauge, 2);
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
        threw = ThrowsBadAlloc([&] { capture.tee(line); });
        injected = scope.injected();
      }
      std::deque<MetricEvent> with_event = before;
      with_event.push_back(want);
      if (threw || capture.size() == before.size()) {
        EXPECT_TRUE(SameEvents(capture.events(), before));
      } else {
        EXPECT_TRUE(SameEvents(capture.events(), with_event));
      }
      if (!injected) {
        EXPECT_EQ(capture.size(), before.size() + 1);
      }
      // Once memory is back the same capture works normally.
      capture.tee(line);
      EXPECT_TRUE(SameEvent(capture.events().back(), want));
      return injected;
    });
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
        if (!threw && capture.size() > before.size()) {
          before.push_back(*capture.parse_line(line));
        }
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
