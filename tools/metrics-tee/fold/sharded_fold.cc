// The worker pool of the fold: batches handed out in turn, the tasks their
// tee and their fold are cut into, and the helper threads that take them
// beside the calling thread. What a task does lives with the batches
// (fold_batch.h) and the shard store (shard_store.h).

#include "fold/sharded_fold.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/threads.h"

namespace metrics_tee {

namespace {

using vorel::metrics::MetricEvent;

// Lines and bytes of a batch: flush_due() when either is reached. The bytes
// bound memory when lines are long.
constexpr std::size_t kBatchLines = 8192;
constexpr std::size_t kBatchBytes = 512 * 1024;

// With one thread, each batch is teed and folded as soon as it is full, in
// smaller batches whose lines are still in the cache when they are teed.
constexpr std::size_t kSerialBatchLines = 1024;

// Batches in all with helpers: one collects while the others are teed and
// folded.
constexpr std::size_t kBatches = 3;

// Folding an event costs a fraction of teeing its line, and the thread that
// folds a shard reads what others teed: one shard, folded by one thread at a
// time, for every few threads.
constexpr unsigned kJobsPerShard = 4;

}  // namespace

std::string fold_options_text(const FoldOptions& options) {
  std::string text;
  for (const HistogramRule& rule : options.histograms) {
    text += "histogram " + histogram_rule_text(rule) + "\n";
  }
  if (options.max_series != 0) {
    text += "max-series " + std::to_string(options.max_series) + "\n";
  }
  if (options.expire_seconds) {
    char seconds[64];
    const std::to_chars_result end = std::to_chars(
        seconds, seconds + sizeof seconds, *options.expire_seconds);
    text += "expire " + std::string(seconds, end.ptr) + "\n";
    if (options.expire_counters) text += "expire-counters\n";
  }
  return text;
}

struct ShardedFold::Task {
  // A fold is begin_fold, then find on each shard, then fold on each.
  enum class Kind { none, parse, begin_fold, find, fold };
  Kind kind = Kind::none;
  FoldBatch* batch = nullptr;
  std::size_t index = 0;  // of the chunk or the shard
};

ShardedFold::ShardedFold(unsigned jobs, FoldOptions options)
    : jobs_(std::max(jobs, 1u)),
      options_(std::move(options)),
      batch_lines_(jobs_ == 1 ? kSerialBatchLines : kBatchLines),
      batch_bytes_(kBatchBytes),
      store_((jobs_ + kJobsPerShard - 1) / kJobsPerShard, options_),
      scratch_(std::make_unique<TeeScratch>()) {
  // Without helpers a batch handed out is folded at once: one is enough.
  const std::size_t batches = jobs_ == 1 ? 1 : kBatches;
  for (std::size_t i = 0; i < batches; ++i) {
    batches_.push_back(std::make_unique<FoldBatch>());
    idle_batches_.push_back(batches_.back().get());
  }
  filling_ = take_idle_batch();
}

ShardedFold::~ShardedFold() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void ShardedFold::add(std::string_view line) {
  throw_if_failed();
  try {
    if (jobs_ == 1) {
      filling_->add_teed(line, *scratch_);
    } else {
      filling_->add(line, store_.shards());
    }
  } catch (...) {
    // Whatever came before this line is still folded.
    const std::exception_ptr error = std::current_exception();
    try {
      finish();
    } catch (...) {
    }
    fail(error);
    throw;
  }
}

bool ShardedFold::flush_due() const {
  return filling_->lines() >= batch_lines_ ||
         filling_->line_bytes() >= batch_bytes_;
}

void ShardedFold::flush() {
  throw_if_failed();
  try {
    if (filling_->lines() == 0) return;
    if (!helpers_started_) start_helpers();
    hand_out(*filling_);
    filling_ = take_idle_batch();
  } catch (...) {
    fail(std::current_exception());
    throw;
  }
}

void ShardedFold::finish() {
  throw_if_failed();
  try {
    const bool handed_out = filling_->lines() != 0;
    if (handed_out) hand_out(*filling_);
    // Every batch handed out comes back folded.
    while (take_back_folded() != nullptr) {
    }
    if (handed_out) filling_ = take_idle_batch();
  } catch (...) {
    fail(std::current_exception());
    throw;
  }
  if (store_.expiry_due()) store_.expire_stale();
}

ShardedFold::Counts ShardedFold::counts() const {
  return {lines_before_ + filling_->lines(), captured(), malformed(), dropped(),
          expired()};
}

bool ShardedFold::restore(const std::vector<MetricEvent>& metrics,
                          const std::vector<std::uint64_t>& first_seen,
                          const SnapshotHistograms& histograms,
                          const Counts& counts) {
  throw_if_failed();
  try {
    if (!store_.restore(metrics, first_seen, histograms)) return false;
  } catch (...) {
    fail(std::current_exception());
    throw;
  }
  lines_before_ = counts.lines;
  store_.captured.store(counts.captured, std::memory_order_relaxed);
  store_.malformed.store(counts.malformed, std::memory_order_relaxed);
  store_.dropped.store(counts.dropped, std::memory_order_relaxed);
  store_.expired.store(counts.expired, std::memory_order_relaxed);
  return true;
}

std::vector<MetricEvent> ShardedFold::export_metrics() const {
  std::vector<MetricEvent> out;
  store_.export_into(out, nullptr, nullptr);
  return out;
}

void ShardedFold::export_metrics(std::vector<MetricEvent>& metrics,
                                 std::vector<std::uint64_t>& first_seen) const {
  store_.export_into(metrics, &first_seen, nullptr);
}

void ShardedFold::export_metrics(std::vector<MetricEvent>& metrics,
                                 std::vector<std::uint64_t>& first_seen,
                                 SnapshotHistograms& histograms) const {
  store_.export_into(metrics, &first_seen, &histograms);
}

std::uint64_t ShardedFold::expire_stale() { return store_.expire_stale(); }

// Queues `batch`, which has lines, to be teed and then folded.
void ShardedFold::hand_out(FoldBatch& batch) {
  batch.cut_chunks();
  batch.first_position = lines_before_;
  lines_before_ += batch.lines();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.parse_next = batch.parse_done = batch.teed() ? batch.chunk_count : 0;
    batch.fold_step = FoldStep::none;
    batch.fold_next = batch.fold_done = 0;
    queue_.push_back(&batch);
  }
  changed_.notify_all();
}

