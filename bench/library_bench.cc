// The library's hot paths, each next to its floor: the bare operation it
// cannot avoid, or the way a user would write it by hand. Compare the two in
// one run; bench/ratios.py prints the ratios.

#include <benchmark/benchmark.h>
#include <metrics/capture.h>
#include <metrics/registry.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <charconv>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/token_count.h"

namespace {

using vorel::metrics::Capture;
using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;
using vorel::metrics::Registry;

// Each benchmark here builds its input once, before the timed loop, and then treats one full pass
// over that input as one iteration. The generators use fixed seeds, so a library call and the
// floor beside it work on the same data and their rates can be divided. Line benchmarks finish
// through SetLineCounters, which turns passes into lines and bytes; the registry ones count events
// or metrics instead. Work that would distort a figure, such as emptying a queue, is done with the
// timer paused.
constexpr std::size_t kLines = 1024;

// Counts line contents only; the lines hold no newline, so the byte rate leaves line ends out.
std::uint64_t BytesOf(const std::vector<std::string>& lines) {
  std::uint64_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  return bytes;
}

// None of these lines contains a '[', so the marker search runs to the end of each one and finds
// nothing.
std::vector<std::string> OrdinaryLines() {
  std::mt19937 rng(1);
  const char* levels[] = {"INFO ", "DEBUG", "WARN "};
  const char* paths[] = {"/index.html", "/api/v1/users/42", "/static/app.js",
                         "/health", "/api/v1/orders?page=3"};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kLines; ++i) {
    // The seconds stay at two digits and below 60: i = 0 gives 10, i = 49 gives 59, and i = 50
    // starts again at 10.
    lines.push_back("2026-12-22T09:00:" + std::to_string(10 + i % 50) + "Z " +
                    levels[rng() % 3] + " GET " + paths[rng() % 5] + " " +
                    std::to_string(200 + rng() % 5) + " " +
                    std::to_string(rng() % 900) + "ms client=10.0.0." +
                    std::to_string(rng() % 255));
  }
  return lines;
}

// Names of both kinds of length: within the small-string buffer and beyond.
std::vector<std::string> MetricLines() {
  std::mt19937 rng(2);
  const char* names[] = {"requests",    "bytes_written",
                         "cache_hits",  "http_request_duration_ms",
                         "queue_depth", "worker_pool_active_threads"};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kLines; ++i) {
    // Type and name are drawn separately, so one name can turn up both as a counter and as a
    // gauge. That does no harm while these lines are only split, parsed or queued; a registry
    // holds one type per name.
    const bool counter = rng() % 2 == 0;
    // Three tokens with single spaces between them, such as "[metric:gauge] queue_depth 417.5".
    // The fraction is either absent or .5, which a double holds exactly, so different number
    // parsers can be compared with plain equality.
    lines.push_back(
        std::string(counter ? "[metric:counter] " : "[metric:gauge] ") +
        names[rng() % 6] + " " + std::to_string(rng() % 1000) +
        (rng() % 2 ? ".5" : ""));
  }
  return lines;
}

// Call it after the timed loop, when state.iterations() is final. With 1024 lines, 10 iterations
// report 10240 items.
void SetLineCounters(benchmark::State& state,
                     const std::vector<std::string>& lines) {
  state.SetItemsProcessed(state.iterations() * lines.size());
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}

// --- Ordinary lines -------------------------------------------------------

void BM_MarkerFind_Floor(benchmark::State& state) {
  const std::vector<std::string> lines = OrdinaryLines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      // Without this the compiler could see that the position is unused and drop the search.
      benchmark::DoNotOptimize(
          std::string_view(line).find(vorel::metrics::metric_marker));
    }
  }
  SetLineCounters(state, lines);
}
BENCHMARK(BM_MarkerFind_Floor);

// Tees `lines` into one capture over and over. Only for lines that an enabled
// capture does not queue, or a disabled one: the queue never grows.
void TeeUnqueued(benchmark::State& state, const std::vector<std::string>& lines,
                 bool enabled) {
  // One capture serves all iterations, so its construction is not timed and any state it keeps
  // carries over from pass to pass.
  Capture capture(enabled);
  for (auto _ : state) {
    for (const std::string& line : lines) capture.tee(line);
    benchmark::DoNotOptimize(capture.size());
  }
  SetLineCounters(state, lines);
}

