// What the parts of FollowSource share (follow_source.cc, follow_paths.cc,
// follow_stream.cc, follow_wait.cc): its limits and timings, the streams and
// paths it keeps, and the helpers more than one part calls. Not for callers
// of FollowSource.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_FOLLOW_PARTS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_FOLLOW_PARTS_H_

#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "program/follow_source.h"

namespace metrics_tee {

namespace follow_parts {

// What one read(2) of a file takes in at most, and how much of a file is
// held unread by the caller before it is read again.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kHeldAtMost = 4 * kBlock;

// The first bytes of a file that its identity hashes.
constexpr std::uint64_t kFingerprintBytes = 1024;

// The last bytes read of a file, looked at again before more is read: a file
// truncated and written again past the offset read has other bytes there.
constexpr std::size_t kTailBytes = 64;

// How often a wait looks at a share of the paths, at old generations and at
// patterns; how often a busy file (one written again within kBusyWithin)
// is read, its events left untold.
constexpr std::chrono::milliseconds kTick{100};
constexpr std::chrono::milliseconds kGather{10};
constexpr std::chrono::milliseconds kBusyWithin{50};

// Messages about following: at most this many a second.
constexpr int kMessagesPerSecond = 5;

// What wakes a wait: a file written, renamed, deleted or its metadata
// changed; in a folder, a file created, moved in or out, or deleted.
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

constexpr std::size_t kNone = SIZE_MAX;

// The folder of `path`: "." for a bare name, "/" for a name at the root.
std::string folder_of(const std::string& path);

// hash_bytes() of the first `size` bytes of `fd`, or false when it has
// fewer.
bool fingerprint_of(int fd, std::uint64_t size, std::uint64_t& hash);

}  // namespace follow_parts

// One open file: a path's current one, or one rotated away and still read.
// The bytes read and not handed out yet are `pending`; once the file's
// content has ended for good, `pending` is its last part, with a '\n' added
// when its last line had none.
struct FollowSource::Stream {
  std::size_t path = follow_parts::kNone;  // kNone: a free slot
  int fd = -1;
  int watch = -1;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t read_offset = 0;  // bytes read from fd
  std::uint64_t handed = 0;       // bytes of the file handed out
  std::uint64_t line_start = 0;   // where the line being handed out begins
  std::string pending;
  std::string tail;      // the last bytes read, up to kTailBytes
  bool ended = false;    // pending is the file's last part
  bool restart = false;  // truncated: read from the start once handed
  bool old = false;      // rotated away
  bool newline_added = false;
  bool dirty = false;             // in dirty_
  bool ready = false;             // in ready_
  bool busy = false;              // in busy_: its writes are not told by events
  std::uint64_t busy_offset = 0;  // read_offset at the last look
  Clock::time_point modified_at;  // told by its last event
  Clock::time_point grew_at;
  Clock::time_point read_at;
  std::uint64_t fingerprint_size = 0;  // of the hash below, once made
  std::uint64_t fingerprint = 0;
};

// A path followed: named, or matched by a pattern.
struct FollowSource::Path {
  std::string spelling;  // as named or matched
  std::string absolute;
  std::size_t current =
      follow_parts::kNone;  // its stream; kNone: nothing open yet
  int error = 0;            // an errno that ends the follow
  bool waiting_said = false;
  std::atomic<std::uint64_t> bytes{0};  // handed out, of every generation
  std::atomic<std::uint64_t> lines{0};
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_FOLLOW_PARTS_H_
