// metrics-tee's renderers on large snapshots, and the naming of many names
// that all ask for one Prometheus name: its time per name must not grow with
// their number (compare the two sizes), and stays near the table's, which
// works out no names.
//
// `render_bench --footprint LOG` instead folds the metric lines of LOG into a
// registry and prints, as JSON, the resident bytes the registry took and the
// bytes its export took: the data bench/million_names.py measures the
// tool's peak against.

#include <benchmark/benchmark.h>
#include <metrics/capture.h>
#include <metrics/registry.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "exposition/exposition.h"
#include "exposition/formats.h"

namespace {

using metrics_tee::Format;
using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

void SortByName(std::vector<MetricEvent>& metrics) {
  std::sort(metrics.begin(), metrics.end(),
            [](const MetricEvent& a, const MetricEvent& b) {
              return a.name < b.name;
            });
}

// Distinct names of about 30 bytes, as a large service might have.
std::vector<MetricEvent> PlainSnapshot(std::int64_t count) {
  std::mt19937 rng(3);
  std::vector<MetricEvent> metrics;
  for (std::int64_t i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "app_requests_served_by_%08lld",
                  static_cast<long long>(i));
    metrics.emplace_back(std::string(name), MetricType::counter,
                         static_cast<double>(rng() % 100000));
  }
  return metrics;  // in name order already
}

// One family whose series differ by an id label.
std::vector<MetricEvent> LabelledSnapshot(std::int64_t count) {
  std::vector<MetricEvent> metrics;
  for (std::int64_t i = 0; i < count; ++i) {
    metrics.emplace_back(
        "http_requests{code=\"200\",client=\"" + std::to_string(i) + "\"}",
        MetricType::counter, 1);
  }
  SortByName(metrics);
  return metrics;
}

// Names that all map to the one Prometheus name "x__": "x" and two bytes
// that a Prometheus name cannot hold.
std::vector<MetricEvent> OneNameSnapshot(std::int64_t count) {
  std::vector<char> bytes;
  for (int b = 1; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool name_byte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!name_byte && c != ' ' && c != '\n' && c != '{') bytes.push_back(c);
  }
  std::vector<MetricEvent> metrics;
  for (char first : bytes) {
    for (char second : bytes) {
      if (static_cast<std::int64_t>(metrics.size()) == count) break;
      metrics.emplace_back(std::string{'x', first, second}, MetricType::gauge,
                           1);
    }
  }
  SortByName(metrics);
  return metrics;
}

