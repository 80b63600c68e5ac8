/*
 * Closes a connection when a full timeout passes during a write without a sign of progress.
 * Starting a write records three counters and arms a timer; when it fires, they are compared with
 * their present values, and the watch either closes the owner or starts over from new values.
 */
#include "net/progress_watch.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/system/error_code.hpp>
#include <utility>

#include "net/session_registry.h"
#include "net/socket_progress.h"

namespace metrics_tee {

ProgressWatch::ProgressWatch(const boost::asio::any_io_executor& executor)
    : timer_(executor) {}

void ProgressWatch::watch(std::shared_ptr<Connection> owner, int fd) {
  writing_ = true;
  // Many short writes share one timer, which keeps the values recorded when it was armed.
  if (watching_) return;
  watching_ = true;
  watched_written_ = written_;
  watched_queued_ = queued_bytes(fd);
  watched_acknowledged_ = bytes_acknowledged(fd);
  timer_.expires_after(kTimeout);
  timer_.async_wait([this, owner = std::move(owner),
                     fd](boost::system::error_code error) mutable {
    // The owner keeps `this` alive while the wait is under way.
    watching_ = false;
    if (error || !writing_) return;
    const int queued = queued_bytes(fd);
    if (written_ == watched_written_ &&
        !(queued >= 0 && queued < watched_queued_) &&
        bytes_acknowledged(fd) <= watched_acknowledged_) {
      owner->close_soon();  // the client took nothing
      return;
    }
    watch(std::move(owner), fd);
  });
}

void ProgressWatch::wrote(std::size_t n) {
  writing_ = false;
  written_ += n;
}

int ProgressWatch::queued_bytes(int fd) {
  int queued = -1;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

}  // namespace metrics_tee