// These lines lack the marker, so this is the price a host pays for output that has nothing to do
// with metrics. Compare with BM_MarkerFind_Floor.
void BM_TeeOrdinaryLine(benchmark::State& state) {
  TeeUnqueued(state, OrdinaryLines(), /*enabled=*/true);
}
BENCHMARK(BM_TeeOrdinaryLine);

// Uses lines that an enabled capture would queue, so that only the disabled flag keeps the queue
// empty.
void BM_TeeDisabled(benchmark::State& state) {
  TeeUnqueued(state, MetricLines(), /*enabled=*/false);
}
BENCHMARK(BM_TeeDisabled);

// --- Metric lines ---------------------------------------------------------

using vorel::metrics::testing::TokenCount;

// The split the library makes: boost::split on the space byte alone.
void BM_BoostSplit_Floor(benchmark::State& state) {
  const std::vector<std::string> lines = MetricLines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      TokenCount tokens;
      // The range from ' ' to ' ' matches one byte value, and token_compress_on joins runs of it:
      // "a  b" gives two tokens, not three.
      boost::split(tokens, line, boost::is_from_range(' ', ' '),
                   boost::token_compress_on);
      benchmark::DoNotOptimize(tokens.count);
    }
  }
  SetLineCounters(state, lines);
}
BENCHMARK(BM_BoostSplit_Floor);

// The same tokens with is_any_of(" "), whose finder is too big for the small
// buffer of the boost::function that split keeps it in: two allocations a
// line.
void BM_BoostSplit_IsAnyOf(benchmark::State& state) {
  const std::vector<std::string> lines = MetricLines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      TokenCount tokens;
      // Input, compression and result type match BM_BoostSplit_Floor, so the predicate is the one
      // thing that differs.
      boost::split(tokens, line, boost::is_any_of(" "),
                   boost::token_compress_on);
      benchmark::DoNotOptimize(tokens.count);
    }
  }
  SetLineCounters(state, lines);
}
BENCHMARK(BM_BoostSplit_IsAnyOf);

// Covers the whole path of a metric line: marker search, parse and queueing.
void BM_TeeMetricLine(benchmark::State& state) {
  const std::vector<std::string> lines = MetricLines();
  Capture capture(true);
  for (auto _ : state) {
    for (const std::string& line : lines) capture.tee(line);
    // Undrained, the queue would gain 1024 events per iteration. Pausing has a cost of its own, so
    // it is done once per pass and not once per line.
    state.PauseTiming();
    // The drained events are a temporary that dies at the end of this statement, so freeing them
    // is also left out of the time.
    benchmark::DoNotOptimize(capture.drain());
    state.ResumeTiming();
  }
  SetLineCounters(state, lines);
}
BENCHMARK(BM_TeeMetricLine);

// What tee of a metric line does, written by hand for this format with the
// standard library alone: the least the job needs. It reads only the plain
// decimals that these lines hold, not the rest of what strtod accepts.
std::optional<MetricEvent> ParseByHand(std::string_view line) {
  constexpr std::size_t npos = std::string_view::npos;
  std::string_view tokens[3];
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t space = line.find(' ', start);
    // Tested before the store, so a fourth token ends the parse instead of writing past the array:
    // "a b c d" fills three slots and returns here on the fourth turn.
    if (count == 3) return std::nullopt;
    // For the last token space is npos, and npos - start is at least what remains, so substr takes
    // the rest of the line.
    tokens[count++] = line.substr(start, space - start);
    if (space == npos) break;
    start = line.find_first_not_of(' ', space);
    // For "a b " start becomes 4, the line's length, and the next turn stores an empty third
    // token. A leading space likewise gives an empty first token.
    if (start == npos) start = line.size();  // a trailing, empty token
  }
  if (count != 3) return std::nullopt;
  const std::string_view text = tokens[2];
  double value;
  // from_chars needs no terminating NUL, so it can read straight from the view. It fails on an
  // empty token, and value is read only after success.
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec !=
      std::errc()) {
    return std::nullopt;
  }
  // An unknown tag does not reject the line; the event is still made, with the type unrecognized.
  const MetricType type = tokens[0] == "[metric:counter]" ? MetricType::counter
                          : tokens[0] == "[metric:gauge]"
                              ? MetricType::gauge
                              : MetricType::unrecognized;
  return MetricEvent(std::string(tokens[1]), type, value);
}

