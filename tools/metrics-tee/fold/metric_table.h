// One shard of metrics-tee's registry: named metrics folded as
// vorel::metrics::Registry folds them, found through a hash index.
//
// No locks: the owner keeps writes apart from everything else; concurrent
// const calls are safe.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_METRIC_TABLE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_METRIC_TABLE_H_

#include <metrics/metric.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hashing.h"

namespace metrics_tee {

// Fed the events of its names in input order, a table holds what a Registry
// fed the same events would hold. Unlike Registry, it finds a name in a hash
// index rather than by comparing names down a tree, and it makes the entry
// for a name apart from folding the first event into it: an owner that folds
// on several threads can make every new entry a batch needs first, and fold
// only once all of them exist, so that running out of memory never leaves
// one table ahead of another. Each entry keeps where the input first showed
// its name, which decides the name's place when Prometheus names collide.
class MetricTable {
 public:
  // The state of one name. An entry that no event has reached yet is not
  // exported.
  struct Entry {
    double value = 0.0;
    // The owner's input position of the event that made the entry: events
    // are made in input order, so the first of its name.
    std::uint64_t first_seen = 0;
    vorel::metrics::MetricType type = vorel::metrics::MetricType::counter;
    bool folded = false;
  };

  // An empty table. Never throws.
  MetricTable() = default;

  // The entry for `name`, whose hash_bytes() is `hash`; if the table had
  // none, an entry no event has reached, first seen at `position`. The
  // reference stays valid for the table's life. Throws std::bad_alloc if a
  // new entry cannot be made, leaving the table as it was.
  Entry& find_or_add(std::uint64_t hash, std::string_view name,
                     std::uint64_t position);

  // Folds an event of `type` and `value` into `entry` as Registry::write
  // folds it into the metric of its name: the first event sets type and
  // value; a later one of the same type adds to a counter or replaces the
  // value of any other kind; one of another type is ignored.
  static void fold(Entry& entry, vorel::metrics::MetricType type,
                   double value) noexcept {
    if (!entry.folded) {
      entry.type = type;
      entry.value = value;
      entry.folded = true;
    } else if (entry.type == type) {
      if (type == vorel::metrics::MetricType::counter) {
        entry.value += value;
      } else {
        entry.value = value;
      }
    }
  }

  // Every entry, folded or not, ordered by name (bytes compared as unsigned
  // values): the export order.
  using Entries = std::map<std::string, Entry>;
  const Entries& entries() const noexcept { return by_name_; }

  // Entries, folded or not.
  std::size_t size() const noexcept { return by_name_.size(); }

  // Entries made over the table's life: while it stays the same, so does
  // the set of entries (nodes of entries(), which keep their addresses).
  std::uint64_t entries_made() const noexcept { return entries_made_; }

 private:
  using Node = Entries::value_type;
  struct Slot {
    std::uint64_t hash = 0;
    Node* node = nullptr;  // nullptr: free
  };

  // A name's first slot: the low bits of its hash. An owner that splits
  // names between tables by their hash must use other bits for that.
  std::size_t home(std::uint64_t hash) const {
    return hash & (slots_.size() - 1);
  }

  Entries by_name_;
  std::uint64_t entries_made_ = 0;
  std::vector<Slot> slots_;  // open addressing, a power of two
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_METRIC_TABLE_H_
