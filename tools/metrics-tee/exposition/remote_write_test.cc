/*
 * Checks the remote-write encoder by decoding its bytes with a small independent reader and
 * comparing labels, values and timestamps. exposition() builds a snapshot from events,
 * encode_all() drains a RemoteWriteBatches through decode(), and the tests look at the resulting
 * Series. Malformed bytes throw from Wire, while well-formed messages with unexpected fields fail
 * an expectation. Values are compared as bits throughout, so that NaNs can be checked too.
 */
#include "exposition/remote_write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace metrics_tee {
namespace {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

// A reader of protobuf's wire format, written from the format's rules
// rather than from the encoder, for the fields remote write uses.
class Wire {
 public:
  // Holds a view, not a copy: the bytes must outlive the reader and every view that bytes()
  // returns.
  explicit Wire(std::string_view bytes) : rest_(bytes) {}
  bool done() const { return rest_.empty(); }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      // Ten bytes use shifts 0 to 63, so an eleventh is refused, as is input that ends while the
      // top bit still promises more.
      if (rest_.empty() || shift > 63) throw std::runtime_error("varint");
      const auto byte = static_cast<unsigned char>(rest_[0]);
      rest_.remove_prefix(1);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }
  // The next field: its number, and its wire type checked.
  unsigned field(unsigned wire_type) {
    const std::uint64_t key = varint();
    // The low three bits of the key are the wire type: 0x12 gives type 2 and field 2.
    if ((key & 7) != wire_type) throw std::runtime_error("wire type");
    return static_cast<unsigned>(key >> 3);
  }
  std::string_view bytes() {
    const std::uint64_t size = varint();
    // Checked first because substr() would quietly shorten a length that runs past the end.
    if (size > rest_.size()) throw std::runtime_error("length");
    const std::string_view out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return out;
  }
  std::uint64_t fixed64() {
    if (rest_.size() < 8) throw std::runtime_error("fixed64");
    std::uint64_t value = 0;
    // The last byte is the most significant, so reading from index 7 down rebuilds the number on
    // any host.
    for (int i = 7; i >= 0; --i) {
      value = value << 8 | static_cast<unsigned char>(rest_[i]);
    }
    rest_.remove_prefix(8);
    return value;
  }

 private:
  std::string_view rest_;
};

// One decoded time series. The labels keep the order they had on the wire, so comparing them
// checks the sorting as well, and the value stays as raw bits because a NaN never equals itself.
struct Series {
  std::vector<std::pair<std::string, std::string>> labels;
  std::uint64_t value_bits = 0;
  std::int64_t timestamp = 0;
};

// Splits a body into its series. The argument of field() is the wire type expected and its result
// the field number. Each label must hold a name and then a value with nothing after them, and each
// series exactly one sample.
std::vector<Series> decode(std::string_view body) {
  std::vector<Series> out;
  Wire request(body);
  while (!request.done()) {
    EXPECT_EQ(request.field(2), 1u);  // WriteRequest.timeseries
    Wire ts(request.bytes());
    Series series;
    int samples = 0;
    while (!ts.done()) {
      const unsigned field = ts.field(2);
      Wire inner(ts.bytes());
      if (field == 1) {  // TimeSeries.labels
        EXPECT_EQ(inner.field(2), 1u);
        std::string name(inner.bytes());
        EXPECT_EQ(inner.field(2), 2u);
        series.labels.emplace_back(std::move(name), inner.bytes());
      } else {  // TimeSeries.samples
        EXPECT_EQ(field, 2u);
        ++samples;
        EXPECT_EQ(inner.field(1), 1u);
        series.value_bits = inner.fixed64();
        EXPECT_EQ(inner.field(0), 2u);
        // Undoes the encoder's cast: a negative time arrives as a large unsigned number and turns
        // back into itself here.
        series.timestamp = static_cast<std::int64_t>(inner.varint());
      }
      EXPECT_TRUE(inner.done());
    }
    EXPECT_EQ(samples, 1);
    out.push_back(std::move(series));
  }
  return out;
}

std::uint64_t bits(double value) {
  std::uint64_t out = 0;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

std::shared_ptr<const Exposition> exposition(std::vector<MetricEvent> events) {
  // Read before the events are moved away, since the vector of zeros below needs one entry for
  // each event.
  const std::size_t n = events.size();
  return std::make_shared<const Exposition>(
      std::make_shared<const std::vector<MetricEvent>>(std::move(events)),
      std::make_shared<const std::vector<std::uint64_t>>(n, 0), std::nullopt);
}

// Encodes the whole exposition and returns its series in the order written. With `sizes`, it also
// records how many series each body held, which shows where the batches were cut.
std::vector<Series> encode_all(std::shared_ptr<const Exposition> e,
                               const std::vector<ExtraLabel>& extra,
                               std::int64_t at, std::size_t batch, bool stale,
                               std::vector<std::size_t>* sizes = nullptr) {
  RemoteWriteBatches batches(std::move(e), extra, at, batch, stale);
  std::vector<Series> all;
  std::string body;
  while (batches.next(body)) {
    std::vector<Series> some = decode(body);
    if (sizes) sizes->push_back(some.size());
    for (Series& s : some) all.push_back(std::move(s));
  }
  return all;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

TEST(RemoteWrite, SeriesHaveSortedUnescapedLabelsAndOneSample) {
  // The second metric covers the label rules together: escapes to undo, an upper-case name to
  // sort, an empty value to drop, and a job of its own that must win over the extra one.
  const auto e = exposition({
      {"requests", MetricType::counter, 3},
      {R"(queue{name="a\"b\\c\nd",Zone="x",job="own",empty=""})",
       MetricType::gauge, -1.5},
  });
  const std::vector<ExtraLabel> extra = {
      {"job", "tee"}, {"instance", "i"}, {"blank", ""}};
  // The negative time exercises the ten-byte varint.
  for (const std::int64_t at :
       {std::int64_t{1700000000123}, std::int64_t{-5}}) {
    const std::vector<Series> got = encode_all(e, extra, at, 10, false);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].labels, (Labels{{"__name__", "requests_total"},
                                     {"instance", "i"},
                                     {"job", "tee"}}));
    EXPECT_EQ(got[0].value_bits, bits(3));
    // In byte order upper-case letters come before the underscore, and the underscore before
    // lower-case letters, so Zone precedes __name__.
    EXPECT_EQ(got[1].labels, (Labels{{"Zone", "x"},
                                     {"__name__", "queue"},
                                     {"instance", "i"},
                                     {"job", "own"},
                                     {"name", "a\"b\\c\nd"}}));
    EXPECT_EQ(got[1].value_bits, bits(-1.5));
    for (const Series& s : got) EXPECT_EQ(s.timestamp, at);
  }
}

