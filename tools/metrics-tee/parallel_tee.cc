#include "parallel_tee.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <utility>

namespace metrics_tee {

namespace {

// Lines per chunk: enough to make taking a chunk cheap next to teeing it,
// few enough that the threads finish a batch at about the same time.
constexpr std::size_t kChunkLines = 256;

// A line buffer grown past this is given back after its batch, so that a
// few huge lines do not keep their memory for the rest of the input.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

// One past the last line of chunk `index` in a batch of `lines` lines.
std::size_t chunk_end(std::size_t lines, std::size_t index) {
  return std::min(lines, (index + 1) * kChunkLines);
}

}  // namespace

ParallelTee::ParallelTee(unsigned jobs) : jobs_(std::max(jobs, 1u)) {}

ParallelTee::~ParallelTee() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void ParallelTee::add(const std::string& line) {
  Batch& batch = *filling_;
  if (batch.count == batch.lines.size()) batch.lines.emplace_back();
  batch.lines[batch.count++].assign(line);
}

void ParallelTee::flush() {
  if (filling_->count == 0) return;
  if (jobs_ > 1 && helpers_.empty()) start_helpers();
  if (helpers_.empty()) {
    finish();
    return;
  }
  Batch* const before = unfolded_;
  if (before != nullptr) help_until_done(*before);
  hand_out(*filling_);
  unfolded_ = filling_;
  filling_ = filling_ == &batches_[0] ? &batches_[1] : &batches_[0];
  // The helpers tee the new batch meanwhile.
  if (before != nullptr) fold(*before);
}

void ParallelTee::finish() {
  if (unfolded_ != nullptr) {
    help_until_done(*unfolded_);
    fold(*std::exchange(unfolded_, nullptr));
  }
  if (filling_->count != 0) {
    hand_out(*filling_);
    help_until_done(*filling_);
    fold(*filling_);
  }
}

void ParallelTee::hand_out(Batch& batch) {
  batch.chunk_count = (batch.count + kChunkLines - 1) / kChunkLines;
  while (batch.chunks.size() < batch.chunk_count) {
    batch.chunks.push_back(std::make_unique<Chunk>());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.next_chunk = 0;
    batch.chunks_done = 0;
    handed_out_ = &batch;
  }
  work_ready_.notify_all();
}

// Takes chunks of `batch` until none is left, then waits for the helpers to
// finish theirs.
void ParallelTee::help_until_done(Batch& batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (batch.next_chunk < batch.chunk_count) {
    const std::size_t index = batch.next_chunk++;
    lock.unlock();
    tee_chunk(batch, index);
    lock.lock();
    ++batch.chunks_done;
  }
  work_done_.wait(lock, [&] { return batch.chunks_done == batch.chunk_count; });
  if (handed_out_ == &batch) handed_out_ = nullptr;
}

void ParallelTee::tee_chunk(Batch& batch, std::size_t index) {
  Chunk& chunk = *batch.chunks[index];
  const std::size_t last = chunk_end(batch.count, index);
  try {
    for (std::size_t i = index * kChunkLines; i < last; ++i) {
      const std::size_t queued = chunk.capture.size();
      chunk.capture.tee(batch.lines[i]);
      if (chunk.capture.size() > queued) ++chunk.captured;
    }
  } catch (...) {
    chunk.error = std::current_exception();
  }
}

std::vector<vorel::metrics::MetricEvent> ParallelTee::export_metrics() const {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  return registry_.export_metrics();
}

void ParallelTee::fold(Batch& batch) {
  for (std::size_t index = 0; index < batch.chunk_count; ++index) {
    Chunk& chunk = *batch.chunks[index];
    if (chunk.error) std::rethrow_exception(std::exchange(chunk.error, {}));
    const std::size_t lines =
        chunk_end(batch.count, index) - index * kChunkLines;
    captured_ += chunk.captured;
    malformed_ += lines - chunk.captured;
    chunk.captured = 0;
    const std::deque<vorel::metrics::MetricEvent> events =
        chunk.capture.drain();
    std::lock_guard<std::mutex> lock(registry_mutex_);
    for (const vorel::metrics::MetricEvent& event : events) {
      registry_.write(event);
    }
  }
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (batch.lines[i].capacity() > kKeptLineCapacity) {
      std::string().swap(batch.lines[i]);
    }
  }
  batch.count = 0;
  batch.chunk_count = 0;
}

void ParallelTee::start_helpers() {
  // Termination signals are for the main thread, whose blocking calls they
  // are meant to interrupt: the helpers start with them blocked.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  try {
    helpers_.reserve(jobs_ - 1);
    for (unsigned i = 1; i < jobs_; ++i) {
      helpers_.emplace_back(&ParallelTee::helper_loop, this);
    }
  } catch (...) {
    // Fewer threads than asked for: the work is shared among those there
    // are, and with none the calling thread does it all from now on, rather
    // than try again at every batch.
    if (helpers_.empty()) jobs_ = 1;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void ParallelTee::helper_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] {
      return stopping_ || (handed_out_ != nullptr &&
                           handed_out_->next_chunk < handed_out_->chunk_count);
    });
    if (stopping_) return;
    Batch& batch = *handed_out_;
    const std::size_t index = batch.next_chunk++;
    lock.unlock();
    tee_chunk(batch, index);
    lock.lock();
    if (++batch.chunks_done == batch.chunk_count) work_done_.notify_all();
  }
}

unsigned default_jobs() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 1;
  return static_cast<unsigned>(std::clamp(CPU_COUNT(&cpus), 1, 4));
}

}  // namespace metrics_tee
