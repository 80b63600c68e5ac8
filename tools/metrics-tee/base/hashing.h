// Hashing byte strings, and the probe loop that the tool's open-addressing
// tables share. Pure functions; safe from any thread.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_BASE_HASHING_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_BASE_HASHING_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace metrics_tee {

// The finaliser of splitmix64: every bit of the input reaches every bit of
// the output.
inline std::uint64_t mix64(std::uint64_t x) noexcept {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A 64-bit hash of `bytes`, all of whose bits are usable. Made for short
// names: a word at a time, mixed.
std::uint64_t hash_bytes(std::string_view bytes) noexcept;

// The index in `slots` at which a linear probe from `home` first meets a
// slot that `stop` accepts (the key looked for, or a free slot), wrapping
// around at the end. The table must hold a slot that `stop` accepts.
template <class Slot, class Stop>
std::size_t probe(const std::vector<Slot>& slots, std::size_t home,
                  Stop&& stop) {
  std::size_t i = home;
  while (!stop(slots[i])) i = i + 1 == slots.size() ? 0 : i + 1;
  return i;
}

// Moves the used slots of `slots` into `grown`, each to the first free slot
// from `home_in_grown(slot)`, and keeps `grown` as the table.
template <class Slot, class IsFree, class Home>
void rehash_into(std::vector<Slot>& slots, std::vector<Slot>& grown,
                 IsFree&& is_free, Home&& home_in_grown) {
  for (const Slot& slot : slots) {
    if (is_free(slot)) continue;
    grown[probe(grown, home_in_grown(slot), is_free)] = slot;
  }
  slots.swap(grown);
}

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_BASE_HASHING_H_