void Render(benchmark::State& state, Format format,
            const std::vector<MetricEvent>& metrics) {
  std::uint64_t bytes = 0;
  const metrics_tee::PieceSink sink = [&](std::string_view piece) {
    bytes += piece.size();
    benchmark::DoNotOptimize(piece.data());
    return true;
  };
  for (auto _ : state) metrics_tee::render(format, metrics, nullptr, sink);
  state.SetItemsProcessed(state.iterations() * metrics.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_RenderTable(benchmark::State& state) {
  Render(state, Format::table, PlainSnapshot(state.range(0)));
}
BENCHMARK(BM_RenderTable)->Arg(1000)->Arg(100000);

void BM_RenderJson(benchmark::State& state) {
  Render(state, Format::json, PlainSnapshot(state.range(0)));
}
BENCHMARK(BM_RenderJson)->Arg(1000)->Arg(100000);

void BM_RenderPrometheus(benchmark::State& state) {
  Render(state, Format::prometheus, PlainSnapshot(state.range(0)));
}
BENCHMARK(BM_RenderPrometheus)->Arg(1000)->Arg(100000);

void BM_RenderPrometheusLabelled(benchmark::State& state) {
  Render(state, Format::prometheus, LabelledSnapshot(state.range(0)));
}
BENCHMARK(BM_RenderPrometheusLabelled)->Arg(100000);

// A new exposition each time, as a run's fold gives it: with where the
// input first showed each name, in an order other than the names'. Where
// names collide, that order is sorted out and decides the numbers.
void RenderInInputOrder(benchmark::State& state,
                        std::vector<MetricEvent> snapshot) {
  const auto metrics =
      std::make_shared<const std::vector<MetricEvent>>(std::move(snapshot));
  std::vector<std::uint64_t> positions(metrics->size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = 7 * i;
  std::shuffle(positions.begin(), positions.end(), std::mt19937(5));
  const auto first_seen =
      std::make_shared<const std::vector<std::uint64_t>>(std::move(positions));
  const metrics_tee::PieceSink sink = [](std::string_view piece) {
    benchmark::DoNotOptimize(piece.data());
    return true;
  };
  for (auto _ : state) {
    const metrics_tee::Exposition exposition(metrics, first_seen, std::nullopt);
    metrics_tee::write_exposition(Format::prometheus, exposition, sink);
  }
  state.SetItemsProcessed(state.iterations() * metrics->size());
}

void BM_RenderPrometheusInInputOrder(benchmark::State& state) {
  RenderInInputOrder(state, PlainSnapshot(state.range(0)));
}
BENCHMARK(BM_RenderPrometheusInInputOrder)->Arg(100000);

void BM_RenderPrometheusOneNameInInputOrder(benchmark::State& state) {
  RenderInInputOrder(state, OneNameSnapshot(state.range(0)));
}
BENCHMARK(BM_RenderPrometheusOneNameInInputOrder)->Arg(6320)->Arg(25281);

// An unchanged state written again, as each of many scrapes of it is: the
// exposition, names and all, is built once and shared.
void BM_WritePrometheusOfAnExposition(benchmark::State& state) {
  const metrics_tee::Exposition exposition(
      std::make_shared<const std::vector<MetricEvent>>(
          PlainSnapshot(state.range(0))),
      nullptr, std::nullopt);
  const metrics_tee::PieceSink sink = [](std::string_view piece) {
    benchmark::DoNotOptimize(piece.data());
    return true;
  };
  metrics_tee::write_exposition(Format::prometheus, exposition, sink);
  for (auto _ : state) {
    metrics_tee::write_exposition(Format::prometheus, exposition, sink);
  }
  state.SetItemsProcessed(state.iterations() * exposition.metrics().size());
}
BENCHMARK(BM_WritePrometheusOfAnExposition)->Arg(100000);

void BM_RenderTableOneName(benchmark::State& state) {
  Render(state, Format::table, OneNameSnapshot(state.range(0)));
}
BENCHMARK(BM_RenderTableOneName)->Arg(6320)->Arg(25281);

void BM_RenderPrometheusOneName(benchmark::State& state) {
  Render(state, Format::prometheus, OneNameSnapshot(state.range(0)));
}
BENCHMARK(BM_RenderPrometheusOneName)->Arg(6320)->Arg(25281);

// --- --footprint ----------------------------------------------------------

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int Footprint(const char* path) {
  std::ifstream log(path);
  if (!log) {
    std::fprintf(stderr, "render_bench: cannot read %s\n", path);
    return 1;
  }
  vorel::metrics::Capture capture(true);
  std::string line;
  const std::int64_t before = ResidentBytes();
  vorel::metrics::Registry registry;
  std::int64_t names = 0;
  while (std::getline(log, line)) {
    if (const auto event = capture.parse_line(line)) {
      registry.write(*event);
      ++names;
    }
  }
  const std::int64_t built = ResidentBytes();
  const std::vector<MetricEvent> snapshot = registry.export_metrics();
  const std::int64_t exported = ResidentBytes();
  std::printf(
      "{\"lines\": %lld, \"metrics\": %zu, \"registry_bytes\": %lld, "
      "\"export_bytes\": %lld}\n",
      static_cast<long long>(names), snapshot.size(),
      static_cast<long long>(built - before),
      static_cast<long long>(exported - built));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--footprint") == 0) {
    return Footprint(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
