// ShardedFold against one Registry fed line by line: the same snapshot, and
// the same line where each name first showed, for any number of threads and
// any rhythm of calls, snapshots taken from another thread while it folds,
// and memory exhaustion on any thread.
//
// This executable links allocation_control.cc, whose operator new lets any
// allocation, on any thread, be made to fail.

#include "fold/sharded_fold.h"

#include <gtest/gtest.h>
#include <metrics/capture.h>
#include <metrics/registry.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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

// A snapshot with its histograms, each written out as its bounds' count,
// bucket counts, count and the bits of its sum.
struct Folded {
  std::vector<MetricEvent> metrics;
  std::vector<std::uint64_t> first_seen;
  std::vector<std::string> histograms;
};

Folded Export(const ShardedFold& tee) {
  Folded out;
  SnapshotHistograms histograms;
  tee.export_metrics(out.metrics, out.first_seen, histograms);
  for (const SnapshotHistogram& h : histograms) {
    std::string text = out.metrics[h.metric].name + ":";
    for (std::uint64_t n : h.state.buckets) text += " " + std::to_string(n);
    std::uint64_t bits;
    std::memcpy(&bits, &h.state.sum, sizeof bits);
    text += " count " + std::to_string(h.state.count) + " sum bits " +
            std::to_string(bits);
    out.histograms.push_back(text);
  }
  return out;
}

FoldOptions HistogramsOn(const char* pattern, std::vector<double> bounds) {
  FoldOptions options;
  options.histograms.push_back(
      {pattern, std::make_shared<const HistogramBounds>(std::move(bounds))});
  return options;
}

// What a fold of one thread with `options` holds once fed the first
// `count` lines, with nothing failing.
Folded Prefix(const std::vector<std::string>& lines, std::size_t count,
              const FoldOptions& options) {
  ShardedFold tee(1, options);
  for (std::size_t i = 0; i < count; ++i) tee.add(lines[i]);
  tee.finish();
  return Export(tee);
}

// A fold restored from another's export and counts, then fed the rest of
// the lines, ends as one fold of them all, whatever the threads of either:
// values, histograms, the lines where names first showed, and the counts;
// with a cap too, which the restored series count towards. A state folded
// under other histogram options is refused, and nothing restored.
TEST(ShardedFold, RestoredFromAnExportContinuesAsOneFold) {
  const std::vector<std::string> lines = MixedLines(30000, 500, 7);
  FoldOptions histograms_and_cap = HistogramsOn("name1*", {-1, 0, 10});
  histograms_and_cap.max_series = 300;
  const FoldOptions plain;
  const FoldOptions* const all[] = {&plain, &histograms_and_cap};
  for (const FoldOptions* options : all) {
    ShardedFold whole(1, *options);
    Feed(whole, lines, {"flush when due", 0, 0});
    const Folded want = Export(whole);
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1234},
                                  std::size_t{20000}, lines.size()}) {
      for (const auto& [before, after] :
           {std::pair{1u, 8u}, std::pair{8u, 1u}, std::pair{3u, 5u}}) {
        SCOPED_TRACE(::testing::Message()
                     << (options == &plain ? "" : "histograms and a cap, ")
                     << "cut at " << cut << ", " << before << " then " << after
                     << " jobs");
        ShardedFold first(before, *options);
        Feed(first,
             std::vector<std::string>(lines.begin(),
                                      lines.begin() + static_cast<long>(cut)),
             {"flush when due", 0, 0});
        std::vector<MetricEvent> metrics;
        std::vector<std::uint64_t> first_seen;
        SnapshotHistograms histograms;
        first.export_metrics(metrics, first_seen, histograms);
        const ShardedFold::Counts counts = first.counts();
        EXPECT_EQ(counts.lines, cut);

        ShardedFold second(after, *options);
        ASSERT_TRUE(second.restore(metrics, first_seen, histograms, counts));
        Feed(second,
             std::vector<std::string>(lines.begin() + static_cast<long>(cut),
                                      lines.end()),
             {"finish after every few lines", 0, 3});
        const Folded got = Export(second);
        EXPECT_TRUE(Same(got.metrics, want.metrics));
        EXPECT_EQ(got.first_seen, want.first_seen);
        EXPECT_EQ(got.histograms, want.histograms);
        EXPECT_EQ(second.counts().lines, lines.size());
        EXPECT_EQ(second.captured(), whole.captured());
        EXPECT_EQ(second.malformed(), whole.malformed());
        EXPECT_EQ(second.dropped(), whole.dropped());

        if (cut == 0) continue;
        const FoldOptions other_bounds = HistogramsOn("name1*", {-1, 0, 11});
        const FoldOptions* const others[] = {&plain, &other_bounds};
        for (const FoldOptions* other : others) {
          if (other == options) continue;
          ShardedFold refused(after, *other);
          EXPECT_FALSE(
              refused.restore(metrics, first_seen, histograms, counts));
          EXPECT_TRUE(refused.export_metrics().empty());
        }
      }
    }
  }
}

