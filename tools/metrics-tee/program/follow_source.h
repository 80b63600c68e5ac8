// Files followed as `tail -F` follows them: read from their start, then
// waited on for more, through rotation by rename, truncation in place,
// deletion and re-creation; and the files a glob pattern matches, now and
// later.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_FOLLOW_SOURCE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_FOLLOW_SOURCE_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "program/input_source.h"

namespace metrics_tee {

// Which file a path named: its device and inode, and a hash of its first
// bytes, so that an inode used again for another file is not taken for it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t fingerprint_size = 0;  // bytes hashed: the first ones
  std::uint64_t fingerprint = 0;       // hash_bytes() of them
};

// How far a followed file has been read in whole lines.
struct FollowedFile {
  std::string path;   // absolute, as it was opened under
  bool open = false;  // false: nothing there yet; the rest is unset
  FileIdentity identity;
  std::uint64_t offset = 0;  // the lines before it have been handed out
};

// How a FollowSource follows, beside its paths.
struct FollowSettings {
  bool poll_only = false;  // look at intervals, inotify left unused
  // How long a file rotated away is still read while it keeps growing: a
  // writer may append to it until it reopens the path.
  std::chrono::milliseconds rotate_grace{5000};
  // Rotation, truncation and files appearing are said on standard error
  // (rate-limited), as is a path or pattern with nothing to follow.
  bool report = true;
};

// A FILE argument with '*', '?' or '[' in it, which --follow takes for a
// glob(3) pattern.
bool is_follow_pattern(const std::string& argument);

// `path` made absolute against the working folder, "." components and
// repeated slashes taken out, its folder resolved as realpath(3) does when
// it exists (so that ".." and symlinked folders give one spelling).
std::string absolute_path(const std::string& path);

// When two of `arguments` (patterns left out) name one existing file (one
// device and inode, through a symlink, a hard link or another spelling):
// the message that names both. Nothing otherwise.
std::optional<std::string> same_file_named_twice(
    const std::vector<std::string>& arguments);

// Several files read as one input, a whole line at a time from one of them.
// Each open file is a stream of its own (stream() says which, for the bytes
// read last): read() gives bytes of one stream that end in '\n', except the
// pieces of a line longer than kLongLine, which come as they are read, so
// that a line without its end holds back neither its file's buffer nor any
// other file. A caller that splits lines keeps a line's pieces per stream.
// A last line without '\n' is held until its end comes, or until its file
// ends for good (rotated away and its grace over, or truncated); it is then
// given with a '\n' added, as a line of its own.
//
// Rotation by rename (the path names another file): the new file is read
// from its start, and the old one read on, to its end, for as long as it
// keeps growing within `rotate_grace`, its lines interleaved with the new
// file's as they arrive. Truncation (the file is shorter than what was read
// of it, or its bytes before the offset read are no longer those read): read
// from its start again. Deletion: the file open is read on while nothing is
// at the path; a file created there later is read from its start. A path
// where nothing is yet is waited for. A pattern follows every file that
// matches it, looked for again about every second; a file that stops
// matching is read on as a rotated one is.
//
// wait() sleeps on inotify, watching each file and each folder of a path,
// and reads only the files whose events came. A look at every path (its
// size, what the path names) is the fallback for file systems that do not
// report changes: spread over the waits, each path about every kLookCycleMs
// (patterns too, when their folders are watched). Without
// inotify (unavailable, or `poll_only`), every path is looked at every
// kPollIntervalMs. read() never reports the end of the input.
class FollowSource final : public InputSource {
 public:
  static constexpr int kPollIntervalMs = 250;
  static constexpr int kLookCycleMs = 5000;
  static constexpr int kPatternLookMs = 1000;
  static constexpr std::size_t kLongLine = 64 * 1024;

  // Where a path's file was left off, by absolute path: resumed only if the
  // file at the path is still that one, at least that long.
  using Resume = std::map<std::string, FollowedFile>;

  // Follows `arguments` (paths and patterns), resuming those in `resume`;
  // opens what is there already. A path whose file is not the one of
  // `resume` is read from its start, which is said on standard error.
  FollowSource(std::vector<std::string> arguments, bool poll_only,
               const Resume& resume = {}, FollowSettings settings = {});
  FollowSource(std::vector<std::string> arguments, FollowSettings settings,
               const Resume& resume);
  ~FollowSource() override;
  FollowSource(const FollowSource&) = delete;
  FollowSource& operator=(const FollowSource&) = delete;

