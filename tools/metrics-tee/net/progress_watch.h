// The watchdog of a response being sent: it ends a connection whose client
// takes nothing for a while, and never one that reads, however slowly.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_PROGRESS_WATCH_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_PROGRESS_WATCH_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace metrics_tee {

class Connection;

// Progress is bytes the kernel took from the server, bytes the client took
// from the kernel, or bytes the client acknowledged. A write's completion
// alone would not do: a kernel that holds megabytes for a slow client
// reports room only once much of it has drained, which may take longer
// than the deadline while the client reads steadily; and over TLS a write
// takes a whole piece and completes once, while the kernel's queue may
// stay full as a slow client takes bytes. Runs on its connection's strand.
class ProgressWatch {
 public:
  // A response is cut when the client takes no byte of it for this long.
  static constexpr std::chrono::seconds kTimeout{10};

  explicit ProgressWatch(const boost::asio::any_io_executor& executor);

  // A write to TCP socket `fd` starts: watched, unless it is already, for
  // `owner`, which is closed when no progress is seen in kTimeout.
  void watch(std::shared_ptr<Connection> owner, int fd);

  // The write under way took `n` bytes, and is done.
  void wrote(std::size_t n);

  // Stops watching, and lets the owner go.
  void cancel() { timer_.cancel(); }

 private:
  // Bytes sent on `fd` but not yet taken by the client, or -1 if unknown.
  static int queued_bytes(int fd);

  boost::asio::steady_timer timer_;
  bool writing_ = false;
  bool watching_ = false;
  std::uint64_t written_ = 0;  // bytes the kernel took, in all
  std::uint64_t watched_written_ = 0;
  int watched_queued_ = -1;
  std::uint64_t watched_acknowledged_ = 0;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_PROGRESS_WATCH_H_
