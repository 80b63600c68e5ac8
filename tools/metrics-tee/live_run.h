// What a run shares between its input loop, which folds the metric lines,
// and the threads that serve, write and push snapshots of the result.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_LIVE_RUN_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_LIVE_RUN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "http_server.h"
#include "parallel_tee.h"
#include "snapshot_format.h"

namespace metrics_tee {

// The input loop owns the fold and tells this object how far it has come;
// any thread may then ask for a snapshot. A snapshot is exported under the
// fold's short lock and rendered outside it, and a rendering is kept until
// the fold moves on, so concurrent requests for an unchanged state share
// one copy of the text.
class LiveRun {
 public:
  // `tee` outlives this object. With `self_metrics`, Prometheus text also
  // carries the run's own line counts.
  LiveRun(const ParallelTee& tee, bool self_metrics);

  // Input loop: `lines` lines have been read so far.
  void note_lines_read(std::uint64_t lines);

  // Input loop: the input has ended; nothing more will be folded.
  void note_input_ended();

  // Any thread: the current snapshot as `format`.
  std::shared_ptr<const std::string> text(Format format);

  // Any thread: the page for `format` (content type and text).
  Page page(Format format);

  // Any thread: the run's counts as a JSON object.
  Page status_page() const;

 private:
  struct Rendering {
    std::mutex mutex;  // held while rendering: others wait and share it
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> text;
  };

  std::uint64_t version() const;

  const ParallelTee& tee_;
  const bool self_metrics_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<std::uint64_t> lines_read_{0};
  std::atomic<std::int64_t> last_line_ns_{-1};  // since started_
  std::atomic<bool> input_ended_{false};
  Rendering renderings_[3];  // by Format
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_LIVE_RUN_H_
