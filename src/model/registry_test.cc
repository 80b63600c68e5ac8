/*
 * Checks a Registry through its two calls, write and export_metrics: how repeated names fold, the
 * order of the export, and its independence from later writes. Folding is covered by one table of
 * cases, each giving the events written and the events expected back. Each test builds its own
 * Registry, so no test depends on the state left by another.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/event_testing.h"

namespace vorel::metrics {
namespace {

using namespace std::string_literals;
using testing::SameEvent;

std::vector<std::string> NamesOf(const std::vector<MetricEvent>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  return names;
}

TEST(Registry, EmptyRegistryExportsNothing) {
  const Registry registry;
  const std::vector<MetricEvent> exported = registry.export_metrics();
  EXPECT_TRUE(exported.empty());
  // reserve(0) on a new vector takes no storage, so exporting an empty registry allocates nothing.
  EXPECT_EQ(exported.capacity(), 0u);
}

TEST(Registry, FoldsEventsByName) {
  // In "the first type seen wins", 1 makes x a counter, both 9s are dropped for their type, and 2
  // is added, giving 3.
  const struct {
    const char* what;
    // Names holding a zero byte need the s suffix: as plain literals all three would be cut to "k"
    // and fold into one counter of 7.
    std::vector<MetricEvent> writes;
    // In export order, which is by name and not by write: "A" (0x41) comes before "a" (0x61)
    // although it was written second.
    std::vector<MetricEvent> want;
  } cases[] = {
      {"counters add up",
       {{"requests", MetricType::counter, 1},
        {"requests", MetricType::counter, 2},
        {"requests", MetricType::counter, 3}},
       {{"requests", MetricType::counter, 6}}},
      {"gauges keep the latest value",
       {{"temp", MetricType::gauge, 5}, {"temp", MetricType::gauge, 3}},
       {{"temp", MetricType::gauge, 3}}},
      {"unrecognized keeps the latest value",
       {{"t", MetricType::unrecognized, 5}, {"t", MetricType::unrecognized, 3}},
       {{"t", MetricType::unrecognized, 3}}},
      {"the first type seen wins",
       {{"x", MetricType::counter, 1},
        {"x", MetricType::gauge, 9},
        {"x", MetricType::unrecognized, 9},
        {"x", MetricType::counter, 2}},
       {{"x", MetricType::counter, 3}}},
      {"names are case-sensitive",
       {{"a", MetricType::counter, 1}, {"A", MetricType::gauge, 2}},
       {{"A", MetricType::gauge, 2}, {"a", MetricType::counter, 1}}},
      {"names differing after a zero byte are distinct",
       {{"k\0a"s, MetricType::counter, 1},
        {"k\0b"s, MetricType::counter, 2},
        {"k"s, MetricType::counter, 4}},
       {{"k"s, MetricType::counter, 4},
        {"k\0a"s, MetricType::counter, 1},
        {"k\0b"s, MetricType::counter, 2}}},
      {"the empty name is a key like any other",
       {{"b", MetricType::gauge, 1}, {"", MetricType::counter, 2}},
       {{"", MetricType::counter, 2}, {"b", MetricType::gauge, 1}}},
      {"NaN is stored unchanged",
       {{"n", MetricType::gauge, 1},
        {"n", MetricType::gauge, std::numeric_limits<double>::quiet_NaN()}},
       {{"n", MetricType::gauge, std::numeric_limits<double>::quiet_NaN()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, or metrics of earlier cases would be exported too and the sizes would
    // not match.
    Registry registry;
    for (const auto& e : c.writes) registry.write(e);
    const std::vector<MetricEvent> got = registry.export_metrics();
    // Must stop the test on a mismatch, since the loop below indexes both vectors by got.size().
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // SameEvent takes two NaNs as equal, which == would not; the last case relies on it.
      EXPECT_TRUE(SameEvent(got[i], c.want[i])) << "at " << i;
    }
  }
}

TEST(Registry, ExportsInUnsignedByteOrder) {
  Registry registry;
  // The accented name starts with byte 0xC3, which is negative as a signed char and would then
  // sort before "B"; compared unsigned it comes after "z" (0x7A).
  for (const char* name : {"b", "\xC3\xA9t\xC3\xA9", "z", "ab", "", "a", "B"}) {
    registry.write(MetricEvent(name, MetricType::gauge, 1));
  }
  const std::vector<MetricEvent> exported = registry.export_metrics();
  EXPECT_EQ(NamesOf(exported),
            (std::vector<std::string>{"", "B", "a", "ab", "b", "z",
                                      "\xC3\xA9t\xC3\xA9"}));
  // Holds because the export reserves the exact count before filling, so the vector never grows.
  EXPECT_EQ(exported.capacity(), exported.size());
}

TEST(Registry, ExportIsASnapshot) {
  Registry registry;
  registry.write(MetricEvent("c", MetricType::counter, 1));
  const std::vector<MetricEvent> before = registry.export_metrics();
  registry.write(MetricEvent("c", MetricType::counter, 1));
  registry.write(MetricEvent("d", MetricType::gauge, 1));
  ASSERT_EQ(before.size(), 1u);
  // The registry's own c is 2 by now; the earlier export must still say 1.
  EXPECT_TRUE(SameEvent(before[0], MetricEvent("c", MetricType::counter, 1)));
  EXPECT_EQ(registry.export_metrics().size(), 2u);
}

}  // namespace
}  // namespace vorel::metrics
