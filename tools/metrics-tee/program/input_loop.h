// The run's input loop: reads each input in turn, copies it to standard
// output, finds the metric lines and has them folded. It waits only on its
// input source, on a short fold timer and on signals; every output other
// than the copy is written by other threads.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_INPUT_LOOP_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_INPUT_LOOP_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fold/line_scanner.h"
#include "fold/sharded_fold.h"
#include "program/input_source.h"
#include "program/live_run.h"

namespace metrics_tee {

class InputLoop {
 public:
  // Lines go to `fold`, progress to `live`. With `copy`, every byte read is
  // copied to standard output. `on_snapshot_request` runs on this thread
  // when SIGUSR1 arrives.
  InputLoop(ShardedFold& fold, LiveRun& live, bool copy, bool count_lines,
            std::function<void()> on_snapshot_request);

  // Copies and scans the input at `path` ("-" is standard input) to its
  // end. Returns false when a termination signal ended it. May throw
  // std::bad_alloc, having folded what it could.
  bool read(const std::string& path);

  // The same for any source.
  bool read(InputSource& source);

  // Lines read, as LineScanner counts them, after `lines_before`.
  std::uint64_t lines() const { return lines_before_ + lines_; }

  // Before the first read(): the counts go on from those of an earlier run,
  // which read `lines` lines and added `added` marked lines to its fold.
  void continue_counts(std::uint64_t lines, std::uint64_t added) {
    lines_before_ = lines;
    lines_added_ = added;
  }

  // Has `save` called on this thread at moments when every line read has
  // been folded and no line is half read: while bytes come, about once every
  // kCheckpointEvery, and once they pause, at most as often. The caller
  // saves once more after the last read().
  static constexpr std::chrono::milliseconds kCheckpointEvery{1000};
  void set_checkpoint(std::function<void()> save) {
    checkpoint_ = std::move(save);
  }

  // Before the first read(): each marked line of a source of several
  // streams (files followed) gets the label `name` naming its file, unless
  // its name has that label already.
  void set_file_label(std::string name) { file_label_ = std::move(name); }

  // 0, or 1 once an input could not be read or the copy failed.
  int status() const { return status_; }

 private:
  static void on_marked_line(void* context, std::string_view line);
  // What to do after a wait for input ended for `wake`: false to stop.
  bool on_wake(Wake wake);
  // Copies, scans and folds `size` bytes read.
  void take(const char* data, std::size_t size);
  void copy_out(const char* data, std::size_t size);
  // How long the wait for input may last before a fold is due; -1 when
  // every line added has been folded.
  int fold_timeout_ms() const;
  void fold_all();
  // Saves, folding first, if bytes have come since the last save, no line is
  // half read, and `now` is kCheckpointEvery after the last save.
  void checkpoint_if_due(std::chrono::steady_clock::time_point now);
  // Says once on standard error that the cap on series has been reached.
  void warn_of_drops();

  ShardedFold& fold_;
  LiveRun& live_;
  bool copying_;
  bool warned_of_drops_ = false;
  std::function<void()> on_snapshot_request_;
  // The scanner of each stream of the source being read, and the lines
  // they have seen in all.
  LineScanner& scanner(std::size_t stream);
  std::vector<LineScanner> scanners_;
  bool count_lines_;
  std::uint64_t lines_ = 0;
  InputSource* source_ = nullptr;  // being read
  std::string file_label_;
  std::string labelled_;  // a line with its file's label, reused
  std::vector<char> buffer_;
  std::uint64_t lines_added_ = 0;  // to the fold, in all
  bool unfolded_ = false;          // lines added that have not been folded yet
  std::chrono::steady_clock::time_point unfolded_since_;
  int status_ = 0;
  std::uint64_t lines_before_ = 0;  // read by earlier runs
  std::function<void()> checkpoint_;
  bool unsaved_ = false;  // bytes taken since the last checkpoint
  std::chrono::steady_clock::time_point saved_at_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_INPUT_LOOP_H_