// A batch for filling: one never handed out, or else the oldest handed out,
// once folded.
FoldBatch* ShardedFold::take_idle_batch() {
  if (idle_batches_.empty()) take_back_folded();
  FoldBatch* const batch = idle_batches_.back();
  idle_batches_.pop_back();
  return batch;
}

// Waits, taking tasks meanwhile, until the oldest batch handed out is
// folded, and makes it idle; throws what stopped its fold. Returns it, or
// nullptr when none was handed out.
FoldBatch* ShardedFold::take_back_folded() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (queue_.empty()) return nullptr;
  while (!folded(*queue_.front())) {
    const Task task = take_task();
    if (task.kind == Task::Kind::none) {
      changed_.wait(lock);
      continue;
    }
    lock.unlock();
    run_task(task, *scratch_);
    lock.lock();
    end_task(task);
  }
  FoldBatch* const batch = queue_.front();
  queue_.pop_front();
  lock.unlock();
  idle_batches_.push_back(batch);
  // Lines teed as they came: their events go back while still in the cache.
  if (batch->teed()) scratch_->capture.reset();
  if (const std::exception_ptr error = batch->clear()) {
    std::rethrow_exception(error);
  }
  return batch;
}

// Whether `batch`, handed out, is done with: folded, or teed when no fold
// may come any more; mutex_ is held.
bool ShardedFold::folded(const FoldBatch& batch) const {
  return batch.fold_step == FoldStep::done ||
         (folds_stopped_ && batch.fold_step == FoldStep::none &&
          batch.parse_done == batch.chunk_count);
}

