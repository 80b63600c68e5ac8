// Keeps the fold and the expiry of series (the writers, one at a time) and
// snapshots (any number of readers) apart, giving writers precedence.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_WRITER_PREFERRING_GATE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_WRITER_PREFERRING_GATE_H_

#include <condition_variable>
#include <mutex>

namespace metrics_tee {

// A writer waits only for the readers already inside, and from the moment
// it waits no new reader gets in, so that scrapes in a tight loop, however
// many, cannot hold the input back for longer than one snapshot takes. This
// is not a std::shared_mutex: the standard leaves its preference open, and
// glibc's (that of a default pthread rwlock) lets readers in while a writer
// waits, so overlapping readers could starve the fold for good.
//
// Thread-safe; not copyable.
class WriterPreferringGate {
 public:
  WriterPreferringGate() = default;
  WriterPreferringGate(const WriterPreferringGate&) = delete;
  WriterPreferringGate& operator=(const WriterPreferringGate&) = delete;

  // Waits until the readers inside and any other writer have left, keeping
  // new readers out meanwhile, and enters as the writer. One writer at a
  // time.
  void begin_write() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++writers_waiting_;
    changed_.wait(lock, [this] { return readers_ == 0 && !writing_; });
    --writers_waiting_;
    writing_ = true;
  }

  void end_write() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      writing_ = false;
    }
    changed_.notify_all();
  }

  // Waits while the writer is inside or waiting, and enters as a reader.
  void begin_read() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
  }

  void end_read() {
    bool last;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      last = --readers_ == 0;
    }
    if (last) changed_.notify_all();
  }

  // True while a writer waits to enter; for tests.
  bool writer_waiting() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return writers_waiting_ > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writing_ = false;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_WRITER_PREFERRING_GATE_H_
