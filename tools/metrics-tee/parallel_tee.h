// Tees batches of marked lines on several threads, one Capture per chunk of
// lines, and folds the events into one Registry in input order.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PARALLEL_TEE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PARALLEL_TEE_H_

#include <metrics/capture.h>
#include <metrics/registry.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace metrics_tee {

// Parsing a metric line costs far more than finding it, so on input made of
// metric lines the parse is what limits speed. This class collects the
// marked lines in batches and cuts each batch into chunks of consecutive
// lines; every chunk is teed into a Capture of its own, by whichever thread
// takes it, and the captures are then drained one after another, first chunk
// first. The registry therefore sees the events in exactly the order that
// one Capture fed line by line would give, and ends bit-identical.
//
// While the helper threads tee one batch, the calling thread goes on finding
// lines for the next and folds the batch before into the registry.
class ParallelTee {
 public:
  // Lines of a batch; flush() is due when pending() reaches it.
  static constexpr std::size_t kBatchLines = 16384;

  // Uses `jobs` threads in all, the calling one included; 1 means that no
  // thread is started. Helpers are started with the first full batch.
  explicit ParallelTee(unsigned jobs);
  ~ParallelTee();

  ParallelTee(const ParallelTee&) = delete;
  ParallelTee& operator=(const ParallelTee&) = delete;

  // Adds a copy of `line` to the batch being collected.
  void add(const std::string& line);

  // True when the batch being collected is full.
  bool flush_due() const { return filling_->count >= kBatchLines; }

  // Hands the batch being collected to the helpers and folds the batch
  // before it, if any, into `registry`. With no helpers it tees and folds
  // the batch itself.
  void flush();

  // Tees whatever is left and folds it into `registry`: afterwards every
  // line added has reached it. Rethrows here whatever a tee threw.
  void finish();

  // The registry as the lines folded so far left it. Safe to call from any
  // thread while another adds and folds.
  std::vector<vorel::metrics::MetricEvent> export_metrics() const;

  // Marked lines that gave an event, and those that gave none, among the
  // lines folded so far.
  std::uint64_t captured() const { return captured_.load(); }
  std::uint64_t malformed() const { return malformed_.load(); }

 private:
  struct Chunk {
    vorel::metrics::Capture capture{/*enabled=*/true};
    std::uint64_t captured = 0;
    std::exception_ptr error;
  };

  struct Batch {
    std::vector<std::string> lines;  // kept between batches, for buffers
    std::size_t count = 0;
    std::vector<std::unique_ptr<Chunk>> chunks;
    std::size_t chunk_count = 0;
    std::size_t next_chunk = 0;   // guarded by mutex_ once handed out
    std::size_t chunks_done = 0;  // guarded by mutex_ once handed out
  };

  void hand_out(Batch& batch);
  void help_until_done(Batch& batch);
  void fold(Batch& batch);
  void tee_chunk(Batch& batch, std::size_t index);
  void start_helpers();
  void helper_loop();

  unsigned jobs_;
  Batch batches_[2];
  Batch* filling_ = &batches_[0];
  Batch* unfolded_ = nullptr;  // handed out, not yet folded
  std::atomic<std::uint64_t> captured_{0};
  std::atomic<std::uint64_t> malformed_{0};
  vorel::metrics::Registry registry_;
  mutable std::mutex registry_mutex_;

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  Batch* handed_out_ = nullptr;  // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
};

// The threads to parse on by default: the CPUs this process may run on, at
// most 4, at least 1.
unsigned default_jobs();

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PARALLEL_TEE_H_