TEST(RemoteWrite, StaleMarkersReplaceTheValues) {
  const auto e =
      exposition({{"a", MetricType::gauge, 1}, {"b", MetricType::counter, 2}});
  for (const Series& s : encode_all(e, {}, 7, 10, true)) {
    EXPECT_EQ(s.value_bits, 0x7ff0000000000002ULL);
  }
  EXPECT_EQ(bits(stale_marker()), 0x7ff0000000000002ULL);
}

TEST(RemoteWrite, BatchesHoldAtMostTheirSizeAndEverySeriesOnce) {
  std::vector<MetricEvent> events;
  for (int i = 0; i < 5; ++i) {
    events.emplace_back("m" + std::to_string(i), MetricType::gauge, i);
  }
  const auto e = exposition(std::move(events));
  const struct {
    std::size_t batch;
    std::vector<std::size_t> sizes;
  } cases[] = {{1, {1, 1, 1, 1, 1}}, {2, {2, 2, 1}}, {5, {5}}, {2000, {5}}};
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    const std::vector<Series> got =
        encode_all(e, {}, 1, c.batch, false, &sizes);
    EXPECT_EQ(sizes, c.sizes) << c.batch;
    std::map<std::string, std::uint64_t> seen;
    // These series have no label but __name__, so the first label's value identifies each. Five
    // distinct names, with sizes that add up to five, mean that none is missing or sent twice.
    for (const Series& s : got) seen[s.labels.at(0).second] = s.value_bits;
    ASSERT_EQ(seen.size(), 5u) << c.batch;
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(seen["m" + std::to_string(i)], bits(i));
  }
}

// A histogram is sent as the series the Prometheus text has: F_bucket with
// le as the text writes it, F_sum and F_count, all in one request.
TEST(RemoteWrite, AHistogramIsSentAsItsSamplesNamedAsTheTextNamesThem) {
  // Of the three values, 0.1 falls within 0.25, 0.5 within 1, and 3.0 only within +Inf. Buckets
  // are cumulative, so they count 1, 2 and 3.
  HistogramState state(
      std::make_shared<const HistogramBounds>(HistogramBounds{0.25, 1}));
  for (double v : {0.1, 0.5, 3.0}) state.observe(v);
  // The histogram's state is entered under 1, the index of lat among the events.
  const auto e = std::make_shared<const Exposition>(
      std::make_shared<const std::vector<MetricEvent>>(
          std::vector<MetricEvent>{{"a", MetricType::gauge, 1},
                                   {R"(lat{route="/x"})", kHistogramType, 3}}),
      std::make_shared<const std::vector<std::uint64_t>>(2, 0), std::nullopt,
      nullptr,
      std::make_shared<const SnapshotHistograms>(
          SnapshotHistograms{{1, state}}));
  // With a batch of 1 the gauge fills the first body, and the histogram still has to arrive whole
  // in the second.
  std::vector<std::size_t> sizes;
  const std::vector<Series> got =
      encode_all(e, {{"job", "j"}}, 5, 1, false, &sizes);
  // The expected labels in sorted order, with le, where there is one, between job and route.
  const auto series = [](const char* name, const char* le) {
    Labels labels = {{"__name__", name}, {"job", "j"}};
    if (le != nullptr) labels.emplace_back("le", le);
    labels.emplace_back("route", "/x");
    return labels;
  };
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].labels, series("lat_bucket", "0.25"));
  EXPECT_EQ(got[2].labels, series("lat_bucket", "1"));
  EXPECT_EQ(got[3].labels, series("lat_bucket", "+Inf"));
  EXPECT_EQ(got[4].labels, series("lat_sum", nullptr));
  EXPECT_EQ(got[5].labels, series("lat_count", nullptr));
  // The gauge's 1 comes first, then the buckets 1, 2 and 3, the sum 0.1 + 0.5 + 3.0 = 3.6 and the
  // count 3.
  const double values[] = {1, 1, 2, 3, 3.6, 3};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(got[i].value_bits, bits(values[i])) << i;
  }
  // The gauge, then the histogram's samples together, beyond the batch.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 5}));
}

TEST(RemoteWrite, AnEmptySnapshotHasNoRequest) {
  RemoteWriteBatches batches(exposition({}), {}, 1, 10, false);
  std::string body;
  // False on the very first call, so a caller looping on next() sends nothing rather than an empty
  // request.
  EXPECT_FALSE(batches.next(body));
}

}  // namespace
}  // namespace metrics_tee
