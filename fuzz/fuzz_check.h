// Checks for fuzz targets. A failed check aborts: libFuzzer reports the abort
// and keeps the input that caused it.

#ifndef VOREL_METRICS_FUZZ_FUZZ_CHECK_H_
#define VOREL_METRICS_FUZZ_FUZZ_CHECK_H_

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(condition)                                               \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                             \
      std::abort();                                                         \
    }                                                                       \
  } while (false)

// The same double to the bit, or both NaN (whose payloads may differ).
inline bool same_value(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

#endif  // VOREL_METRICS_FUZZ_FUZZ_CHECK_H_
