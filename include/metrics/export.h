// Symbol visibility for the vorel-metrics shared library.
//
// The library is built with hidden visibility; only declarations marked
// VOREL_METRICS_EXPORT are part of its binary interface.

#ifndef VOREL_METRICS_EXPORT_H_
#define VOREL_METRICS_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define VOREL_METRICS_EXPORT __attribute__((visibility("default")))
#else
#define VOREL_METRICS_EXPORT
#endif

#endif  // VOREL_METRICS_EXPORT_H_
