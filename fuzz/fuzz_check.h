// A check that aborts, for fuzz targets: libFuzzer reports the abort and keeps
// the input that caused it.

#ifndef VOREL_METRICS_FUZZ_FUZZ_CHECK_H_
#define VOREL_METRICS_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                               \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                             \
      std::abort();                                                         \
    }                                                                       \
  } while (false)

#endif  // VOREL_METRICS_FUZZ_FUZZ_CHECK_H_