void BM_TeeMetricLine_HandFloor(benchmark::State& state) {
  const std::vector<std::string> lines = MetricLines();
  const Capture parser(true);
  // Checks the floor against the library on every input line before timing, since a floor that
  // gave other results would be no fair comparison.
  for (const std::string& line : lines) {
    const std::optional<MetricEvent> want = parser.parse_line(line);
    const std::optional<MetricEvent> got = ParseByHand(line);
    // An empty result on either side counts as disagreement, even if both are empty, because these
    // lines are all meant to parse. It also guards the dereferences that follow.
    if (!want || !got || got->name != want->name || got->type != want->type ||
        got->value != want->value) {
      state.SkipWithError("the hand-written parse disagrees with parse_line");
      return;
    }
  }
  std::deque<MetricEvent> queue;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      const std::string_view view(line);
      // Every line here has the marker, but tee has to look for it, so the floor pays for the
      // search too.
      if (view.find(vorel::metrics::metric_marker) == std::string_view::npos) {
        continue;
      }
      if (std::optional<MetricEvent> event = ParseByHand(view)) {
        queue.push_back(std::move(*event));
      }
    }
    state.PauseTiming();
    // Swapping with an empty temporary releases the events and the deque's storage together,
    // whereas clear() may keep some storage for the next pass.
    std::deque<MetricEvent>().swap(queue);  // as drain() does
    state.ResumeTiming();
  }
  SetLineCounters(state, lines);
}
BENCHMARK(BM_TeeMetricLine_HandFloor);

// Parses without the marker search or the queue; the gap to BM_TeeMetricLine is roughly what those
// two add.
void BM_ParseLine(benchmark::State& state) {
  const std::vector<std::string> lines = MetricLines();
  const Capture capture(true);
  for (auto _ : state) {
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(capture.parse_line(line));
    }
  }
  SetLineCounters(state, lines);
}
BENCHMARK(BM_ParseLine);

// How a user might parse the line by hand with <regex>.
void BM_ParseLine_Regex(benchmark::State& state) {
  const std::vector<std::string> lines = MetricLines();
  // Compiled once outside the loop, so only matching is timed. The first group may be empty, which
  // admits a line that starts with a space; the other two may not.
  const std::regex pattern(R"(^(\S*) +(\S+) +(\S+)$)");
  for (auto _ : state) {
    for (const std::string& line : lines) {
      std::smatch match;
      std::optional<MetricEvent> event;
      if (std::regex_match(line, match, pattern)) {
        const std::string tag = match[1];
        const MetricType type = tag == "[metric:counter]" ? MetricType::counter
                                : tag == "[metric:gauge]"
                                    ? MetricType::gauge
                                    : MetricType::unrecognized;
        // std::stod throws when the text is no number or is out of range; the event then stays
        // empty, as for a line that does not match.
        try {
          event.emplace(match[2].str(), type, std::stod(match[3].str()));
        } catch (const std::exception&) {
        }
      }
      benchmark::DoNotOptimize(event);
    }
  }
  SetLineCounters(state, lines);
}
BENCHMARK(BM_ParseLine_Regex);

// How a user might parse the line by hand with stream extraction.
void BM_ParseLine_Istringstream(benchmark::State& state) {
  const std::vector<std::string> lines = MetricLines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      // A new stream for each line, so its construction is part of the measured cost.
      std::istringstream in(line);
      std::string tag, name, rest;
      double value;
      std::optional<MetricEvent> event;
      // The last extraction has to fail, which shows that nothing follows the value: with "4 5" at
      // the end, rest takes "5" and the line is rejected.
      if (in >> tag >> name >> value && !(in >> rest)) {
        const MetricType type = tag == "[metric:counter]" ? MetricType::counter
                                : tag == "[metric:gauge]"
                                    ? MetricType::gauge
                                    : MetricType::unrecognized;
        event.emplace(std::move(name), type, value);
      }
      benchmark::DoNotOptimize(event);
    }
  }
  SetLineCounters(state, lines);
}
BENCHMARK(BM_ParseLine_Istringstream);

