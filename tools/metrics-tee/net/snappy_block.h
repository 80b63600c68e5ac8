// Snappy's block format, as remote write sends its bodies (never the
// framed, streaming format, which receivers do not read).

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_SNAPPY_BLOCK_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_SNAPPY_BLOCK_H_

#include <string>
#include <string_view>

namespace metrics_tee {

// `data` compressed as one Snappy block. Throws std::bad_alloc.
std::string snappy_block(std::string_view data);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_SNAPPY_BLOCK_H_
