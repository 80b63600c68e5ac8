// ShardedFold against one Registry fed line by line: the same snapshot, and
// the same line where each name first showed, for any number of threads and
// any rhythm of calls, snapshots taken from another thread while it folds,
// and memory exhaustion on any thread.
//
// This executable links allocation_control.cc, whose operator new lets any
// allocation, on any thread, be made to fail.

#include "sharded_fold.h"

#include <gtest/gtest.h>
#include <metrics/capture.h>
#include <metrics/registry.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/allocation_control.h"

namespace metrics_tee {
namespace {

using vorel::metrics::Capture;
using vorel::metrics::MetricEvent;
using vorel::metrics::Registry;

using FailingAllocations = vorel::metrics::testing::AllocationScope;

// What one Registry fed the first `count` lines holds.
std::vector<MetricEvent> Reference(const std::vector<std::string>& lines,
                                   std::size_t count) {
  Capture capture(/*enabled=*/true);
  Registry registry;
  for (std::size_t i = 0; i < count; ++i) {
    capture.tee(lines[i]);
    for (const MetricEvent& event : capture.drain()) registry.write(event);
  }
  return registry.export_metrics();
}

// For each name that Reference(lines, count) holds, in its order, the first
// of those lines that gave an event of that name.
std::vector<std::uint64_t> ReferenceFirstSeen(
    const std::vector<std::string>& lines, std::size_t count) {
  Capture capture(/*enabled=*/true);
  std::map<std::string, std::uint64_t> first;
  for (std::size_t i = 0; i < count; ++i) {
    capture.tee(lines[i]);
    for (const MetricEvent& event : capture.drain()) {
      first.emplace(event.name, i);
    }
  }
  std::vector<std::uint64_t> out;
  for (const auto& entry : first) out.push_back(entry.second);
  return out;
}

::testing::AssertionResult Same(const std::vector<MetricEvent>& got,
                                const std::vector<MetricEvent>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << got.size() << " metrics, want " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].name != want[i].name || got[i].type != want[i].type ||
        std::memcmp(&got[i].value, &want[i].value, sizeof(double)) != 0) {
      return ::testing::AssertionFailure()
             << "metric " << i << ": " << ::testing::PrintToString(got[i].name)
             << " " << got[i].value << ", want "
             << ::testing::PrintToString(want[i].name) << " " << want[i].value;
    }
  }
  return ::testing::AssertionSuccess();
}

// Metric lines of every kind: counters whose sums depend on the order they
// are added in, gauges, unknown tags, names that change type, names too long
// for the small-string buffer, and malformed lines; `names` distinct names.
std::vector<std::string> MixedLines(std::size_t count, int names,
                                    unsigned seed) {
  static const char* const tags[] = {"[metric:counter]", "[metric:gauge]",
                                     "[metric:timer]"};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    const int name = static_cast<int>(rng() % names);
    std::string line = rng() % 20 == 0 ? tags[rng() % 3] : tags[name % 3];
    line += " name" + std::to_string(name);
    if (name % 4 == 0) line += "_long_enough_for_the_heap";
    if (rng() % 25 == 0) {
      line += " broken";
    } else {
      char number[32];
      std::snprintf(number, sizeof number, " %.17g", value(rng));
      line += number;
    }
    lines.push_back(line);
  }
  return lines;
}

// How a loop may call: flush when due, at fixed strides, finish whenever
// input pauses.
struct Rhythm {
  const char* what;
  std::size_t flush_every;   // 0: when flush_due()
  std::size_t finish_every;  // 0: only at the end
};

void Feed(ShardedFold& tee, const std::vector<std::string>& lines,
          const Rhythm& rhythm) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    tee.add(lines[i]);
    const bool flush = rhythm.flush_every == 0
                           ? tee.flush_due()
                           : (i + 1) % rhythm.flush_every == 0;
    if (flush) tee.flush();
    if (rhythm.finish_every != 0 && (i + 1) % rhythm.finish_every == 0) {
      tee.finish();
      tee.finish();  // with nothing left
    }
  }
  tee.finish();
  tee.finish();
}