// Whatever allocation fails, on whichever thread: the call that meets it
// throws std::bad_alloc, the registry holds exactly the lines it counts, and
// they are the first lines; every later call throws too. So too with
// histograms and a cap, whose entries are made and dropped in the fold.
TEST(ShardedFold, RunningOutOfMemoryLeavesAPrefixOfTheLines) {
  const std::vector<std::string> lines = MixedLines(2500, 400, 2);
  const Rhythm rhythm = {"flush often", 300, 1100};
  FoldOptions histograms_and_cap = HistogramsOn("name1*", {-1, 0, 10});
  histograms_and_cap.max_series = 150;
  const FoldOptions plain;
  // Up to four threads share one shard; eight fold two at once.
  const FoldOptions* const all[] = {&plain, &histograms_and_cap};
  for (const FoldOptions* options : all) {
    for (unsigned jobs : {1u, 3u, 8u}) {
      long total;
      {
        FailingAllocations none(-1, false);
        ShardedFold tee(jobs, *options);
        Feed(tee, lines, rhythm);
        total = none.count();
      }
      for (bool and_on : {false, true}) {
        for (long at = 0; at < total; at += 1 + at / 16) {
          SCOPED_TRACE(::testing::Message()
                       << (options == &plain ? "" : "histograms and a cap, ")
                       << jobs << " jobs, allocation " << at << " fails"
                       << (and_on ? ", and on" : ""));
          std::optional<ShardedFold> tee;
          bool threw = false;
          {
            FailingAllocations failing(at, and_on);
            try {
              tee.emplace(jobs, *options);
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

          if (options == &plain) {
            std::vector<MetricEvent> metrics;
            std::vector<std::uint64_t> first_seen;
            tee->export_metrics(metrics, first_seen);
            EXPECT_TRUE(Same(metrics, Reference(lines, folded)));
            EXPECT_EQ(first_seen, ReferenceFirstSeen(lines, folded));
            EXPECT_TRUE(Same(tee->export_metrics(), Reference(lines, folded)));
          } else {
            const Folded got = Export(*tee);
            const Folded want = Prefix(lines, folded, *options);
            EXPECT_TRUE(Same(got.metrics, want.metrics));
            EXPECT_EQ(got.first_seen, want.first_seen);
            EXPECT_EQ(got.histograms, want.histograms);
          }
        }
      }
    }
  }
}

// Histograms observe every event of their names, of any kind, in input
// order, and labelled names fold under one spelling: the snapshot is
// bit-identical for any number of threads.
TEST(ShardedFold, HistogramsAndLabelledNamesFoldAlikeForAnyThreads) {
  std::vector<std::string> lines = MixedLines(40000, 500, 5);
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> value(-5, 50);
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    const int route = static_cast<int>(rng() % 40);
    char number[32];
    std::snprintf(number, sizeof number, "%.17g", value(rng));
    const std::string labels =
        rng() % 2 == 0
            ? "{route=\"" + std::to_string(route) + "\",code=\"2\"}"
            : "{code=\"2\",route=\"" + std::to_string(route) + "\",x=\"\"}";
    lines[i] = std::string(i % 2 == 0 ? "[metric:timer]" : "[metric:gauge]") +
               " h_ms" + labels + " " + number;
  }
  const FoldOptions options = HistogramsOn("h_*", {0, 1, 2.5, 10, 25});
  ShardedFold one(1, options);
  Feed(one, lines, {"flush when due", 0, 0});
  const Folded want = Export(one);
  // Every labelled series in one spelling, every one a histogram.
  std::size_t labelled = 0;
  for (const MetricEvent& m : want.metrics) {
    if (m.name.rfind("h_ms", 0) != 0) continue;
    ++labelled;
    EXPECT_EQ(m.type, kHistogramType) << m.name;
    EXPECT_EQ(m.name.find("code=\"2\",route="), 5u) << m.name;
  }
  EXPECT_EQ(labelled, 40u);
  EXPECT_EQ(want.histograms.size(), 40u);
  for (unsigned jobs : {2u, 5u, 8u, 12u}) {
    SCOPED_TRACE(::testing::Message() << jobs << " jobs");
    ShardedFold tee(jobs, options);
    Feed(tee, lines, {"flush often, finish now and then", 1000, 7777});
    const Folded got = Export(tee);
    EXPECT_TRUE(Same(got.metrics, want.metrics));
    EXPECT_EQ(got.first_seen, want.first_seen);
    EXPECT_EQ(got.histograms, want.histograms);
  }
}

TEST(ShardedFold, AHistogramCountsEachEventInItsBucket) {
  ShardedFold tee(1, HistogramsOn("lat*", {0.1, 1}));
  for (const char* line :
       {"[metric:timer] latency 0.1", "[metric:counter] latency 0.5",
        "[metric:gauge] latency 7", "[metric:timer] latency -3",
        "[metric:timer] latency NaN", "[metric:timer] other 1"}) {
    tee.add(line);
  }
  tee.finish();
  SnapshotHistograms histograms;
  std::vector<MetricEvent> metrics;
  std::vector<std::uint64_t> first_seen;
  tee.export_metrics(metrics, first_seen, histograms);
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].type, kHistogramType);
  EXPECT_EQ(metrics[0].value, 5);  // the count
  EXPECT_EQ(metrics[1].type, vorel::metrics::MetricType::unrecognized);
  ASSERT_EQ(histograms.size(), 1u);
  const HistogramState& h = histograms[0].state;
  // A bound holds the values equal to it; NaN goes above every bound.
  EXPECT_EQ(h.buckets, (std::vector<std::uint64_t>{2, 1, 2}));
  EXPECT_EQ(h.count, 5u);
  EXPECT_TRUE(std::isnan(h.sum));
}

