/*
 * Encodes series by appending protobuf bytes straight to strings. next() walks the cursor through
 * families and series, append_series() turns one cursor position into one or more time series, and
 * append_one() gathers their labels and nests the messages. A nested message's length goes before
 * its contents, so each level is first built in a scratch string and then copied into the one
 * around it. Those strings and the label list are members overwritten for every series.
 */
#include "exposition/remote_write.h"

#include <algorithm>
#include <cstring>

#include "exposition/text_writer.h"

namespace metrics_tee {

namespace {

// Protobuf's wire types used here.
enum WireType : unsigned { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Seven bits a byte, lowest first, with the top bit set on every byte but the last: 300 becomes AC
// 02. Zero still writes one byte.
void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// The wire type fills the low three bits: field 2, length-delimited, is 2 << 3 | 2 = 0x12.
void append_key(std::string& out, unsigned field, WireType type) {
  append_varint(out, (field << 3) | type);
}

void append_bytes(std::string& out, unsigned field, std::string_view bytes) {
  append_key(out, field, kLengthDelimited);
  append_varint(out, bytes.size());
  out += bytes;
}

void append_double(std::string& out, unsigned field, double value) {
  append_key(out, field, kFixed64);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  // Shifting the bits out puts the low byte first whatever the host's byte order, as fixed64
  // requires.
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>(bits & 0xff);
    bits >>= 8;
  }
}

// The message fields: WriteRequest.timeseries = 1; TimeSeries.labels = 1,
// samples = 2; Label.name = 1, value = 2; Sample.value = 1, timestamp = 2.
constexpr unsigned kTimeseries = 1;
constexpr unsigned kLabels = 1;
constexpr unsigned kSamples = 2;
constexpr unsigned kName = 1;
constexpr unsigned kValue = 2;
constexpr unsigned kSampleValue = 1;
constexpr unsigned kTimestamp = 2;

}  // namespace

double stale_marker() {
  // An exponent of all ones with a nonzero fraction is a NaN. Receivers know this one by its exact
  // bits, so they are copied rather than computed.
  const std::uint64_t bits = 0x7ff0000000000002ULL;
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// cursor_ reads the member exposition_, as the parameter has been moved from by then. `extra` is
// kept by reference, so the vector must stay alive for as long as next() is called. A batch of 0
// becomes 1, since next() would otherwise end before writing anything.
RemoteWriteBatches::RemoteWriteBatches(
    std::shared_ptr<const Exposition> exposition,
    const std::vector<ExtraLabel>& extra, std::int64_t timestamp_ms,
    std::size_t batch, bool stale)
    : exposition_(std::move(exposition)),
      extra_(extra),
      timestamp_ms_(timestamp_ms),
      batch_(std::max<std::size_t>(batch, 1)),
      stale_(stale),
      cursor_(*exposition_) {}

bool RemoteWriteBatches::next(std::string& body) {
  body.clear();
  pieces_.clear();
  std::size_t series = 0;
  while (!done_ && series < batch_) {
    if (!in_family_) {
      if (!cursor_.next_family()) {
        done_ = true;
        break;
      }
      in_family_ = true;
    }
    // The family is used up: the loop goes on to the next one. in_family_ outlives the call, so a
    // batch that fills in mid-family resumes there.
    if (!cursor_.next_series()) {
      in_family_ = false;
      continue;
    }
    const std::size_t offset = body.size();
    const std::size_t added = append_series(body);
    pieces_.push_back({offset, added});
    // May step past batch_: with a batch of 1, a histogram of five samples makes a body of five.
    series += added;
  }
  series_in_body_ = series;
  return series != 0;
}

std::size_t RemoteWriteBatches::append_series(std::string& body) {
  const HistogramState* const histogram = cursor_.histogram();
  if (histogram == nullptr) {
    append_one(body, cursor_.name(), nullptr, cursor_.value());
    return 1;
  }
  const std::vector<HistogramSample> samples = histogram_samples(*histogram);
  std::string name;
  for (const HistogramSample& sample : samples) {
    name.assign(cursor_.name());
    name += sample.suffix;
    append_one(body, name, sample.bucket ? &sample.le : nullptr, sample.value);
  }
  return samples.size();
}

void RemoteWriteBatches::append_one(std::string& body, std::string_view name,
                                    const double* le, double value) {
  // The series' own labels, unescaped, then the extra ones it lacks; a
  // label of an empty value is the same as none to a receiver.
  labels_.resize(0);
  labels_.emplace_back("__name__", name);
  if (le != nullptr) labels_.emplace_back("le", format_value(*le));
  for (const Label& label : cursor_.labels()) {
    std::string value;
    append_unescaped_label_value(value, label.value);
    if (!value.empty()) labels_.emplace_back(std::string(label.name), value);
  }
  // Extra labels are compared with the series' own only. An own label dropped above for its empty
  // value doesn't count, so an extra of that name is still added.
  const std::size_t own = labels_.size();
  for (const ExtraLabel& label : extra_) {
    // Taken anew on each pass, because emplace_back() may move the elements.
    const auto end = labels_.begin() + static_cast<std::ptrdiff_t>(own);
    const bool has = std::any_of(labels_.begin(), end, [&](const auto& l) {
      return l.first == label.name;
    });
    if (!has && !label.value.empty()) {
      labels_.emplace_back(label.name, label.value);
    }
  }
  // Receivers want the names in byte order; "__name__" is a label like the
  // others there.
  std::sort(labels_.begin(), labels_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  series_.clear();
  for (const auto& [name, value] : labels_) {
    label_.clear();
    append_bytes(label_, kName, name);
    append_bytes(label_, kValue, value);
    append_bytes(series_, kLabels, label_);
  }
  // The last label is already copied into series_, so label_ now serves to build the sample.
  label_.clear();
  append_double(label_, kSampleValue, stale_ ? stale_marker() : value);
  append_key(label_, kTimestamp, kVarint);
  // int64 is written as its two's complement, ten bytes when negative.
  append_varint(label_, static_cast<std::uint64_t>(timestamp_ms_));
  append_bytes(series_, kSamples, label_);
  append_bytes(body, kTimeseries, series_);
}

}  // namespace metrics_tee
