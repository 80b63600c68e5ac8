// Tees batches of marked lines on several threads and folds the events into
// a registry split by name, while other threads may take snapshots of it.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_SHARDED_FOLD_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_SHARDED_FOLD_H_

#include <metrics/metric.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fold/fold_batch.h"
#include "fold/shard_store.h"
#include "model/histogram.h"

namespace metrics_tee {

// The options of `options` that change what the fold holds, in one
// spelling, one a line: "histogram RULE" for each rule in order (RULE as
// histogram_rule_text() spells it), "max-series N", "expire SECONDS",
// "expire-counters". Empty for the defaults. Two folds whose texts are the
// same fold the same events alike.
std::string fold_options_text(const FoldOptions& options);

// Parsing a metric line costs far more than finding it, so on input made of
// metric lines the parse and the fold are what limit speed. This class
// collects the marked lines in batches (fold_batch.h), bounded in lines and
// in bytes, and cuts each batch into chunks of consecutive lines; every
// chunk is teed into a Capture of its own by whichever thread takes it. The
// registry (shard_store.h) is split into shards by a hash of the name, one
// for every four threads, and each shard is fed its names' events in input
// order by one thread at a time, the shards at once. A name's events thus
// meet in exactly the order that one Registry fed line by line would see,
// and the snapshot, the shards merged by name, ends bit-identical for any
// number of threads. One thread is the same path with one shard and no
// helper: the calling thread tees and folds each batch as it is flushed.
//
// This file's class is the worker pool: it hands batches out and runs
// their tasks (tee a chunk, begin a fold, find or fold a shard) on the
// helpers and on the calling thread, which meanwhile goes on finding lines
// for the next batch.
//
// Expiry runs on the fold's own clock: when a batch's fold begins, and at
// finish(), at most once a tenth of a second, never for a snapshot.
//
// Threads: add(), flush_due(), flush() and finish() belong to one thread, the
// loop's. export_metrics(), captured() and malformed() may be called from any
// thread at any time.
class ShardedFold {
 public:
  // Uses `jobs` threads in all, the calling one included; 1 means that no
  // thread is started, and each batch is teed and folded at its flush().
  // Helpers are started with the first flush().
  explicit ShardedFold(unsigned jobs, FoldOptions options = {});
  ~ShardedFold();

  ShardedFold(const ShardedFold&) = delete;
  ShardedFold& operator=(const ShardedFold&) = delete;

  // Adds `line`, which should carry the marker, to the batch being collected.
  // Throws std::bad_alloc on memory exhaustion (see below).
  void add(std::string_view line);

  // True when the batch being collected is full, in lines or in bytes: call
  // flush(). A batch may go on growing past that, but memory stays bounded
  // only if flush() follows soon.
  bool flush_due() const;

  // Hands the batch being collected to the helpers to tee, and the batch
  // before it to fold, once they are done with the work handed out before.
  // With one thread, folds the batch, teed already, there and then.
  void flush();

  // Tees and folds whatever is left: afterwards every line added has reached
  // the registry. Then drops the series that have expired, if any are due.
  // Cheap when little is left, so it may be called whenever input pauses.
  void finish();

  // Milliseconds until series may be due to expire (0: now), or -1 when
  // none can: the longest the loop's thread may wait before finish() should
  // look. Early rather than late. Safe from any thread.
  long long ms_until_expiry() const { return store_.ms_until_expiry(); }

  // A snapshot of the registry, ordered by name (bytes compared as unsigned
  // values): what one vorel::metrics::Registry fed the events of the first
  // lines added, in order, would export, for some number of lines (those
  // folded so far). Safe from any thread at any time, also after a failure;
  // holds folding off only while it copies the values: the names are copied
  // after, and while no name is added, the copy reads the entries in the
  // order the last export found. Exports from several threads take turns.
  // Throws std::bad_alloc on memory exhaustion.
  [[nodiscard]] std::vector<vorel::metrics::MetricEvent> export_metrics() const;

  // The same snapshot into `metrics`, and into `first_seen`, one for each
  // metric, where the input first showed it: the position, counting from 0,
  // among the lines added, of the first line that gave an event of its name.
  // Positions are the same for any number of threads, and a metric keeps its
  // position from one snapshot to the next. Both vectors are replaced.
  // Throws std::bad_alloc on memory exhaustion.
  void export_metrics(std::vector<vorel::metrics::MetricEvent>& metrics,
                      std::vector<std::uint64_t>& first_seen) const;

