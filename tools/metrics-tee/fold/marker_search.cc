#include "fold/marker_search.h"

#include <metrics/line_format.h>
#include <string.h>

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace metrics_tee {

namespace {

using vorel::metrics::metric_marker;

const char* find_marker_plainly(const char* begin, const char* end) {
  return static_cast<const char*>(
      memmem(begin, end - begin, metric_marker.data(), metric_marker.size()));
}

}  // namespace

#if defined(__SSE2__)

// Compares 16 candidate positions at a time: a position can start the marker
// only where its first byte and, size - 1 bytes on, its last byte both match.
// Only such positions are compared in full. In log text the pair is rare, so
// this runs at about the speed of memchr.
const char* find_marker(const char* begin, const char* end) {
  constexpr std::size_t kSize = metric_marker.size();
  static_assert(kSize >= 2);
  if (static_cast<std::size_t>(end - begin) < kSize) return nullptr;

  const __m128i first = _mm_set1_epi8(metric_marker.front());
  const __m128i last = _mm_set1_epi8(metric_marker.back());
  // One past the last position the marker can start at.
  const char* const stop = end - kSize + 1;
  const char* p = begin;
  for (; stop - p >= 16; p += 16) {
    const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ends =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kSize - 1));
    unsigned candidates = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
        _mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
    while (candidates != 0) {
      const char* at = p + __builtin_ctz(candidates);
      if (memcmp(at + 1, metric_marker.data() + 1, kSize - 2) == 0) return at;
      candidates &= candidates - 1;
    }
  }
  return find_marker_plainly(p, end);
}

#else

const char* find_marker(const char* begin, const char* end) {
  return find_marker_plainly(begin, end);
}

#endif

}  // namespace metrics_tee
