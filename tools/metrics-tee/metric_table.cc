#include "metric_table.h"

#include <cstring>

namespace metrics_tee {

namespace {

constexpr std::size_t kFirstSlots = 16;

// The finalizer of splitmix64: every bit of the input reaches every bit of
// the output.
std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

}  // namespace

// Names are short: a word at a time, mixed, costs a few multiplications.
std::uint64_t name_hash(std::string_view name) noexcept {
  std::uint64_t hash = name.size();
  const char* p = name.data();
  std::size_t left = name.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    hash = mix(hash ^ word);
  }
  // The last bytes, each read once or more but never past the end.
  std::uint64_t word = 0;
  if (left >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + left - 4, 4);
    word = std::uint64_t{head} << 32 | tail;
  } else if (left > 0) {
    word = std::uint64_t{static_cast<unsigned char>(p[0])} << 16 |
           std::uint64_t{static_cast<unsigned char>(p[left / 2])} << 8 |
           static_cast<unsigned char>(p[left - 1]);
  }
  return mix(hash ^ word);
}

MetricTable::Entry& MetricTable::find_or_add(std::uint64_t hash,
                                             std::string_view name) {
  std::size_t mask = slots_.size() - 1;
  if (!slots_.empty()) {
    for (std::size_t i = hash & mask; slots_[i].node != nullptr;
         i = (i + 1) & mask) {
      if (slots_[i].hash == hash && slots_[i].node->first == name) {
        return slots_[i].node->second;
      }
    }
  }
  // Room in the index first: once the name is in the map, nothing may fail.
  // At most half the slots are taken, so that probes stay short.
  if ((by_name_.size() + 1) * 2 > slots_.size()) {
    grow();
    mask = slots_.size() - 1;
  }
  Node& node = *by_name_.emplace(std::string(name), Entry{}).first;
  std::size_t i = hash & mask;
  while (slots_[i].node != nullptr) i = (i + 1) & mask;
  slots_[i] = {hash, &node};
  return node.second;
}

void MetricTable::grow() {
  std::vector<Slot> grown(slots_.empty() ? kFirstSlots : 2 * slots_.size());
  const std::size_t mask = grown.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.node == nullptr) continue;
    std::size_t i = slot.hash & mask;
    while (grown[i].node != nullptr) i = (i + 1) & mask;
    grown[i] = slot;
  }
  slots_.swap(grown);
}

void MetricTable::export_into(
    std::vector<vorel::metrics::MetricEvent>& out) const {
  for (const auto& [name, entry] : by_name_) {
    if (entry.folded) out.emplace_back(name, entry.type, entry.value);
  }
}

}  // namespace metrics_tee