// --- Registry -------------------------------------------------------------

std::vector<std::string> MetricNames(std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // 7919 is prime and shares no factor with the counts used here, so the products visit each
    // remainder once: names are distinct but out of order. With count 1000, i = 1 gives 919 and i
    // = 2 gives 838.
    names.push_back("service_requests_" + std::to_string(i * 7919 % count));
  }
  return names;
}

// Events for existing names, in an order that does not follow the map's.
std::vector<MetricEvent> WritesTo(const std::vector<std::string>& names) {
  std::mt19937 rng(3);
  std::vector<MetricEvent> events;
  for (std::size_t i = 0; i < 4096; ++i) {
    // The names must not be empty, or the remainder would divide by zero. Names may repeat among
    // the 4096 events.
    events.emplace_back(names[rng() % names.size()], MetricType::counter, 1);
  }
  return events;
}

void BM_RegistryWriteExisting(benchmark::State& state) {
  const std::vector<std::string> names = MetricNames(state.range(0));
  Registry registry;
  for (const std::string& name : names) {
    // Stores every name first, as a counter like the events to come, so the timed writes add to
    // existing metrics and insert none.
    registry.write(MetricEvent(name, MetricType::counter, 0));
  }
  const std::vector<MetricEvent> events = WritesTo(names);
  for (auto _ : state) {
    for (const MetricEvent& event : events) registry.write(event);
  }
  state.SetItemsProcessed(state.iterations() * events.size());
}
// A thousandfold more names only about doubles the depth of a balanced tree, from roughly 10
// levels to 20, so a steeper rise points to other costs such as cache misses.
BENCHMARK(BM_RegistryWriteExisting)->Arg(1000)->Arg(1000000);

void BM_MapFindAndAdd_Floor(benchmark::State& state) {
  const std::vector<std::string> names = MetricNames(state.range(0));
  std::map<std::string, double> map;
  for (const std::string& name : names) map.emplace(name, 0);
  const std::vector<MetricEvent> events = WritesTo(names);
  for (auto _ : state) {
    for (const MetricEvent& event : events) {
      // One descent finds either the name or the place where it would go, so an equality test is
      // still needed. All the events name existing keys, so the addition does take place.
      auto it = map.lower_bound(event.name);
      if (it != map.end() && it->first == event.name) it->second += event.value;
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * events.size());
}
BENCHMARK(BM_MapFindAndAdd_Floor)->Arg(1000)->Arg(1000000);

void BM_ExportMetrics(benchmark::State& state) {
  Registry registry;
  for (const std::string& name : MetricNames(state.range(0))) {
    registry.write(MetricEvent(name, MetricType::gauge, 1));
  }
  // The returned vector is destroyed inside the loop, so freeing it is timed, as it is in the
  // floor below.
  for (auto _ : state) benchmark::DoNotOptimize(registry.export_metrics());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExportMetrics)->Arg(1000)->Arg(100000);

void BM_CopyNamesIntoReservedVector_Floor(benchmark::State& state) {
  std::map<std::string, double> map;
  for (const std::string& name : MetricNames(state.range(0))) {
    map.emplace(name, 1);
  }
  for (auto _ : state) {
    std::vector<MetricEvent> out;
    // Reserving the full size leaves one allocation for the array and no moves through regrowth;
    // what remains is copying the names.
    out.reserve(map.size());
    for (const auto& [name, value] : map) {
      out.emplace_back(name, MetricType::gauge, value);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyNamesIntoReservedVector_Floor)->Arg(1000)->Arg(100000);

}  // namespace

// Supplies main, which runs the benchmarks registered above. It stands outside the unnamed
// namespace because main must be a global function.
BENCHMARK_MAIN();
