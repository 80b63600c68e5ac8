// Test helpers: readable gtest output for metric types and events, and an
// exact comparison of events in which NaN equals NaN.

#ifndef VOREL_METRICS_TESTS_SUPPORT_EVENT_TESTING_H_
#define VOREL_METRICS_TESTS_SUPPORT_EVENT_TESTING_H_

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>

#include "metrics/metric.h"

namespace vorel::metrics {

inline void PrintTo(MetricType type, std::ostream* os) {
  switch (type) {
    case MetricType::counter:
      *os << "counter";
      return;
    case MetricType::gauge:
      *os << "gauge";
      return;
    case MetricType::unrecognized:
      *os << "unrecognized";
      return;
  }
  *os << "MetricType(" << static_cast<int>(type) << ")";
}

inline void PrintTo(const MetricEvent& event, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(event.name) << ", ";
  PrintTo(event.type, os);
  *os << ", " << event.value << "}";
}

namespace testing {

// Bit-identical values, or both NaN: 0.0 and -0.0 differ.
inline bool SameValue(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline ::testing::AssertionResult SameEvent(const MetricEvent& got,
                                            const MetricEvent& want) {
  if (got.name == want.name && got.type == want.type &&
      SameValue(got.value, want.value)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "got " << ::testing::PrintToString(got) << ", want "
         << ::testing::PrintToString(want);
}

}  // namespace testing
}  // namespace vorel::metrics

#endif  // VOREL_METRICS_TESTS_SUPPORT_EVENT_TESTING_H_