  // The same, and into `histograms` the state of each histogram among the
  // metrics (whose type is kHistogramType and value its count), in export
  // order.
  void export_metrics(std::vector<vorel::metrics::MetricEvent>& metrics,
                      std::vector<std::uint64_t>& first_seen,
                      SnapshotHistograms& histograms) const;

  // Drops the series that expire_seconds says have expired, and frees
  // them; returns how many. A no-op without expire_seconds, and at most
  // once a tick. The fold calls it on its own (see above); safe from any
  // thread at any time; holds folding off while it looks. Never throws.
  std::uint64_t expire_stale();

  // The options the fold was made with.
  const FoldOptions& options() const { return options_; }

  // Marked lines that gave an event, and those that gave none, among the
  // lines folded so far. Each is read atomically, the two not together.
  std::uint64_t captured() const {
    return store_.captured.load(std::memory_order_relaxed);
  }
  std::uint64_t malformed() const {
    return store_.malformed.load(std::memory_order_relaxed);
  }
  // Events dropped, among those captured, for a new series beyond
  // max_series; series expired so far.
  std::uint64_t dropped() const {
    return store_.dropped.load(std::memory_order_relaxed);
  }
  std::uint64_t expired() const {
    return store_.expired.load(std::memory_order_relaxed);
  }

  // How far the fold has come, for a state that is to continue later: the
  // lines added (the position the next one will have), and what captured(),
  // malformed(), dropped() and expired() count.
  struct Counts {
    std::uint64_t lines = 0;
    std::uint64_t captured = 0;
    std::uint64_t malformed = 0;
    std::uint64_t dropped = 0;
    std::uint64_t expired = 0;
  };

  // The loop's thread, after finish(): the counts of every line added.
  Counts counts() const;

  // The loop's thread, before the first add(): makes the registry hold
  // `metrics` and `histograms`, metric i first seen at `first_seen[i]` (a
  // position below `counts.lines`), as an earlier fold's export_metrics()
  // gave them, each written now, and takes up its counts; lines added then
  // continue from there. The names must differ. Returns false, having added
  // nothing, when they do not fit this fold's options: a histogram that no
  // rule makes, or with other bounds, or a metric of another kind that a
  // rule would make a histogram. Throws std::bad_alloc, after which the fold
  // is failed.
  bool restore(const std::vector<vorel::metrics::MetricEvent>& metrics,
               const std::vector<std::uint64_t>& first_seen,
               const SnapshotHistograms& histograms, const Counts& counts);

  // Memory exhaustion: add(), flush() and finish() throw std::bad_alloc when
  // a line cannot be kept, teed or folded. The registry then holds every line
  // before the first one that failed, as far as memory allowed, and no line
  // after it; no line is counted as malformed for want of memory. The run is
  // over: later add(), flush() and finish() calls throw again at once.

 private:
  struct Task;

  void add_line(std::string_view line);
  void hand_out(FoldBatch& batch);
  FoldBatch* take_idle_batch();
  FoldBatch* take_back_folded();
  bool folded(const FoldBatch& batch) const;
  Task take_task();
  void run_task(const Task& task, TeeScratch& scratch);
  void end_task(const Task& task);
  void start_helpers();
  void helper_loop();
  void fail(std::exception_ptr error);
  void throw_if_failed() const;

  unsigned jobs_;
  const FoldOptions options_;
  // flush_due() at this many lines or bytes of the batch being collected.
  const std::size_t batch_lines_;
  const std::size_t batch_bytes_;
  ShardStore store_;
  std::exception_ptr error_;  // set once a call has failed
  // Lines added before those being collected: the input position of the
  // first of them.
  std::uint64_t lines_before_ = 0;

  // Batches take turns: one is collected while the helpers, if any, tee
  // and fold those handed out before.
  std::vector<std::unique_ptr<FoldBatch>> batches_;
  FoldBatch* filling_ = nullptr;
  std::vector<FoldBatch*> idle_batches_;  // neither collecting nor handed out
  std::unique_ptr<TeeScratch> scratch_;   // the calling thread's

  bool helpers_started_ = false;
  std::vector<std::thread> helpers_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: the batches handed out, oldest first, and whether a
  // fold failed, after which no later batch is folded.
  std::deque<FoldBatch*> queue_;
  bool folds_stopped_ = false;
  bool stopping_ = false;
};

// The threads to parse on by default: the CPUs this process may run on, at
// most 8 (where adding threads stops paying), at least 1.
unsigned default_jobs();

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_SHARDED_FOLD_H_
