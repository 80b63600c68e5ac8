#include "fold/metric_table.h"

#include <new>
#include <optional>

namespace metrics_tee {

namespace {

constexpr std::size_t kFirstSlots = 16;

// An entry is paid for by every name of a registry that may hold millions:
// the position takes the padding the value, type and time leave.
static_assert(sizeof(MetricTable::Entry) <= 24);

}  // namespace

MetricTable::Entry* MetricTable::find(std::uint64_t hash,
                                      std::string_view name) {
  if (slots_.empty()) return nullptr;
  const Slot& found = slots_[probe(slots_, home(hash), [&](const Slot& slot) {
    return slot.node == nullptr ||
           (slot.hash == hash && slot.node->first == name);
  })];
  return found.node == nullptr ? nullptr : &found.node->second;
}

MetricTable::Entry& MetricTable::add(
    std::uint64_t hash, std::string_view name, std::uint64_t position,
    const std::shared_ptr<const HistogramBounds>* histogram) {
  const auto is_free = [](const Slot& slot) { return slot.node == nullptr; };
  // Room in the index first: once the name is in the map, nothing may fail.
  // At most half the slots are taken, so that probes stay short.
  if ((by_name_.size() + 1) * 2 > slots_.size()) {
    std::vector<Slot> grown(slots_.empty() ? kFirstSlots : 2 * slots_.size());
    const std::size_t mask = grown.size() - 1;
    rehash_into(slots_, grown, is_free,
                [mask](const Slot& slot) { return slot.hash & mask; });
  }
  Entry made;
  made.first_seen = position;
  if (histogram != nullptr) made.type = kHistogramType;
  Node& node = *by_name_.emplace(std::string(name), made).first;
  if (histogram != nullptr) {
    try {
      histograms_.emplace(&node.second, HistogramState(*histogram));
    } catch (...) {
      by_name_.erase(node.first);
      throw;
    }
  }
  slots_[probe(slots_, home(hash), is_free)] = {hash, &node};
  ++entries_made_;
  return node.second;
}

MetricTable::Entry& MetricTable::add_folded(std::uint64_t hash,
                                            std::string_view name,
                                            std::uint64_t position,
                                            vorel::metrics::MetricType type,
                                            double value, std::uint32_t tick,
                                            const HistogramState* histogram) {
  // The copy first: once the entry is made, nothing may fail.
  std::optional<HistogramState> state;
  if (histogram != nullptr) state.emplace(*histogram);
  Entry& entry = add(hash, name, position, state ? &state->bounds : nullptr);
  if (state) histograms_.find(&entry)->second = std::move(*state);
  entry.type = type;
  entry.value = value;
  entry.written = tick;
  return entry;
}

const HistogramState* MetricTable::histogram(const Entry& entry) const {
  if (entry.type != kHistogramType) return nullptr;
  const auto it = histograms_.find(&entry);
  return it == histograms_.end() ? nullptr : &it->second;
}

void MetricTable::observe(Entry& entry, double value) noexcept {
  HistogramState& state = histograms_.find(&entry)->second;
  state.observe(value);
  entry.value = static_cast<double>(state.count);
}

std::size_t MetricTable::slot_of(std::uint64_t hash, const Node* node) const {
  return probe(slots_, home(hash),
               [node](const Slot& slot) { return slot.node == node; });
}

void MetricTable::erase(std::uint64_t hash, std::string_view name) noexcept {
  if (find(hash, name) == nullptr) return;
  erase_node(by_name_.find(name), hash);
}

void MetricTable::erase_node(Entries::iterator node,
                             std::uint64_t hash) noexcept {
  std::size_t hole = slot_of(hash, &*node);
  slots_[hole] = Slot{};
  // Backward-shift deletion: each slot after the hole, up to a free one,
  // moves into the hole unless its home lies after the hole (cyclically).
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t next = (hole + 1) & mask; slots_[next].node != nullptr;
       next = (next + 1) & mask) {
    const std::size_t want = home(slots_[next].hash);
    const bool stays = hole <= next ? hole < want && want <= next
                                    : hole < want || want <= next;
    if (stays) continue;
    slots_[hole] = slots_[next];
    slots_[next] = Slot{};
    hole = next;
  }
  if (node->second.type == kHistogramType) histograms_.erase(&node->second);
  by_name_.erase(node);
}

void MetricTable::shrink_index() noexcept {
  std::size_t size = slots_.size();
  while (size > kFirstSlots && by_name_.size() * 8 < size) size /= 2;
  if (size == slots_.size()) return;
  try {
    std::vector<Slot> smaller(size);
    const std::size_t mask = size - 1;
    rehash_into(
        slots_, smaller, [](const Slot& slot) { return slot.node == nullptr; },
        [mask](const Slot& slot) { return slot.hash & mask; });
  } catch (const std::bad_alloc&) {
    // The index stays as large as it was, which is no fault.
  }
}

}  // namespace metrics_tee
