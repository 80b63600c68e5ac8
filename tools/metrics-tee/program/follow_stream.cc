// One followed file's stream: opening it (where a state or an earlier name
// left off), reading it into its pending bytes, truncation and its end, and
// handing out its whole lines through read().

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "program/follow_parts.h"

namespace metrics_tee {

using namespace follow_parts;

// The index is the handle that dirty_, ready_, old_ and the watch map keep. A reused slot is reset
// to a fresh Stream first, so that no offsets, tail or flags of the file before carry over.
std::size_t FollowSource::new_stream(std::size_t path) {
  std::size_t index;
  if (!free_streams_.empty()) {
    index = free_streams_.back();
    free_streams_.pop_back();
    streams_[index] = Stream();
  } else {
    index = streams_.size();
    streams_.emplace_back();
  }
  streams_[index].path = path;
  return index;
}

// With path set to kNone, make_dirty() and make_ready() turn the slot down, and refill() stops at
// the closed descriptor, until new_stream() gives the index out again.
void FollowSource::free_stream(std::size_t index) {
  Stream& stream = streams_[index];
  Path& path = paths_[stream.path];
  if (path.current == index) path.current = kNone;
  close_stream(stream);
  stream.path = kNone;
  stream.pending = std::string();
  old_.erase(std::remove(old_.begin(), old_.end(), index), old_.end());
  free_streams_.push_back(index);
}

// Returns the new stream's index, or kNone when the file is missing or cannot be followed. Nothing
// is read here: the stream is queued, and wait() reads it through refill().
std::size_t FollowSource::open_stream(std::size_t path_index,
                                      const std::string& file_name,
                                      const FollowedFile* resume) {
  Path& path = paths_[path_index];
  // Without O_NOATIME, each read would write the inode's access time.
  int fd =
      open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
  if (fd < 0 && errno == EPERM) {
    fd = open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) {
    // Nothing there yet: waited for.
    if (errno != ENOENT && errno != ENOTDIR) fail(path_index, errno);
    return kNone;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    fail(path_index, errno);
    close(fd);
    return kNone;
  }
  if (!S_ISREG(status.st_mode)) {
    // Only a regular file has an end to wait at and a size to compare.
    fail(path_index, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    close(fd);
    return kNone;
  }
  const std::size_t index = new_stream(path_index);
  Stream& stream = streams_[index];
  stream.fd = fd;
  stream.device = status.st_dev;
  stream.inode = status.st_ino;
  stream.grew_at = now_;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::uint64_t from = 0;
  if (resume != nullptr && resume->open) {
    const FileIdentity& was = resume->identity;
    std::uint64_t hash = 0;
    // The size is compared before any hashing, so a file now shorter than the offset is not
    // resumed. With offset 4 and a 4-byte fingerprint of "one\n", a file that still begins so goes
    // on at byte 4; one that begins otherwise is read from 0.
    if (was.device == stream.device && was.inode == stream.inode &&
        size >= resume->offset && was.fingerprint_size <= kFingerprintBytes &&
        fingerprint_of(fd, was.fingerprint_size, hash) &&
        hash == was.fingerprint) {
      from = resume->offset;
      stream.fingerprint_size = was.fingerprint_size;
      stream.fingerprint = was.fingerprint;
    } else {
      log_info(path.spelling +
               ": not the file the state left off in (rotated or truncated "
               "meanwhile): reading it from its start");
    }
  } else {
    // A file read before under another name goes on where it was left.
    const auto seen = seen_.find({stream.device, stream.inode});
    if (seen != seen_.end() && size >= seen->second) from = seen->second;
  }
  if (from != 0 && lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) from = 0;
  // read_offset counts what was read from the file, handed what read() gave out, and line_start
  // the end of the last whole line given. pending holds the bytes between handed and read_offset,
  // plus a newline that end_stream() may add.
  stream.read_offset = stream.handed = stream.line_start = from;
  if (inotify_ >= 0) {
    // The file itself, also once renamed out of its folder's sight.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    stream.watch = inotify_add_watch(inotify_, self.c_str(), kFileEvents);
    if (stream.watch >= 0) stream_watches_[stream.watch] = index;
  }
  seen_[{stream.device, stream.inode}] = from;
  make_dirty(index);
  return index;
}

void FollowSource::close_stream(Stream& stream) {
  if (stream.fd < 0) return;
  // Saved from handed, not read_offset: bytes still pending were given to nobody, so they must be
  // read again if the file is opened under another name.
  seen_[{stream.device, stream.inode}] = stream.handed;
  if (stream.watch >= 0) {
    // Out of the map, the IN_IGNORED event that the removal causes finds no stream in
    // drain_events() and is passed over.
    stream_watches_.erase(stream.watch);
    inotify_rm_watch(inotify_, stream.watch);
  }
  close(stream.fd);
  stream.fd = -1;
  stream.watch = -1;
}

// Queues a stream for wait() to refill. While the flag is set a repeat call adds nothing; wait()
// clears it before refill(), so that a stream can be queued again from there.
void FollowSource::make_dirty(std::size_t index) {
  Stream& stream = streams_[index];
  if (stream.dirty || stream.path == kNone) return;
  stream.dirty = true;
  dirty_.push_back(index);
}

void FollowSource::make_ready(std::size_t index) {
  Stream& stream = streams_[index];
  if (stream.ready || stream.path == kNone) return;
  stream.ready = true;
  ready_.push_back(index);
}

// A smaller file was surely cut. A larger one is checked by the bytes just before read_offset:
// after "first line\n" (11 bytes), a file refilled with "another one\nand more\n" has "another
// one" there, which differs. An equal size, an empty tail or a short pread counts as not
// truncated.
bool FollowSource::truncated_in_place(Stream& stream, std::uint64_t size) {
  if (size < stream.read_offset) return true;
  if (size == stream.read_offset || stream.tail.empty()) return false;
  char bytes[kTailBytes];
  const std::size_t want = stream.tail.size();
  const ssize_t got = pread(stream.fd, bytes, want,
                            static_cast<off_t>(stream.read_offset - want));
  return got == static_cast<ssize_t>(want) &&
         std::memcmp(bytes, stream.tail.data(), want) != 0;
}

// Reads until the end of the file or until kHeldAtMost bytes are pending, which the last block may
// overshoot. A full stream is left alone; read() queues it again once its takeable bytes are out.
void FollowSource::refill(std::size_t index) {
  Stream& stream = streams_[index];
  if (stream.fd < 0 || stream.ended || stream.pending.size() >= kHeldAtMost) {
    return;
  }
  Path& path = paths_[stream.path];
  struct stat status;
  if (fstat(stream.fd, &status) != 0) {
    fail(stream.path, errno);
    return;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (truncated_in_place(stream, size)) {
    // What was not read before is gone; the rest is read from the start.
    say(path.spelling, "truncated: reading it again from its start");
    // Must be set before end_stream(), which restarts or frees the stream at once by this flag
    // when nothing is pending.
    stream.restart = true;
    end_stream(index);
    return;
  }
  if (size == stream.read_offset) return;
  const Clock::time_point now = now_;
  char block[kBlock];
  while (stream.pending.size() < kHeldAtMost) {
    const ssize_t got = ::read(stream.fd, block, sizeof block);
    if (got > 0) {
      const auto n = static_cast<std::size_t>(got);
      stream.pending.append(block, n);
      stream.read_offset += n;
      stream.grew_at = now;
      // The tail is gathered over several short reads and cut at the front, so it holds the last
      // kTailBytes before read_offset, or fewer if less was read.
      const std::size_t keep = std::min(n, kTailBytes);
      stream.tail.append(stream.pending, stream.pending.size() - keep, keep);
      if (stream.tail.size() > kTailBytes) {
        stream.tail.erase(0, stream.tail.size() - kTailBytes);
      }
      if (n < kBlock) break;  // at the end for now
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    fail(stream.path, errno);
    break;
  }
  stream.read_at = now;
  if (takeable(stream)) make_ready(index);
}

void FollowSource::end_stream(std::size_t index) {
  Stream& stream = streams_[index];
  if (stream.ended) return;
  // A last line without its end, held or handed out in part already, ends
  // with the file.
  if (stream.pending.empty() ? stream.line_start != stream.handed
                             : stream.pending.back() != '\n') {
    // This byte is not in the file; newline_added lets take() leave it out of the offsets. After a
    // 128 KiB line went out in pieces, pending is empty, line_start is 0 and handed 131072, so a
    // lone newline follows.
    stream.pending.push_back('\n');
    stream.newline_added = true;
  }
  stream.ended = true;
  // Nothing is left for read() to hand out, so the restart or release it would do after the last
  // piece happens here. The index may be free on return.
  if (stream.pending.empty()) {
    if (stream.restart) {
      restart_stream(stream);
      make_dirty(index);
    } else {
      free_stream(index);
    }
    return;
  }
  make_ready(index);
}

// The descriptor stays open, so its position must go back to 0 too. Callers queue the stream
// afterwards.
void FollowSource::restart_stream(Stream& stream) {
  stream.pending.clear();
  stream.tail.clear();
  stream.ended = stream.restart = stream.newline_added = false;
  stream.read_offset = stream.handed = stream.line_start = 0;
  stream.fingerprint_size = stream.fingerprint = 0;
  lseek(stream.fd, 0, SEEK_SET);
}

void FollowSource::end_old_streams(Clock::time_point now) {
  // A copy, since free_stream() erases from old_ while this loop runs.
  const std::vector<std::size_t> old = old_;
  for (const std::size_t index : old) {
    if (streams_[index].ended) continue;
    refill(index);
    Stream& stream = streams_[index];
    // Tested after the refill, which moves grew_at on if bytes came: the grace runs from the last
    // growth, not from the rotation. A full stream may have more unread and is not ended yet.
    if (!stream.ended && stream.pending.size() < kHeldAtMost &&
        now - stream.grew_at >= settings_.rotate_grace) {
      end_stream(index);
    }
  }
}

bool FollowSource::takeable(const Stream& stream) const {
  if (stream.pending.empty()) return false;
  return stream.ended || stream.pending.size() >= kLongLine ||
         std::memchr(stream.pending.data(), '\n', stream.pending.size()) !=
             nullptr;
}

// Gives as many whole lines as fit: from "one\ntw" it takes 4 bytes and keeps "tw". Without a
// newline in the window it gives a piece if the stream has ended or enough is pending, otherwise
// 0.
std::size_t FollowSource::take(Stream& stream, char* data, std::size_t size) {
  if (stream.pending.empty() || size == 0) return 0;
  const std::size_t window = std::min(size, stream.pending.size());
  const std::size_t newline = stream.pending.rfind('\n', window - 1);
  std::size_t n = 0;
  if (newline != std::string::npos) {
    n = newline + 1;
  } else if (stream.ended ||
             stream.pending.size() >= std::min(size, kLongLine)) {
    n = window;  // a piece of a long line
  } else {
    return 0;
  }
  std::memcpy(data, stream.pending.data(), n);
  const bool last = n == stream.pending.size();
  // For a last "two" after offset 4, "two\n" goes out as 4 bytes but handed moves by 3, to 7, the
  // file's true size.
  const std::uint64_t added = last && stream.newline_added ? 1 : 0;
  stream.handed += n - added;
  // A piece that does not end in a newline contains none, so line_start stays at the start of the
  // long line until its end is out.
  if (data[n - 1] == '\n') stream.line_start = stream.handed;
  stream.pending.erase(0, n);
  Path& path = paths_[stream.path];
  path.bytes.fetch_add(n - added, std::memory_order_relaxed);
  path.lines.fetch_add(
      static_cast<std::uint64_t>(std::count(data, data + n, '\n')),
      std::memory_order_relaxed);
  return n;
}

// Gives bytes of one stream a call and reads no file itself: wait() must have filled the streams.
// A failed path is reported ahead of any ready data.
ssize_t FollowSource::read(char* data, std::size_t size) {
  if (failed_ != kNone) {
    name_ = paths_[failed_].spelling;
    errno = paths_[failed_].error;
    return -1;
  }
  while (!ready_.empty()) {
    const std::size_t index = ready_.front();
    ready_.pop_front();
    Stream& stream = streams_[index];
    stream.ready = false;
    const std::size_t n = take(stream, data, size);
    if (n == 0) continue;
    // Set before free_stream() below, which clears stream.path.
    name_ = paths_[stream.path].spelling;
    stream_ = index;
    if (stream.ended && stream.pending.empty()) {
      // Handed out whole: a truncated file starts again, an old one goes.
      if (stream.restart) {
        restart_stream(stream);
        make_dirty(index);
      } else {
        free_stream(index);
      }
    } else if (takeable(stream)) {
      ready_.push_back(index);  // after the others: no file holds them back
      stream.ready = true;
    } else if (!stream.ended) {
      make_dirty(index);  // more may be there than was held
    }
    return static_cast<ssize_t>(n);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace metrics_tee
