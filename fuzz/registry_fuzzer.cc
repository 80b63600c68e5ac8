// A byte stream decoded into writes to one Registry, checked after every
// write against a plain model: a list searched from the front and sorted by
// hand for the export.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "metrics/registry.h"

namespace {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;
using vorel::metrics::Registry;

// Few names, so that writes meet again: the empty name, prefixes of one
// another, both letter cases, bytes above 0x7f, an embedded NUL and one too
// long for the small-string buffer.
const std::string kNames[] = {
    "",
    "a",
    "ab",
    "b",
    "A",
    std::string("a\0b", 3),
    "\xff",
    "\x7f",
    "a\xff",
    std::string(40, 'n'),
    std::string(41, 'n'),
    "requests",
};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];

const double kValues[] = {
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    -0.0,
    0.0,
    1.0,
    -1.0,
    0.1,
    std::numeric_limits<double>::max(),
    std::numeric_limits<double>::denorm_min(),
};
constexpr std::size_t kValueCount = sizeof kValues / sizeof kValues[0];

// Reads the stream a byte at a time; past its end it gives zeros.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

MetricEvent next_event(Reader& in) {
  const std::uint8_t what = in.byte();
  const std::string& name = kNames[(what & 0x0f) % kNameCount];
  const auto type = static_cast<MetricType>((what >> 4) % 3);
  const std::uint8_t how = in.byte();
  double value;
  if (how < 0xf0) {
    value = kValues[how % kValueCount];
  } else {  // any bit pattern at all
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | in.byte();
    std::memcpy(&value, &bits, sizeof value);
  }
  return MetricEvent(name, type, value);
}

// Bytes compared as unsigned values; a prefix sorts first.
bool name_less(const std::string& a, const std::string& b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

class Model {
 public:
  void write(const MetricEvent& event) {
    for (MetricEvent& metric : metrics_) {
      if (metric.name != event.name) continue;
      if (metric.type != event.type) return;
      if (metric.type == MetricType::counter) {
        metric.value += event.value;
      } else {
        metric.value = event.value;
      }
      return;
    }
    metrics_.push_back(event);
  }

  // The metrics in name order, by insertion into a sorted list.
  std::vector<MetricEvent> sorted() const {
    std::vector<MetricEvent> out;
    for (const MetricEvent& metric : metrics_) {
      std::size_t at = 0;
      while (at < out.size() && name_less(out[at].name, metric.name)) ++at;
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), metric);
    }
    return out;
  }

 private:
  std::vector<MetricEvent> metrics_;
};

void check_export(const Registry& registry, const Model& model) {
  const std::vector<MetricEvent> got = registry.export_metrics();
  const std::vector<MetricEvent> want = model.sorted();
  FUZZ_CHECK(got.size() == want.size());
  FUZZ_CHECK(got.capacity() == got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i].name == want[i].name);
    FUZZ_CHECK(got[i].type == want[i].type);
    FUZZ_CHECK(same_value(got[i].value, want[i].value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Reader in(data, size);
  Registry registry;
  Model model;
  check_export(registry, model);
  while (!in.done()) {
    const MetricEvent event = next_event(in);
    registry.write(event);
    model.write(event);
    check_export(registry, model);
  }
  // A copy is a registry of its own.
  Registry copy = registry;
  copy.write(MetricEvent("a", MetricType::gauge, 1));
  check_export(registry, model);
  return 0;
}
