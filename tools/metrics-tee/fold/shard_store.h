// The shard store: the fold's registry, split into MetricTables by a hash of
// the name, and the gate that keeps folds and expiry apart from snapshots.
// It is the one place where entries are made (a histogram where a rule says
// so) and where the cap on series is kept, and it owns expiry, export and
// restore. It runs no thread of its own: the fold's threads call it.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_SHARD_STORE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_SHARD_STORE_H_

#include <metrics/metric.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fold/fold_batch.h"
#include "fold/metric_table.h"
#include "fold/writer_preferring_gate.h"
#include "model/histogram.h"

namespace metrics_tee {

// What changes how events fold, beyond the events themselves.
struct FoldOptions {
  // A name whose family (see histogram_family()) the pattern of one of
  // these matches is a histogram with the bounds of the first that does,
  // unless it carries a label that the histogram's own samples use (see
  // match_histogram()).
  std::vector<HistogramRule> histograms;
  // At most this many series; the events of a new series beyond them are
  // dropped. 0: no cap.
  std::size_t max_series = 0;
  // A gauge, untyped or histogram series not written for this many seconds
  // is dropped, counters too with expire_counters; the fold looks at most
  // once a tenth of a second, while it folds or when it is finished.
  // Nothing: series never expire.
  std::optional<double> expire_seconds;
  bool expire_counters = false;
  // Seconds from any fixed point, never going back: the clock that times
  // the writes of each series. Null: std::chrono::steady_clock.
  std::function<double()> clock;
};

// The fold of a batch is begin_fold(), then find_entries() for every shard,
// end_find(), fold_entries() for every shard and end_fold(): the gate is
// held for writing from the first to the last, and the calls for different
// shards may run on different threads at once. Every entry the batch needs
// is made before any event is folded, so that a name that cannot be added
// stops every shard at the same line. export_into() and expire_stale() are
// safe from any thread at any time.
class ShardStore {
 public:
  // `shards` tables, at least one, folded as `options` say; `options`
  // must outlive the store.
  ShardStore(std::size_t shards, const FoldOptions& options);
  ~ShardStore();

  ShardStore(const ShardStore&) = delete;
  ShardStore& operator=(const ShardStore&) = delete;

  std::size_t shards() const { return tables_.size(); }

  // Enters the gate for the fold of `batch`, teed: sets its tick and its
  // limit, and expires stale series first when they are due and no export
  // is reading names.
  void begin_fold(FoldBatch& batch);
  // Finds, or makes where the cap leaves room, the entry of each of the
  // batch's events in `shard`.
  void find_entries(FoldBatch& batch, std::size_t shard);
  // Once every shard has found its entries: keeps the cap, and moves the
  // limit back to the first entry that could not be made.
  void end_find(FoldBatch& batch);
  // Folds the events of `shard` before the limit into their entries.
  void fold_entries(FoldBatch& batch, std::size_t shard);
  // Once every shard is folded: counts the lines the fold took and leaves
  // the gate.
  void end_fold(FoldBatch& batch);

  // The snapshot ShardedFold::export_metrics() describes.
  void export_into(std::vector<vorel::metrics::MetricEvent>& metrics,
                   std::vector<std::uint64_t>* first_seen,
                   SnapshotHistograms* histograms) const;

  // ShardedFold::restore() without the counts; false, having added
  // nothing, when the metrics do not fit the options. Throws
  // std::bad_alloc, maybe having added some.
  bool restore(const std::vector<vorel::metrics::MetricEvent>& metrics,
               const std::vector<std::uint64_t>& first_seen,
               const SnapshotHistograms& histograms);

  // Drops the series that have expired, at most once a tick; returns how
  // many. Takes the gate. Never throws.
  std::uint64_t expire_stale();

  // Whether series may be due to expire now: expire_stale() may drop some.
  bool expiry_due() const;

  // Milliseconds until a series may next be due to expire (0: now), or -1
  // when none can: without expire_seconds, or with no series. Early rather
  // than late. Safe from any thread.
  long long ms_until_expiry() const;

  // Counts of every fold so far; restore's counts may set them.
  std::atomic<std::uint64_t> captured{0};
  std::atomic<std::uint64_t> malformed{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> expired{0};

 private:
  struct NewEntry;
  struct ShardFailure;
  struct ExportOrder;

  double seconds() const;
  std::uint32_t tick() const;
  std::size_t series() const;
  MetricTable::Entry& make_entry(std::size_t shard, std::uint64_t hash,
                                 std::string_view name, std::uint64_t position);
  void cap_new_entries(FoldBatch& batch);
  std::uint64_t erase_stale(std::uint32_t now);
  void note_written(std::uint32_t tick);
  void copy_entries(std::vector<vorel::metrics::MetricEvent>& out,
                    std::vector<std::uint64_t>* first_seen,
                    SnapshotHistograms* histograms,
                    std::vector<std::size_t>& unfolded) const;
  void merge_shards(ExportOrder& order) const;

  const FoldOptions& options_;
  const std::chrono::steady_clock::time_point started_;
  std::vector<MetricTable> tables_;     // written only inside the gate
  std::vector<ShardFailure> failures_;  // of the fold under way, by shard
  // With a cap: the entries each shard made for the fold under way.
  std::vector<std::vector<NewEntry>> new_entries_;
  std::vector<std::size_t> kept_;  // by shard, while the cap is applied
  std::unique_ptr<WriterPreferringGate> gate_;
  // One export at a time, and no expiry while an export reads names:
  // guards export_order_.
  mutable std::mutex export_mutex_;
  std::unique_ptr<ExportOrder> export_order_;
  std::atomic<std::uint32_t> expiry_tick_{0};  // of the last look
  // No series expires before this tick; never later than the truth.
  std::atomic<std::uint32_t> next_expiry_{UINT32_MAX};
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_SHARD_STORE_H_
