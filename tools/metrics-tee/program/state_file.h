// The --state file: the folded state of a run and, for each followed file,
// how far its lines are folded, kept across runs. A versioned JSON object,
// written atomically and durably; docs/metrics-tee.md describes its fields.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_STATE_FILE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_STATE_FILE_H_

#include <metrics/metric.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_pieces.h"
#include "fold/sharded_fold.h"
#include "model/histogram.h"
#include "program/follow_source.h"
#include "program/input_loop.h"

namespace metrics_tee {

// The version of the format that this program writes and reads.
inline constexpr int kStateVersion = 1;

struct SavedState {
  // Which snapshot this is: a journal beside it of another generation is
  // older, and applies no more.
  std::uint64_t generation = 0;
  // The options that change what lines fold into, as fold_options_text()
  // spells them: a state folded under others does not continue.
  std::string fold_signature;
  std::vector<vorel::metrics::MetricEvent> metrics;  // ordered by name
  std::vector<std::uint64_t> first_seen;             // one for each metric
  SnapshotHistograms histograms;  // of the metrics that are histograms
  ShardedFold::Counts counts;
  std::uint64_t lines_read = 0;
  std::vector<FollowedFile> files;  // with --follow
};

// The state as the text of the file, piece by piece: the whole text is
// never made. `state` must outlive the result.
Contents state_contents(const SavedState& state);

// The state as the text of the file, whole.
std::string state_text(const SavedState& state);

// Reads `text`, a state file's contents, into `state`, trusting nothing in
// it. Returns what is wrong with it, naming the field, if anything: not
// JSON, not a state, another version, a field missing or out of its range,
// a name no line could carry (empty, a space or a newline in it, labels not
// in their canonical spelling), counts that do not add up or wrap past
// 2^64, lines dropped or series expired where the state's own signature has
// no --max-series or --expire. `state` is changed only when it is valid.
// The signature is not compared with a run's here.
std::optional<std::string> parse_state(std::string_view text,
                                       SavedState& state);

// What is added to a state's path for the lock file beside it.
inline constexpr const char* kLockSuffix = ".lock";

// What is added to a state's path for its journal: the saves since the
// snapshot at the path, appended.
inline constexpr const char* kJournalSuffix = ".journal";

// The journal beside the state at `path`.
std::string journal_path(const std::string& path);

// The first line of a journal that follows the snapshot of `generation`.
std::string journal_header(std::uint64_t generation);

// A journal record: one line of JSON holding the counts, files and the
// metrics of `changed` (those changed since the save before), and the
// first_seen of each metric `gone` since (expired).
std::string journal_record(const SavedState& changed,
                           const std::vector<std::uint64_t>& gone);

// The same of the metrics `changed` (indices, ascending) of `state`, or
// nothing once the record would be longer than `limit` bytes.
std::optional<std::string> journal_record(
    const SavedState& state, const std::vector<std::size_t>& changed,
    const std::vector<std::uint64_t>& gone, std::size_t limit);

// Applies `text`, a journal's contents, to `state`, the snapshot beside it,
// trusting nothing in it. A journal of another generation than the
// snapshot's changes nothing, nor does a last record cut short (a save a
// crash cut off, and so absent). Returns what is wrong, naming the line,
// with `state` then unchanged.
std::optional<std::string> apply_journal(std::string_view text,
                                         SavedState& state);

// Reads the state file at `path`, and the journal beside it, into `state`,
// having first made this process its one owner for the rest of its life: an
// exclusive flock(2) on PATH.lock (beside the file a link at `path` points to),
// which then holds this process's pid and is left in place at the end. Returns
// false with `error` set to why it cannot be used: another process owns it (its
// pid said when known), it is not a regular file (a FIFO is never opened), it
// cannot be read, parse_state() refuses it, or it was folded with a
// signature other than `signature`. No file at `path` is no error: `state`
// is then left empty and `found` false. The file is never changed here.
bool load_state(const std::string& path, const std::string& signature,
                SavedState& state, bool& found, std::string& error);

// Replaces the state file at `path` with `state`, atomically and durably.
// Returns 0, or the errno of the failure, the file then left as it was.
int save_state(const std::string& path, const SavedState& state);

// Saves the --state file: the fold, the line counts and, with --follow, how
// far each file's lines are folded. A failure is said once for as long as
// it repeats, and its end too.
//
// The first save writes the whole state at the path (a snapshot) and an
// empty journal beside it; each save after appends to the journal only what
// changed since the save before (and the counts and file positions), synced
// with fdatasync(2) before the save counts as made. When the journal would
// grow past the snapshot's size, the next save is a whole one again. Either
// way a save is whole or absent after a crash: see docs/metrics-tee.md.
class StateSaver {
 public:
  StateSaver(std::string path, std::string signature, ShardedFold& fold,
             const InputLoop& loop);
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // The source whose positions are saved, or null.
  void follow(FollowSource* source) { source_ = source; }

  // Saves the state as it is now: every line read folded. Returns whether
  // it was saved.
  bool save();

  // save(), for a checkpoint while the run goes on. When kPacing times the
  // CPU time of the last save (kLongestWait at most) is longer than the
  // loop's InputLoop::kCheckpointEvery, skipped, returning true, until that
  // long has passed since it, so that saving a large state takes at most
  // 2 % of a core.
  bool checkpoint();

  // How many times its own CPU time passes, at least, between a save and
  // a checkpoint that follows it; and the longest such wait, in seconds.
  static constexpr double kPacing = 50;
  static constexpr double kLongestWait = 10;

 private:
  const std::string path_;
  const std::string signature_;
  ShardedFold& fold_;
  const InputLoop& loop_;
  bool save_now();
  // Each returns 0 or the errno of the failure.
  int save_whole(SavedState& state);
  int save_changes(SavedState& state);
  void remember(const SavedState& state);

  // A metric as last saved, in the order of the export.
  struct Saved {
    std::uint64_t first_seen;  // which, among all metrics, it is
    std::uint64_t bits;        // of its value
  };

  FollowSource* source_ = nullptr;
  int error_ = 0;  // of the last save
  std::vector<Saved> saved_;
  std::chrono::steady_clock::time_point saved_at_;  // the last save's end
  double save_cost_ = 0;  // the last save's CPU seconds
  bool journal_ = false;  // beside the snapshot saved; if not, save whole
  std::size_t snapshot_bytes_ = 0;
  std::size_t journal_bytes_ = 0;
  std::mt19937_64 generations_{std::random_device{}()};
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_STATE_FILE_H_