// The fold of the oldest batch not yet folded, as soon as it is teed, so
// that the gate is held briefly; otherwise the tee of the oldest batch with
// chunks left. mutex_ is held.
ShardedFold::Task ShardedFold::take_task() {
  const auto unfolded =
      std::find_if(queue_.begin(), queue_.end(), [](const FoldBatch* batch) {
        return batch->fold_step != FoldStep::done;
      });
  if (unfolded != queue_.end() && !folds_stopped_) {
    FoldBatch& batch = **unfolded;
    if (batch.fold_step == FoldStep::none &&
        batch.parse_done == batch.chunk_count) {
      batch.fold_step = FoldStep::beginning;
      return {Task::Kind::begin_fold, &batch, 0};
    }
    if ((batch.fold_step == FoldStep::find ||
         batch.fold_step == FoldStep::fold) &&
        batch.fold_next < store_.shards()) {
      return {batch.fold_step == FoldStep::find ? Task::Kind::find
                                                : Task::Kind::fold,
              &batch, batch.fold_next++};
    }
  }
  for (FoldBatch* batch : queue_) {
    if (batch->parse_next < batch->chunk_count) {
      return {Task::Kind::parse, batch, batch->parse_next++};
    }
  }
  return {};
}

void ShardedFold::run_task(const Task& task, TeeScratch& scratch) {
  FoldBatch& batch = *task.batch;
  switch (task.kind) {
    case Task::Kind::parse:
      tee_chunk(batch, task.index, store_.shards(), scratch);
      break;
    case Task::Kind::begin_fold:
      store_.begin_fold(batch);
      break;
    case Task::Kind::find:
      store_.find_entries(batch, task.index);
      break;
    case Task::Kind::fold:
      store_.fold_entries(batch, task.index);
      break;
    case Task::Kind::none:
      break;
  }
}

// Records a task as done; mutex_ is held. The next step of a fold of one
// shard wakes no one: take_task() gives the fold of the oldest batch not
// folded first, so the thread that took this step takes the next (the
// calling thread too: that batch is then the oldest it waits for).
void ShardedFold::end_task(const Task& task) {
  FoldBatch& batch = *task.batch;
  bool changed = false;
  switch (task.kind) {
    case Task::Kind::parse:
      changed = ++batch.parse_done == batch.chunk_count;
      break;
    case Task::Kind::begin_fold:
      batch.fold_step = FoldStep::find;
      changed = store_.shards() > 1;
      break;
    case Task::Kind::find:
      if (++batch.fold_done == store_.shards()) {
        // Every entry the batch needs was made before any event is folded,
        // so that a name that could not be added stops all shards at the
        // same line.
        store_.end_find(batch);
        batch.fold_step = FoldStep::fold;
        batch.fold_next = batch.fold_done = 0;
        changed = store_.shards() > 1;
      }
      break;
    case Task::Kind::fold:
      if (++batch.fold_done == store_.shards()) {
        store_.end_fold(batch);
        batch.fold_step = FoldStep::done;
        changed = true;
      }
      break;
    case Task::Kind::none:
      break;
  }
  // Lines after the first that could not be folded never are.
  if (batch.fold_step == FoldStep::done && batch.error) folds_stopped_ = true;
  if (changed) changed_.notify_all();
}

void ShardedFold::start_helpers() {
  helpers_started_ = true;
  try {
    helpers_.reserve(jobs_ - 1);
    for (unsigned i = 1; i < jobs_; ++i) {
      helpers_.push_back(start_thread(&ShardedFold::helper_loop, this));
    }
  } catch (...) {
    // Fewer threads than asked for: the work is shared among those there
    // are, and with none the calling thread does it all.
  }
}

void ShardedFold::helper_loop() {
  TeeScratch scratch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Task task;
    while (!stopping_ && (task = take_task()).kind == Task::Kind::none) {
      changed_.wait(lock);
    }
    if (stopping_) return;
    lock.unlock();
    run_task(task, scratch);
    lock.lock();
    end_task(task);
  }
}

void ShardedFold::fail(std::exception_ptr error) {
  if (!error_) error_ = std::move(error);
}

void ShardedFold::throw_if_failed() const {
  if (error_) std::rethrow_exception(error_);
}

unsigned default_jobs() {
  // On input made only of metric lines the calling thread's share, finding
  // and copying each line, is what limits a run at about 8 threads; past
  // that the helpers mostly wait for it and for each other, and runs get
  // slower (on 15 CPUs -j 12 took 1.8 times as long as -j 8). See
  // bench/jobs_scaling.py and docs/performance.md.
  constexpr int kMostUseful = 8;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 1;
  return static_cast<unsigned>(std::clamp(CPU_COUNT(&cpus), 1, kMostUseful));
}

}  // namespace metrics_tee
