// glob_match(), which --histogram patterns are matched with, beside
// fnmatch(3) doing the same work: the patterns a command line gives, on
// family names of the lengths captured names have. fnmatch wants
// NUL-terminated strings, so its side copies each name as a caller would.
//
//   build-release/bench/glob_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <vector>

#include "model/histogram.h"

namespace {

const std::vector<std::string>& Patterns() {
  static const std::vector<std::string> patterns = {
      "render_ms", "render_*", "*_seconds", "http_*_duration_*", "a?c*"};
  return patterns;
}

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      "render_ms",
      "render_frame_ms",
      "http_request_duration_seconds",
      "queue_depth",
      "db_query_duration_ms",
      "abc_total",
      "very_long_family_name_of_a_service_request_seconds"};
  return names;
}

void BM_GlobMatch(benchmark::State& state) {
  for (auto _ : state) {
    int matched = 0;
    for (const std::string& pattern : Patterns()) {
      for (const std::string& name : Names()) {
        matched += metrics_tee::glob_match(pattern, name);
      }
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * Patterns().size() *
                          Names().size());
}
BENCHMARK(BM_GlobMatch);

void BM_Fnmatch(benchmark::State& state) {
  std::string text;
  for (auto _ : state) {
    int matched = 0;
    for (const std::string& pattern : Patterns()) {
      for (const std::string& name : Names()) {
        text.assign(name);  // a family is a view into the name
        matched += fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE) == 0;
      }
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * Patterns().size() *
                          Names().size());
}
BENCHMARK(BM_Fnmatch);

}  // namespace

BENCHMARK_MAIN();
