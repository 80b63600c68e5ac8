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
#include <vector>

#include "http_server.h"
#include "parallel_tee.h"
#include "snapshot_format.h"
#include "text_pieces.h"

namespace metrics_tee {

// The input loop owns the fold and tells this object how far it has come;
// any thread may then ask for the snapshot as text. A snapshot is exported
// under the fold's short lock and rendered outside it, piece by piece, into
// whatever takes the text. An export is kept while the fold stands still,
// so concurrent requests for an unchanged state share one copy of it. In a
// live run one renderer per format serves every output, so a Prometheus name
// once written keeps its series name everywhere, the final snapshot included.
class LiveRun {
 public:
  // `tee` outlives this object. With `self_metrics`, Prometheus text also
  // carries the run's own line counts. With `keep_names` (a live run, which
  // writes many snapshots), the Prometheus names given are remembered for
  // the run; otherwise each snapshot is named on its own, which keeps no
  // memory for the names between snapshots.
  LiveRun(const ParallelTee& tee, bool self_metrics, bool keep_names);

  // Input loop: `lines` lines have been read so far.
  void note_lines_read(std::uint64_t lines);

  // Input loop: the input has ended; nothing more will be folded.
  void note_input_ended();

  // Any thread: the current snapshot as `format`, written into `out`.
  // Returns false if `out` stopped it. Throws std::bad_alloc.
  bool render(Format format, const PieceSink& out);

  // The same, as Contents to hand to a writer.
  Contents contents(Format format);

  // Any thread: the page for `format`, written as it is rendered.
  Page page(Format format);

  // Any thread: the run's counts as a JSON object.
  Page status_page() const;

 private:
  using Snapshot = std::vector<vorel::metrics::MetricEvent>;

  std::uint64_t version() const;
  std::shared_ptr<const Snapshot> snapshot();

  const ParallelTee& tee_;
  const bool self_metrics_;
  const bool keep_names_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<std::uint64_t> lines_read_{0};
  std::atomic<std::int64_t> last_line_ns_{-1};  // since started_
  std::atomic<bool> input_ended_{false};
  SnapshotRenderer renderers_[3];  // by Format

  std::mutex snapshot_mutex_;  // held while exporting: others wait, share it
  std::uint64_t snapshot_version_ = 0;
  std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_LIVE_RUN_H_
