#include "metric_table.h"

namespace metrics_tee {

namespace {

constexpr std::size_t kFirstSlots = 16;

// An entry is paid for by every name of a registry that may hold millions:
// the position takes the padding the value, type and flag leave.
static_assert(sizeof(MetricTable::Entry) <= 24);

}  // namespace

MetricTable::Entry& MetricTable::find_or_add(std::uint64_t hash,
                                             std::string_view name,
                                             std::uint64_t position) {
  const auto is_free = [](const Slot& slot) { return slot.node == nullptr; };
  if (!slots_.empty()) {
    const Slot& found = slots_[probe(slots_, home(hash), [&](const Slot& slot) {
      return is_free(slot) || (slot.hash == hash && slot.node->first == name);
    })];
    if (!is_free(found)) return found.node->second;
  }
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
  Node& node = *by_name_.emplace(std::string(name), made).first;
  slots_[probe(slots_, home(hash), is_free)] = {hash, &node};
  ++entries_made_;
  return node.second;
}

}  // namespace metrics_tee