// Both exports, the snapshot and the line that first showed each name, and
// the counts, against one Registry fed line by line.
TEST(ShardedFold, FoldsAsOneRegistryForAnyThreadsAndRhythm) {
  struct {
    const char* what;
    std::vector<std::string> lines;
  } inputs[] = {
      {"few names", MixedLines(60000, 300, 1)},
      {"names that keep arriving", MixedLines(20000, 2000, 3)},
  };
  for (auto& input : inputs) {
    std::vector<std::string>& lines = input.lines;
    // Long lines, each of a name of its own, fill a batch by bytes long
    // before its lines are counted. A name may first come after a malformed
    // line of its own.
    for (std::size_t i = 0; i < lines.size(); i += 2000) {
      lines[i] = "[metric:counter] " + std::string(100000 + i, 'n') + " 1";
    }
    for (std::size_t i = 501; i + 1 < lines.size(); i += 3001) {
      const std::string name = "[metric:gauge] first" + std::to_string(i);
      lines[i] = name + " broken";
      lines[i + 1] = name + " 2";
    }
    const std::vector<MetricEvent> want = Reference(lines, lines.size());
    const std::vector<std::uint64_t> want_first_seen =
        ReferenceFirstSeen(lines, lines.size());
    std::size_t captured = 0;
    for (const std::string& line : lines) {
      captured += Capture(/*enabled=*/true).parse_line(line).has_value();
    }
    const Rhythm rhythms[] = {{"flush when due", 0, 0},
                              {"flush often, finish now and then", 1000, 7777},
                              {"finish after every few lines", 0, 3}};
    for (unsigned jobs : {1u, 2u, 3u, 8u}) {
      for (const Rhythm& rhythm : rhythms) {
        SCOPED_TRACE(::testing::Message()
                     << input.what << ", " << jobs << " jobs, " << rhythm.what);
        ShardedFold tee(jobs);
        Feed(tee, lines, rhythm);
        EXPECT_TRUE(Same(tee.export_metrics(), want));
        std::vector<MetricEvent> metrics;
        std::vector<std::uint64_t> first_seen;
        tee.export_metrics(metrics, first_seen);
        EXPECT_TRUE(Same(metrics, want));
        EXPECT_EQ(first_seen, want_first_seen);
        EXPECT_EQ(tee.captured(), captured);
        EXPECT_EQ(tee.malformed(), lines.size() - captured);
      }
    }
  }
}

// Line i sets gauge i % kNames to i: a snapshot holds a prefix of the lines
// exactly when every gauge holds the last line of its own before the last
// line it shows.
TEST(ShardedFold, SnapshotsFromAnotherThreadHoldAPrefixOfTheLines) {
  constexpr int kNames = 97;
  std::vector<std::string> lines;
  for (int i = 0; i < 100000; ++i) {
    lines.push_back("[metric:gauge] g" + std::to_string(i % kNames) + " " +
                    std::to_string(i));
  }
  for (unsigned jobs : {1u, 4u, 8u}) {
    SCOPED_TRACE(::testing::Message() << jobs << " jobs");
    ShardedFold tee(jobs);
    std::atomic<bool> done{false};
    std::vector<std::string> problems;
    int snapshots = 0;
    std::thread reader([&] {
      long before = -1;
      while (!done.load()) {
        const std::vector<MetricEvent> snapshot = tee.export_metrics();
        ++snapshots;
        long last = -1;
        for (const MetricEvent& m : snapshot) {
          last = std::max(last, static_cast<long>(m.value));
        }
        const std::size_t present =
            static_cast<std::size_t>(std::min<long>(last + 1, kNames));
        bool prefix = snapshot.size() == present && last >= before;
        for (const MetricEvent& m : snapshot) {
          const long name = std::stol(m.name.substr(1));
          prefix = prefix && m.value == last - (last - name) % kNames;
        }
        if (!prefix) {
          problems.push_back("a snapshot up to line " + std::to_string(last) +
                             " is not a prefix");
        }
        before = last;
      }
    });
    Feed(tee, lines, {"flush when due", 0, 0});
    done = true;
    reader.join();
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_GT(snapshots, 0);
    EXPECT_TRUE(Same(tee.export_metrics(), Reference(lines, lines.size())));
  }
}

