// Running one asynchronous operation as if it were a blocking call.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_AWAIT_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_AWAIT_H_

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <utility>

namespace metrics_tee {

// How often await() looks whether to give up.
inline constexpr std::chrono::milliseconds kAwaitSlice{100};

// Starts one operation with `start`, which is given the completion handler,
// and runs `io` until the operation completes; returns its error. Between
// slices of kAwaitSlice, `give_up()` is asked, and once it is true,
// `cancel()` is called, once, to end the operation early (its handler then
// runs with operation_aborted). `io` must run nothing else meanwhile.
template <class Start, class GiveUp, class Cancel>
boost::system::error_code await(boost::asio::io_context& io, Start&& start,
                                GiveUp&& give_up, Cancel&& cancel) {
  boost::system::error_code result;
  bool done = false;
  std::forward<Start>(start)(
      [&result, &done](boost::system::error_code error, auto&&...) {
        result = error;
        done = true;
      });
  bool cancelled = false;
  while (!done) {
    io.restart();
    io.run_for(kAwaitSlice);
    if (!done && !cancelled && give_up()) {
      cancel();
      cancelled = true;
    }
  }
  return result;
}

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_AWAIT_H_
