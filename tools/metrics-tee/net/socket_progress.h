// How far a TCP peer has come in taking what was sent to it.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_SOCKET_PROGRESS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_SOCKET_PROGRESS_H_

#include <cstdint>

namespace metrics_tee {

// The bytes sent on TCP socket `fd` that the peer has acknowledged, from
// the kernel's count; 0 when the kernel does not say.
std::uint64_t bytes_acknowledged(int fd);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_SOCKET_PROGRESS_H_
