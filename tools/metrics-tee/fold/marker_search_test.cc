/*
 * Holds find_marker() to the result of memmem(), first on chosen texts and then on many slices of
 * random text. Both searches get the same buffer, so the tests compare addresses: a later marker
 * or a wrong null fails.
 */
#include "fold/marker_search.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>

namespace metrics_tee {
namespace {

using namespace std::string_literals;

// Points into `text`, which must outlive the result. The explicit size lets zero bytes be searched
// like others.
const char* Expected(const std::string& text) {
  return static_cast<const char*>(
      memmem(text.data(), text.size(), "[metric:", 8));
}

TEST(FindMarker, AgreesWithMemmemOnAwkwardPlacings) {
  const std::string pad(37, 'x');
  // The 37 bytes of padding push a marker past two 16-byte steps. In the last text, positions 9 to
  // 15 match the marker's first and last bytes, yet none starts one.
  const std::string cases[] = {
      "",
      "[metric",
      "[metric:",
      "x[metric:",
      "[metric;[metric:",
      "[[metric:" + pad,
      "[metricX:" + pad,
      pad + "[metric:",
      pad + "[metri",
      pad + "[metric:" + pad + "[metric:",
      "[m\0tric:"s + pad + "\0[metric:\0"s,
      std::string(16, '[') + std::string(16, ':') + "[metric:",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(find_marker(text.data(), text.data() + text.size()),
              Expected(text));
  }
}

// Every start and length over text made of the marker's own bytes, so that
// near misses and 16-byte boundaries are everywhere.
TEST(FindMarker, AgreesWithMemmemOnEverySliceOfNearMisses) {
  std::mt19937 rng(11);
  const std::string alphabet = "[metric:[::";
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text += rng() % 40 == 0 ? "[metric:"s
                            : std::string(1, alphabet[rng() % alphabet.size()]);
  }
  for (std::size_t begin = 0; begin < 40; ++begin) {
    // Starting at `begin` includes the empty slice and those shorter than a marker.
    for (std::size_t end = begin; end <= text.size(); ++end) {
      const std::string slice = text.substr(begin, end - begin);
      const char* found =
          find_marker(slice.data(), slice.data() + slice.size());
      ASSERT_EQ(found, Expected(slice)) << "slice " << begin << ".." << end;
    }
  }
}

}  // namespace
}  // namespace metrics_tee
