// What a run shares between its input loop, which folds the metric lines,
// and the threads that serve, write and push snapshots of the result.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_LIVE_RUN_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_LIVE_RUN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text_pieces.h"
#include "exposition/exposition.h"
#include "exposition/formats.h"
#include "fold/sharded_fold.h"

namespace metrics_tee {

// The input loop owns the fold and tells this object how far it has come;
// any thread may then ask for the exposition of the current state. It is
// built once per state version, under the fold's short lock for the export
// and outside it for the rest, and shared by every output and every
// concurrent reader while the fold stands still: concurrent scrapes of an
// unchanged state name the series once and then write side by side. Each
// exposition carries where the input first showed each metric, so a series
// keeps its name in every snapshot of the run, the final one included, and
// has the name a run that writes only the final snapshot gives it.
class LiveRun {
 public:
  // `fold` outlives this object. With `self_metrics`, the exposition also
  // carries the run's own counts (those of the fold, those the host adds)
  // and, last, the build-info gauge.
  // With the fold's --expire, series past their age are dropped whenever
  // an exposition is asked for, before the state is looked at.
  LiveRun(ShardedFold& fold, bool self_metrics);

  // Input loop: `lines` lines have been read so far.
  void note_lines_read(std::uint64_t lines);

  // Input loop: `added` marked lines have been handed to the fold so far,
  // the latest just now: the time the run first saw a series, which
  // OpenMetrics exposes, is known to the second.
  void note_lines_added(std::uint64_t added);

  // Input loop: with --follow, `files` gives the followed files as a JSON
  // array for status_json(), called on any thread; null: none.
  void set_files_json(std::function<std::string()> files) {
    const std::lock_guard<std::mutex> lock(files_mutex_);
    files_json_ = std::move(files);
  }

  // Input loop: the input has ended; nothing more will be folded.
  void note_input_ended();

  using Clock = std::chrono::steady_clock;

  // Any thread: the exposition of the current state; with `since`, for a
  // sender at intervals, the last exposition built if its state was taken
  // at `since` or after. Senders whose ticks fall together thus share one
  // exposition rather than each export the fold. Throws std::bad_alloc.
  std::shared_ptr<const Exposition> exposition(
      std::optional<Clock::time_point> since = std::nullopt);

  // With self-metrics, `add` appends the host's own families to those of
  // the line counts whenever an exposition is built (on the thread that
  // builds it, under the lock that builds it; it must not throw but
  // std::bad_alloc). Set before the counts it reports can change; each
  // change is then told with note_self_changed(), from any thread.
  using SelfFamilies = std::function<void(std::vector<SelfFamily>&)>;
  void add_self_families(SelfFamilies add);
  void note_self_changed() {
    self_changes_.fetch_add(1, std::memory_order_relaxed);
  }

  // Any thread: the state as `format`, given piece by piece as a reader
  // takes it. For a scraper: while readers still hold two states, the newer
  // of them is given, rather than a third made, so that memory does not
  // grow with the number of slow readers. The state is taken at the first
  // piece. Memory freed by the last of the writes under way is handed back
  // to the system.
  std::unique_ptr<PieceSource> scrape(Format format);

  // Any thread: Contents that write the state current when they are
  // called, as `format`, for a file or a push; with `since`, for a write or
  // a push at intervals, the state of the last exposition built if it was
  // taken at `since` or after, as exposition() says.
  Contents contents(Format format,
                    std::optional<Clock::time_point> since = std::nullopt);

  // Any thread: whether the run has a snapshot to serve: its input has
  // given a line (a resumed state counts its lines) or has ended.
  bool ready() const {
    return input_ended_.load(std::memory_order_relaxed) ||
           lines_read_.load(std::memory_order_relaxed) != 0;
  }

  // Any thread: the run's counts as a JSON object, with a newline.
  std::string status_json() const;

 private:
  class TrackedSource;

  std::uint64_t version() const;
  // Which exposition a reader may be given instead of that of the current
  // state: with `shared`, one held by readers, as scrape() says; with
  // `since`, the last one, if its state was taken at that time or after.
  struct Reuse {
    bool shared = false;
    std::optional<Clock::time_point> since;
  };
  std::shared_ptr<const Exposition> exposition(Reuse reuse);
  std::unique_ptr<PieceSource> source(Format format, Reuse reuse);
  void end_write();

  ShardedFold& fold_;
  const bool self_metrics_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<std::uint64_t> lines_read_{0};
  std::atomic<std::int64_t> last_line_ns_{-1};  // since started_
  std::atomic<bool> input_ended_{false};
  std::atomic<int> writes_{0};  // under way
  std::atomic<std::uint64_t> self_changes_{0};
  std::vector<SelfFamilies> self_families_;  // under exposition_mutex_

  std::mutex exposition_mutex_;  // held while building: others wait, share
  // With expiry, the families given to moved series, for the whole run:
  // a series that expires no longer holds its family in the snapshot.
  std::unique_ptr<FamilyLedger> ledger_;  // under exposition_mutex_
  std::uint64_t exposition_version_ = 0;
  Clock::time_point exposition_taken_;  // before its export began
  std::shared_ptr<const Exposition> exposition_;
  std::weak_ptr<const Exposition> previous_;  // the state before, if held

  std::uint64_t lines_added_ = 0;  // the input loop's
  // The input-time marks: sealed chunks and the one being filled.
  static constexpr std::size_t kMarksAChunk = 4096;
  // The followed files as a JSON array while files are followed, or
  // nothing.
  std::string followed_files() const;
  mutable std::mutex files_mutex_;
  std::function<std::string()> files_json_;  // under files_mutex_
  std::mutex times_mutex_;
  std::vector<std::shared_ptr<const std::vector<InputMark>>>
      sealed_marks_;               // guarded by times_mutex_
  std::vector<InputMark> marks_;   // guarded by times_mutex_
  double last_mark_seconds_ = -1;  // guarded by times_mutex_
  bool times_changed_ = false;     // guarded by times_mutex_
  std::shared_ptr<const InputTimes>
      published_times_;  // under exposition_mutex_
};

// For a sender at intervals of `interval`, whose tick was due at `due`: the
// oldest state it takes, a tenth of an interval before the tick, so that
// senders ticking together share one.
inline LiveRun::Clock::time_point tick_state_since(
    LiveRun::Clock::time_point due, LiveRun::Clock::duration interval) {
  return due - interval / 10;
}

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_LIVE_RUN_H_
