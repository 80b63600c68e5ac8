// A minimal host: reads lines from standard input, captures the metric lines
// and prints what they add up to.
//
//   fold_log < examples/sample.log

#include <metrics/capture.h>
#include <metrics/registry.h>

#include <iostream>
#include <string>

namespace metrics = vorel::metrics;

int main() {
  metrics::Capture capture(/*enabled=*/true);
  metrics::Registry registry;

  std::string line;
  while (std::getline(std::cin, line)) {
    capture.tee(line);
    for (const metrics::MetricEvent& event : capture.drain()) {
      registry.write(event);
    }
  }

  for (const metrics::MetricEvent& m : registry.export_metrics()) {
    const char* type = m.type == metrics::MetricType::counter ? "counter"
                       : m.type == metrics::MetricType::gauge ? "gauge"
                                                              : "unrecognized";
    std::cout << m.name << '\t' << type << '\t' << m.value << '\n';
  }
}
