// Files followed as `tail -F` follows them: read from their start, then
// waited on for more, through rotation by rename, truncation in place,
// deletion and re-creation.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_FOLLOW_SOURCE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_FOLLOW_SOURCE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "input_source.h"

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
  std::string path;
  bool open = false;  // false: nothing there yet; the rest is unset
  FileIdentity identity;
  std::uint64_t offset = 0;  // the lines before it have been handed out
};

// Several files read as one input, a whole line at a time from one of them:
// read() gives only bytes that end in '\n' (except the pieces of a line
// longer than its buffer, which all come from that file, one after the
// other), so lines of different files never mix. A last line without '\n'
// is held until its end comes, or until its file is rotated away or
// truncated; it is then given with a '\n' added, as a line of its own.
//
// Rotation by rename (the path names another file): the old file is read to
// its end, then the new one from its start. Truncation (the file is shorter
// than what was read of it): read from its start again. Deletion: the file
// open is read on while nothing is at the path; a file created there later
// is read from its start. A path where nothing is yet is waited for.
//
// wait() sleeps on inotify, watching each file and the folder of each path,
// and looks at every file at least once a second anyway, for file systems
// that do not report changes. Without inotify (unavailable, or `poll_only`),
// it looks every kPollInterval. read() never reports the end of the input.
class FollowSource final : public InputSource {
 public:
  static constexpr int kPollIntervalMs = 250;
  static constexpr int kInotifyCheckMs = 1000;

  // Where a path's file was left off: resumed only if the file at the path
  // is still that one, at least that long.
  using Resume = std::map<std::string, FollowedFile>;

  // Follows `paths`, resuming those in `resume`; opens what is there already.
  // A path whose file is not the one of `resume` is read from its start,
  // which is said on standard error.
  FollowSource(std::vector<std::string> paths, bool poll_only,
               const Resume& resume = {});
  ~FollowSource() override;
  FollowSource(const FollowSource&) = delete;
  FollowSource& operator=(const FollowSource&) = delete;

  // The path of the file read last, or whose failure read() reports.
  const std::string& name() const override { return name_; }
  bool is_standard_output() const override;
  Wake wait(int timeout_ms) override;
  // Never 0. -1 with EAGAIN when no file has a whole line to give; -1 with
  // another errno when a file cannot be opened or read (name() says which),
  // which ends the follow.
  ssize_t read(char* data, std::size_t size) override;

  // Every path, and how far its file has been handed out. Between calls to
  // read(), with every byte handed out consumed, these are the exact ends
  // of the lines handed out.
  std::vector<FollowedFile> positions();

  // Whether changes are waited for with inotify.
  bool uses_inotify() const { return inotify_ >= 0; }

 private:
  struct File;

  void open_file(File& file, const FollowedFile* resume);
  void close_file(File& file);
  void refill(File& file);
  void check_rotation(File& file);
  void end_of_generation(File& file);
  void switch_file(File& file);
  void refill_all();
  bool takeable(const File& file) const;
  std::size_t take(File& file, char* data, std::size_t size);
  void drain_events();
  void watch_folders();

  std::vector<File> files_;
  std::size_t next_ = 0;           // the file read() tries first
  std::size_t sticky_ = SIZE_MAX;  // a file in the middle of a long line
  std::string name_;
  int inotify_ = -1;
  std::vector<std::string> folders_;  // of the paths, each once
  std::vector<int> folder_watches_;   // -1: not watched (yet)
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_FOLLOW_SOURCE_H_