// Exports keep the order of the names from one to the next: names added in
// between, which sort among the old ones, still show, in their places, and
// an export with no name added sees the values move.
TEST(ShardedFold, ExportsBetweenFoldsShowEveryNameAdded) {
  const std::vector<std::string> lines = MixedLines(6000, 3000, 5);
  for (unsigned jobs : {1u, 8u}) {
    SCOPED_TRACE(::testing::Message() << jobs << " jobs");
    ShardedFold tee(jobs);
    std::size_t fed = 0;
    for (std::size_t step : {1, 10, 500, 2000, 3000, 6000}) {
      for (; fed < step; ++fed) tee.add(lines[fed]);
      tee.finish();
      std::vector<MetricEvent> metrics;
      std::vector<std::uint64_t> first_seen;
      tee.export_metrics(metrics, first_seen);
      EXPECT_TRUE(Same(metrics, Reference(lines, fed))) << fed << " lines";
      EXPECT_EQ(first_seen, ReferenceFirstSeen(lines, fed));
      EXPECT_TRUE(Same(tee.export_metrics(), Reference(lines, fed)));
    }
  }
}

// Whatever allocation fails, on whichever thread: the call that meets it
// throws std::bad_alloc, the registry holds exactly the lines it counts, and
// they are the first lines; every later call throws too.
TEST(ShardedFold, RunningOutOfMemoryLeavesAPrefixOfTheLines) {
  const std::vector<std::string> lines = MixedLines(2500, 400, 2);
  const Rhythm rhythm = {"flush often", 300, 1100};
  // Up to four threads share one shard; eight fold two at once.
  for (unsigned jobs : {1u, 3u, 8u}) {
    long total;
    {
      FailingAllocations none(-1, false);
      ShardedFold tee(jobs);
      Feed(tee, lines, rhythm);
      total = none.count();
    }
    for (bool and_on : {false, true}) {
      for (long at = 0; at < total; at += 1 + at / 16) {
        SCOPED_TRACE(::testing::Message()
                     << jobs << " jobs, allocation " << at << " fails"
                     << (and_on ? ", and on" : ""));
        std::optional<ShardedFold> tee;
        bool threw = false;
        {
          FailingAllocations failing(at, and_on);
          try {
            tee.emplace(jobs);
            Feed(*tee, lines, rhythm);
          } catch (const std::bad_alloc&) {
            threw = true;
          }
        }
        if (!tee) continue;  // the constructor failed
        if (threw) {
          EXPECT_THROW(tee->add(lines[0]), std::bad_alloc);
          EXPECT_THROW(tee->finish(), std::bad_alloc);
        }
        const std::uint64_t folded = tee->captured() + tee->malformed();
        ASSERT_LE(folded, lines.size());
        if (!threw) {
          EXPECT_EQ(folded, lines.size());
        }

        std::vector<MetricEvent> metrics;
        std::vector<std::uint64_t> first_seen;
        tee->export_metrics(metrics, first_seen);
        EXPECT_TRUE(Same(metrics, Reference(lines, folded)));
        EXPECT_EQ(first_seen, ReferenceFirstSeen(lines, folded));
        EXPECT_TRUE(Same(tee->export_metrics(), Reference(lines, folded)));
      }
    }
  }
}

}  // namespace
}  // namespace metrics_tee
