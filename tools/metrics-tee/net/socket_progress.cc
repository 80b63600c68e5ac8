// Apart from the rest of the server: <linux/tcp.h>, whose tcp_info has the
// count, cannot be included beside <netinet/tcp.h>, which Asio includes.
#include "net/socket_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace metrics_tee {

std::uint64_t bytes_acknowledged(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size <
          offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return 0;
  }
  return info.tcpi_bytes_acked;
}

}  // namespace metrics_tee
