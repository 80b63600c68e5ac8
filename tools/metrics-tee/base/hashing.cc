/*
 * Folds a byte string into 64 bits: eight-byte words first, then one word built from the remaining
 * zero to seven bytes.
 */
#include "base/hashing.h"

#include <cstring>

namespace metrics_tee {

std::uint64_t hash_bytes(std::string_view bytes) noexcept {
  // Seeding with the length separates inputs whose last words agree, such as "" and a single zero
  // byte.
  std::uint64_t hash = bytes.size();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    hash = mix64(hash ^ word);
  }
  // The last bytes, each read once or more but never past the end.
  std::uint64_t word = 0;
  // With five bytes left, head takes bytes 0 to 3 and tail 1 to 4.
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
  return mix64(hash ^ word);
}

}  // namespace metrics_tee
