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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hashing.h"
#include "model/histogram.h"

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
  //
  // A histogram's entry (type kHistogramType, given when the entry is made)
  // keeps its count in `value` and the rest in a HistogramState beside it,
  // which histogram() gives.
  struct Entry {
    double value = 0.0;
    // The owner's input position of the event that made the entry: events
    // are made in input order, so the first of its name.
    std::uint64_t first_seen = 0;
    vorel::metrics::MetricType type = vorel::metrics::MetricType::counter;
    // When an event last reached the entry, in the owner's ticks (which
    // start at 1); 0 until the first.
    std::uint32_t written = 0;

    bool folded() const noexcept { return written != 0; }
  };

  // An empty table. Never throws.
  MetricTable() = default;

  // The entry for `name`, whose hash_bytes() is `hash`, or null.
  Entry* find(std::uint64_t hash, std::string_view name);

  // A new entry for `name`, which the table lacks, first seen at
  // `position`, that no event has reached. With `histogram`, it is a
  // histogram with those bounds, into which every event folds as an
  // observation. The reference stays valid until the entry is erased.
  // Throws std::bad_alloc if it cannot be made, leaving the table as it was.
  Entry& add(std::uint64_t hash, std::string_view name, std::uint64_t position,
             const std::shared_ptr<const HistogramBounds>* histogram = nullptr);

  // A new entry for `name`, which the table lacks, as an earlier fold left
  // it: first seen at `position`, holding `type` and `value`, written at
  // `tick`; a histogram (`type` kHistogramType) takes the state
  // `histogram`. Throws std::bad_alloc, leaving the table as it was.
  Entry& add_folded(std::uint64_t hash, std::string_view name,
                    std::uint64_t position, vorel::metrics::MetricType type,
                    double value, std::uint32_t tick,
                    const HistogramState* histogram);

  // find(), or else add() with no histogram.
  Entry& find_or_add(std::uint64_t hash, std::string_view name,
                     std::uint64_t position) {
    if (Entry* entry = find(hash, name)) return *entry;
    return add(hash, name, position);
  }

  // Folds an event of `type` and `value` into `entry` as Registry::write
  // folds it into the metric of its name: the first event sets type and
  // value; a later one of the same type adds to a counter or replaces the
  // value of any other kind; one of another type is ignored. A histogram
  // observes `value` whatever `type` is. `tick` (at least 1) is the time,
  // kept in `written` when the event is folded.
  void fold(Entry& entry, vorel::metrics::MetricType type, double value,
            std::uint32_t tick) noexcept {
    if (entry.type == kHistogramType) {
      observe(entry, value);
      entry.written = tick;
    } else if (!entry.folded()) {
      entry.type = type;
      entry.value = value;
      entry.written = tick;
    } else if (entry.type == type) {
      if (type == vorel::metrics::MetricType::counter) {
        entry.value += value;
      } else {
        entry.value = value;
      }
      entry.written = tick;
    }
  }

  // The histogram state of `entry`, of this table, or null when it is not
  // a histogram.
  const HistogramState* histogram(const Entry& entry) const;

  // Removes the entry for `name`, whose hash_bytes() is `hash`, if there is
  // one, and frees what it held. Never throws.
  void erase(std::uint64_t hash, std::string_view name) noexcept;

  // Erases every entry for which `stale(entry)` is true; returns how many.
  // Names must have been given with their hash_bytes(). Never throws if
  // `stale` does not.
  template <class Stale>
  std::size_t erase_if(Stale&& stale) {
    std::size_t erased = 0;
    for (auto it = by_name_.begin(); it != by_name_.end();) {
      const auto node = it++;
      if (stale(node->second)) {
        erase_node(node, hash_bytes(node->first));
        ++erased;
      }
    }
    if (erased != 0) shrink_index();
    return erased;
  }

  // Every entry, folded or not, ordered by name (bytes compared as unsigned
  // values): the export order.
  using Entries = std::map<std::string, Entry, std::less<>>;
  const Entries& entries() const noexcept { return by_name_; }

  // Entries, folded or not.
  std::size_t size() const noexcept { return by_name_.size(); }

  // Entries made over the table's life, which erasing does not lower:
  // while it and size() stay the same, so does the set of entries (nodes of
  // entries(), which keep their addresses).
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

  // The slot that holds `node`, whose name's hash is `hash`.
  std::size_t slot_of(std::uint64_t hash, const Node* node) const;
  void erase_node(Entries::iterator node, std::uint64_t hash) noexcept;
  // Gives back index slots that many erased entries left free, where
  // memory allows.
  void shrink_index() noexcept;
  void observe(Entry& entry, double value) noexcept;

  Entries by_name_;
  std::uint64_t entries_made_ = 0;
  std::vector<Slot> slots_;  // open addressing, a power of two
  // The histograms' states, by their entries: only histograms pay for one.
  std::unordered_map<const Entry*, HistogramState> histograms_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_METRIC_TABLE_H_