// The cap keeps the first series the input shows, the same ones for any
// number of threads, and drops every event of the others.
TEST(ShardedFold, TheCapKeepsTheFirstSeriesForAnyThreads) {
  std::vector<std::string> lines;
  for (int i = 0; i < 30000; ++i) {
    lines.push_back("[metric:counter] n" + std::to_string((i * 7919) % 5000) +
                    " 1");
  }
  constexpr std::size_t kCap = 1234;
  std::vector<std::string> first;
  for (const std::string& line : lines) {
    const std::string name = line.substr(17, line.size() - 19);
    if (std::find(first.begin(), first.end(), name) == first.end()) {
      first.push_back(name);
    }
    if (first.size() == kCap) break;
  }
  std::sort(first.begin(), first.end());
  std::size_t kept_events = 0;
  for (const std::string& line : lines) {
    const std::string name = line.substr(17, line.size() - 19);
    kept_events += std::binary_search(first.begin(), first.end(), name);
  }
  FoldOptions options;
  options.max_series = kCap;
  for (unsigned jobs : {1u, 3u, 8u, 12u}) {
    SCOPED_TRACE(::testing::Message() << jobs << " jobs");
    ShardedFold tee(jobs, options);
    Feed(tee, lines, {"flush when due", 0, 0});
    const std::vector<MetricEvent> metrics = tee.export_metrics();
    std::vector<std::string> names;
    double events = 0;
    for (const MetricEvent& m : metrics) {
      names.push_back(m.name);
      events += m.value;
    }
    EXPECT_EQ(names, first);
    EXPECT_EQ(events, static_cast<double>(kept_events));
    EXPECT_EQ(tee.dropped(), lines.size() - kept_events);
    EXPECT_EQ(tee.captured(), lines.size());
  }
}

TEST(FoldOptionsText, SpellsWhatChangesTheFold) {
  EXPECT_EQ(fold_options_text({}), "");
  FoldOptions options = HistogramsOn("a*", {0.005, 1, 1e+300});
  options.histograms.push_back(
      {"b", std::make_shared<const HistogramBounds>(HistogramBounds{2})});
  options.max_series = 10;
  options.expire_seconds = 2.5;
  options.expire_counters = true;
  EXPECT_EQ(fold_options_text(options),
            "histogram a*=0.005,1,1e+300\nhistogram b=2\nmax-series 10\n"
            "expire 2.5\nexpire-counters\n");
}

}  // namespace
}  // namespace metrics_tee