  // The path of the file read last, or whose failure read() reports.
  const std::string& name() const override { return name_; }
  std::size_t stream() const override { return stream_; }
  bool is_standard_output() const override;
  Wake wait(int timeout_ms) override;
  // Never 0. -1 with EAGAIN when no file has a line to give; -1 with
  // another errno when a file cannot be opened or read (name() says which),
  // which ends the follow.
  ssize_t read(char* data, std::size_t size) override;

  // Every path followed, and how far its current file has been handed out
  // in whole lines. Between calls to read(), these are the exact ends of
  // the lines handed out (a line given only in part is left out).
  std::vector<FollowedFile> positions();

  // Any thread: the paths followed, as a JSON array of {"path", "bytes",
  // "lines"}, counting what has been handed out of each.
  std::string files_json() const;

  // The same as lines for --summary, one a path.
  std::vector<std::string> files_summary() const;

  // Whether changes are waited for with inotify.
  bool uses_inotify() const { return inotify_ >= 0; }

 private:
  struct Stream;
  struct Path;
  using Clock = std::chrono::steady_clock;

  void start(std::vector<std::string> arguments, const Resume& resume);
  std::size_t add_path(const std::string& spelling, const Resume* resume);
  std::size_t new_stream(std::size_t path);
  void free_stream(std::size_t index);
  bool open_path(std::size_t path, const FollowedFile* resume);
  std::size_t open_stream(std::size_t path, const std::string& file_name,
                          const FollowedFile* resume);
  void adopt_moved(std::size_t path, const std::string& moved_to);
  void close_stream(Stream& stream);
  void look(std::size_t path);
  void look_at_patterns();
  bool patterns_watched() const;
  void rotate(std::size_t path);
  void refill(std::size_t index);
  bool truncated_in_place(Stream& stream, std::uint64_t size);
  void end_stream(std::size_t index);
  void restart_stream(Stream& stream);
  void end_old_streams(Clock::time_point now);
  void make_dirty(std::size_t index);
  void make_ready(std::size_t index);
  bool takeable(const Stream& stream) const;
  std::size_t take(Stream& stream, char* data, std::size_t size);
  void drain_events();
  void quieten(std::size_t index);
  void look_at_busy();
  // The looks at intervals that are due at `now`: a share of the paths and
  // the old generations, the busy files, the patterns.
  void look_when_due(Clock::time_point now);
  // Sleeps on inotify for at most `slice_ms`, then, when events came, for
  // what is left of kGather since the wake before.
  Wake sleep_for_events(int slice_ms);
  void watch_folder(const std::string& folder);
  void rewatch_folders();
  void say(const std::string& path, const char* what);
  void say_waiting(Path& path);
  // Notes `error` for `path`: read() reports it, which ends the follow.
  void fail(std::size_t path, int error);

  FollowSettings settings_;
  std::vector<Stream> streams_;
  std::vector<std::size_t> free_streams_;
  std::deque<Path> paths_;          // stable: files_json() reads them
  mutable std::mutex paths_mutex_;  // held to add a path, and by files_json()
  std::unordered_map<std::string, std::size_t> path_index_;  // by absolute
  std::vector<std::string> patterns_;
  std::vector<bool> pattern_waiting_;  // said to have nothing to follow
  std::set<std::string> unreadable_;   // matches said to be left out
  Clock::time_point next_pattern_look_;
  // What every file read so far was read up to, by device and inode: a
  // file seen again under another name goes on from there.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> seen_;
  std::deque<std::size_t> dirty_;         // streams to read
  std::deque<std::size_t> ready_;         // streams with something to give
  std::vector<std::size_t> old_;          // streams rotated away, still read
  std::size_t look_cursor_ = 0;           // the path the next look starts at
  Clock::time_point now_ = Clock::now();  // as of the latest wake
  std::vector<std::size_t> busy_;         // streams read at intervals
  Clock::time_point next_busy_look_;
  Clock::time_point woken_at_;  // by an event, last
  Clock::time_point next_look_;
  std::string name_;
  std::size_t stream_ = 0;
  int inotify_ = -1;
  std::unordered_map<int, std::size_t> stream_watches_;  // wd -> stream
  // A followed path's file moved away, by the cookie of its move: its new
  // name comes in the event after.
  std::unordered_map<std::uint32_t, std::size_t> moves_;
  // wd -> the folder's name, and the folders watched, each once.
  std::unordered_map<int, std::string> folder_watches_;
  std::map<std::string, int> folders_;  // -1: not watched (yet)
  Resume resume_;  // kept for paths that patterns find later
  // At most a few messages a second.
  Clock::time_point said_since_;
  int said_ = 0;
  int unsaid_ = 0;
  bool started_ = false;           // the files there at the start are open
  std::size_t failed_ = SIZE_MAX;  // the path read() reports a failure of
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_FOLLOW_SOURCE_H_
