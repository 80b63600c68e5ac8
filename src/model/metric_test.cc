/*
 * Checks how one Metric starts from an event, folds in later ones and refuses those of another
 * name or type. State is read back through the accessors or snapshot(), and update() is judged by
 * both its return value and what it leaves behind. The last tests cover name ownership in
 * MetricEvent and the numeric values of MetricType.
 */
#include "metrics/metric.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/event_testing.h"

namespace vorel::metrics {
namespace {

using testing::SameValue;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Metric, TakesItsFieldsFromTheFirstEvent) {
  const Metric metric(MetricEvent("hits", MetricType::counter, 5));
  EXPECT_EQ(metric.name(), "hits");
  EXPECT_EQ(metric.type(), MetricType::counter);
  EXPECT_EQ(metric.value(), 5);
}

// The first counter runs 2 + 3 - 1 = 4, while a gauge given 7 and then -3.5 ends at -3.5. A NaN
// sticks to a counter, since NaN + 1 is NaN, but a gauge that starts as NaN recovers with its next
// event. Infinity plus minus infinity gives NaN.
TEST(Metric, CountersAddAndOtherKindsKeepTheLatestValue) {
  const struct {
    MetricType type;
    double first;
    std::vector<double> updates;
    double want;
  } cases[] = {
      {MetricType::counter, 2, {3, -1}, 4},
      {MetricType::gauge, 2, {7}, 7},
      {MetricType::unrecognized, 2, {7}, 7},
      {MetricType::gauge, 2, {7, -3.5}, -3.5},
      {MetricType::counter, 1, {kNaN, 1}, kNaN},
      {MetricType::counter, kInf, {1}, kInf},
      {MetricType::counter, kInf, {-kInf}, kNaN},
      {MetricType::gauge, kNaN, {1}, 1},
  };
  for (const auto& c : cases) {
    Metric metric(MetricEvent("m", c.type, c.first));
    for (double v : c.updates) {
      EXPECT_TRUE(metric.update(MetricEvent("m", c.type, v)));
    }
    SCOPED_TRACE(::testing::PrintToString(metric.snapshot()));
    // EXPECT_EQ would fail the rows that expect NaN, which is unequal to itself.
    EXPECT_TRUE(SameValue(metric.value(), c.want));
    EXPECT_EQ(metric.type(), c.type);
  }
}

TEST(Metric, RefusesAnotherTypeOrNameAndStaysUnchanged) {
  using namespace std::string_literals;
  // The s suffix keeps all four bytes; built from a plain literal, the name would end at "ab" and
  // the cases that differ later would lose their point.
  const MetricEvent stored("ab\0c"s, MetricType::counter, 1);
  const MetricEvent refused[] = {
      {"ab\0c"s, MetricType::gauge, 9},
      {"ab\0c"s, MetricType::unrecognized, 9},
      {"ab\0d"s, MetricType::counter, 9},  // differs after the zero byte
      {"ab"s, MetricType::counter, 9},     // a prefix
      {"ab\0cd"s, MetricType::counter, 9},
      {"AB\0c"s, MetricType::counter, 9},
      {""s, MetricType::counter, 9},
  };
  for (const auto& event : refused) {
    SCOPED_TRACE(::testing::PrintToString(event));
    // Built anew for each event, so an update wrongly accepted in one case cannot affect the next.
    Metric metric(stored);
    EXPECT_FALSE(metric.can_update(event));
    EXPECT_FALSE(metric.update(event));
    EXPECT_TRUE(testing::SameEvent(metric.snapshot(), stored));
  }
}

// An empty name is an ordinary name here, not a sign that the name is missing.
TEST(Metric, EmptyNamesMatch) {
  Metric metric(MetricEvent("", MetricType::gauge, 1));
  EXPECT_TRUE(metric.can_update(MetricEvent("", MetricType::gauge, 2)));
  EXPECT_TRUE(metric.update(MetricEvent("", MetricType::gauge, 2)));
  EXPECT_EQ(metric.value(), 2);
}

TEST(Metric, SnapshotIsACopy) {
  const std::string long_name(100, 'n');
  Metric metric(MetricEvent(long_name, MetricType::counter, 1));
  const MetricEvent snapshot = metric.snapshot();
  // The metric moves on to 1 + 2 = 3 while the snapshot must stay at 1.
  EXPECT_TRUE(metric.update(MetricEvent(long_name, MetricType::counter, 2)));
  EXPECT_TRUE(testing::SameEvent(
      snapshot, MetricEvent(long_name, MetricType::counter, 1)));
  EXPECT_EQ(metric.value(), 3);
}

TEST(MetricEvent, CopiesOrTakesOverItsName) {
  std::string name(40, 'x');
  const MetricEvent copied(name, MetricType::gauge, 1);
  EXPECT_EQ(name, copied.name);
  // Read before the move, while name still owns the bytes. Forty characters are too long for the
  // usual small-string buffer, so a move hands over the heap block and the address stays the same.
  const char* bytes = name.data();
  const MetricEvent moved(std::move(name), MetricType::gauge, 1);
  EXPECT_EQ(moved.name.data(), bytes);
}

TEST(MetricType, HasFixedThirtyTwoBitValues) {
  // A change of the underlying type's size stops the build rather than failing at run time.
  static_assert(sizeof(MetricType) == 4);
  EXPECT_EQ(static_cast<int>(MetricType::counter), 0);
  EXPECT_EQ(static_cast<int>(MetricType::gauge), 1);
  EXPECT_EQ(static_cast<int>(MetricType::unrecognized), 2);
}

}  // namespace
}  // namespace vorel::metrics
