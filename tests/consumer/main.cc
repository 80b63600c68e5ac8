// A program that uses an installed vorel-metrics: exits 0 when the library
// works as documented.

#include <metrics/capture.h>
#include <metrics/registry.h>

#include <cstdio>

int main() {
  vorel::metrics::Capture capture(true);
  capture.tee("[metric:counter] hits 2");
  capture.tee("[metric:counter] hits 3");
  capture.tee("[metric:gauge] load 0.5");
  vorel::metrics::Registry registry;
  for (const auto& event : capture.drain()) registry.write(event);
  const auto metrics = registry.export_metrics();
  // The size is tested first so that the indexing stays in range. Exports are sorted by name,
  // which puts hits at 0 with 2 + 3 = 5 and load at 1; 0.5 is exact in binary, so == is enough.
  const bool ok = metrics.size() == 2 && metrics[0].name == "hits" &&
                  metrics[0].value == 5 && metrics[1].name == "load" &&
                  metrics[1].value == 0.5 &&
                  vorel::metrics::counter_tag == "[metric:counter]";
  std::puts(ok ? "consumer: ok" : "consumer: wrong results");
  return ok ? 0 : 1;
}
