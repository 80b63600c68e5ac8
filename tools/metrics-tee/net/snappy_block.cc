/*
 * Compresses the whole input in one call into a new string.
 */
#include "net/snappy_block.h"

#include <snappy.h>

namespace metrics_tee {

std::string snappy_block(std::string_view data) {
  std::string out;
  snappy::Compress(data.data(), data.size(), &out);
  return out;
}

}  // namespace metrics_tee
