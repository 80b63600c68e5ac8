// IndexTable: a hash table of 32-bit payloads whose keys live elsewhere, as
// the series plan's tables of families and series use it. Not thread-safe.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_INDEX_TABLE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_INDEX_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/hashing.h"

namespace metrics_tee {

// Open addressing over 32-bit payloads whose keys live elsewhere: the caller
// hashes and compares them. Each slot keeps a few bits of the hash beside the
// payload, so most mismatches cost no comparison. Any capacity, not only
// powers of two, so that a table sized for a million entries takes 5 MB
// rather than 8.
class IndexTable {
 public:
  // Payloads are at most `max_payload`; about `expected` entries.
  IndexTable(std::uint64_t max_payload, std::size_t expected)
      : payload_bits_(bits_for(max_payload + 1)),
        slots_(capacity_for(expected), 0) {}

  // The slot holding a payload for which `same(payload)` is true, or null.
  template <class Same>
  std::uint32_t* find(std::uint64_t hash, Same&& same) {
    const std::uint32_t tag = tag_of(hash);
    std::uint32_t& slot =
        slots_[probe(slots_, home(hash), [&](std::uint32_t s) {
          return s == 0 || ((std::uint64_t{s} >> payload_bits_) == tag &&
                            same(payload(s)));
        })];
    return slot == 0 ? nullptr : &slot;
  }

  // Adds `value`, whose key is not in the table, and returns its slot.
  // `hash_of(payload)` gives the hash of any stored payload, for growing.
  template <class HashOf>
  std::uint32_t* insert_new(std::uint64_t hash, std::uint32_t value,
                            HashOf&& hash_of) {
    if ((size_ + 1) * 4 > slots_.size() * 3) {
      std::vector<std::uint32_t> grown(slots_.size() * 2, 0);
      const std::size_t capacity = grown.size();
      rehash_into(slots_, grown, is_free, [&](std::uint32_t slot) {
        return home(hash_of(payload(slot)), capacity);
      });
    }
    ++size_;
    return place(hash, encode(hash, value));
  }

  std::uint32_t payload(std::uint32_t slot) const {
    return (slot & payload_mask()) - 1;
  }

  // Gives `slot`, found for the same key, another payload.
  void set_payload(std::uint32_t* slot, std::uint32_t value) const {
    *slot = (*slot & ~payload_mask()) | (value + 1);
  }

  template <class Visit>
  void for_each_payload(Visit&& visit) const {
    for (std::uint32_t slot : slots_) {
      if (slot != 0) visit(payload(slot));
    }
  }

 private:
  static unsigned bits_for(std::uint64_t value) {
    unsigned bits = 0;
    while (bits < 64 && (value >> bits) != 0) ++bits;
    return bits;
  }
  static std::size_t capacity_for(std::size_t expected) {
    return std::max<std::size_t>(8, expected + expected / 3 + 1);
  }
  std::uint32_t payload_mask() const {
    return static_cast<std::uint32_t>((std::uint64_t{1} << payload_bits_) - 1);
  }
  // The hash bits that fit beside the payload (none beside a 32-bit one).
  std::uint32_t tag_of(std::uint64_t hash) const {
    return static_cast<std::uint32_t>((hash & 0xFFFFFFFF) >> payload_bits_);
  }
  std::uint32_t encode(std::uint64_t hash, std::uint32_t value) const {
    const std::uint64_t tag = tag_of(hash);
    return static_cast<std::uint32_t>((tag << payload_bits_) | (value + 1));
  }
  static bool is_free(std::uint32_t slot) { return slot == 0; }
  // Any capacity: the high half of the hash, scaled.
  static std::size_t home(std::uint64_t hash, std::size_t capacity) {
    return static_cast<std::size_t>(((hash >> 32) * capacity) >> 32);
  }
  std::size_t home(std::uint64_t hash) const {
    return home(hash, slots_.size());
  }
  std::uint32_t* place(std::uint64_t hash, std::uint32_t slot) {
    std::uint32_t& free = slots_[probe(slots_, home(hash), is_free)];
    free = slot;
    return &free;
  }

  unsigned payload_bits_;
  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_INDEX_TABLE_H_
