// FollowSource's waiting: on inotify's events, with busy files read at
// intervals in place of each write's event, and the looks at paths and
// patterns that catch what no event told of.

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/signals.h"
#include "program/follow_parts.h"

namespace metrics_tee {

using namespace follow_parts;

void FollowSource::drain_events() {
  alignas(inotify_event) char events[8192];
  for (;;) {
    const ssize_t got = ::read(inotify_, events, sizeof events);
    if (got <= 0) {
      moves_.clear();  // moved out of sight
      return;
    }
    // Room for another event of the longest name: nothing more was queued.
    const bool all =
        static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <=
        sizeof events;
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, events + at, sizeof event);
      const char* name = events + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      const auto stream = stream_watches_.find(event.wd);
      if (stream != stream_watches_.end()) {
        const std::size_t index = stream->second;
        if ((event.mask & IN_IGNORED) != 0) {
          stream_watches_.erase(stream);
          streams_[index].watch = -1;
          continue;
        }
        make_dirty(index);
        if ((event.mask & IN_MODIFY) != 0) {
          // Written again soon after: a busy file.
          Stream& written = streams_[index];
          if (now_ - written.modified_at < kBusyWithin) quieten(index);
          written.modified_at = now_;
        }
        const Stream& s = streams_[index];
        if ((event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB)) != 0 &&
            !s.old && s.path != kNone) {
          look(s.path);
        }
        continue;
      }
      const auto folder = folder_watches_.find(event.wd);
      if (folder == folder_watches_.end()) continue;
      if ((event.mask & IN_IGNORED) != 0) {
        // A folder removed or moved away: watched again once it is back.
        folders_[folder->second] = -1;
        folder_watches_.erase(folder);
        continue;
      }
      if (event.len == 0) continue;
      const std::string full =
          (folder->second == "/" ? "" : folder->second) + "/" + name;
      const auto path = path_index_.find(full);
      if (path != path_index_.end()) {
        if ((event.mask & IN_MOVED_FROM) != 0) {
          moves_[event.cookie] = path->second;
        }
        look(path->second);
      }
      if ((event.mask & IN_MOVED_TO) != 0) {
        const auto move = moves_.find(event.cookie);
        if (move != moves_.end()) {
          adopt_moved(move->second, full);
          moves_.erase(move);
        }
      }
      if (!patterns_.empty() && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        next_pattern_look_ = std::min(next_pattern_look_, now_ + kTick);
      }
    }
    if (all) {
      moves_.clear();
      return;
    }
  }
}

void FollowSource::quieten(std::size_t index) {
  Stream& stream = streams_[index];
  if (stream.busy || stream.watch < 0) return;
  // A file being written: its writes are no longer told one by one (which
  // costs the writer each time), it is read every kGather instead until a
  // look finds it still.
  const std::string self = "/proc/self/fd/" + std::to_string(stream.fd);
  if (inotify_add_watch(inotify_, self.c_str(), kFileEvents & ~IN_MODIFY) !=
      stream.watch) {
    return;
  }
  stream.busy = true;
  stream.busy_offset = stream.read_offset;
  if (busy_.empty()) next_busy_look_ = now_ + kGather;
  busy_.push_back(index);
}

void FollowSource::look_at_busy() {
  std::vector<std::size_t> still;
  for (const std::size_t index : busy_) {
    Stream& stream = streams_[index];
    if (!stream.busy || stream.fd < 0) continue;
    refill(index);
    if (stream.read_offset != stream.busy_offset ||
        stream.pending.size() >= kHeldAtMost) {
      stream.busy_offset = stream.read_offset;
      still.push_back(index);
      continue;
    }
    // Still: each write is told again, and what came before that is read.
    stream.busy = false;
    const std::string self = "/proc/self/fd/" + std::to_string(stream.fd);
    inotify_add_watch(inotify_, self.c_str(), kFileEvents);
    make_dirty(index);
  }
  busy_ = std::move(still);
  next_busy_look_ = now_ + kGather;
}

void FollowSource::look_when_due(Clock::time_point now) {
  if (now >= next_look_) {
    // The fallback for changes no event told of, a share of the paths at
    // a time (all of them when polling), and the old generations.
    const std::size_t count = paths_.size();
    std::size_t share = count;
    if (inotify_ >= 0) {
      share = std::max<std::size_t>(
          1, (count * kTick.count() + FollowSource::kLookCycleMs - 1) /
                 FollowSource::kLookCycleMs);
    }
    for (std::size_t i = 0; i < std::min(share, count); ++i) {
      look(look_cursor_++ % count);
    }
    end_old_streams(now);
    rewatch_folders();
    next_look_ =
        now +
        (inotify_ >= 0 ? kTick : std::chrono::milliseconds(kPollIntervalMs));
  }
  if (!busy_.empty() && now >= next_busy_look_) look_at_busy();
  if (!patterns_.empty() && now >= next_pattern_look_) {
    look_at_patterns();
    // Where inotify tells of files created in the patterns' folders, the
    // look at intervals is only the fallback.
    next_pattern_look_ =
        now + std::chrono::milliseconds(patterns_watched()
                                            ? FollowSource::kLookCycleMs
                                            : kPatternLookMs);
  }
}

Wake FollowSource::sleep_for_events(int slice_ms) {
  const Wake wake = wait_readable(inotify_, slice_ms);
  if (wake != Wake::readable) return wake;
  // Events that follow each other closely are taken together: at most one
  // wake a kGather.
  const Clock::time_point at = Clock::now();
  const Clock::time_point last = woken_at_;
  woken_at_ = at;
  if (at - last < kGather) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
        last + kGather - at);
    const Wake again = wait_readable(-1, static_cast<int>(rest.count()) + 1);
    if (again == Wake::snapshot || again == Wake::terminate) return again;
    woken_at_ = Clock::now();
  }
  return Wake::readable;
}

Wake FollowSource::wait(int timeout_ms) {
  const Clock::time_point start = Clock::now();
  bool looked = false;
  // Events that came meanwhile make the descriptor readable at once.
  bool events_due = false;
  for (;;) {
    if (caught_signal() != 0) return Wake::terminate;
    const Clock::time_point now = now_ = Clock::now();
    if (inotify_ >= 0 && events_due) drain_events();
    events_due = false;
    look_when_due(now);
    while (!dirty_.empty()) {
      const std::size_t index = dirty_.front();
      dirty_.pop_front();
      streams_[index].dirty = false;
      refill(index);
    }
    if (!ready_.empty() || failed_ != kNone) return Wake::readable;
    if (inotify_ < 0 && !looked) {
      // Polling: whatever came since the last look is seen at once.
      looked = true;
      for (std::size_t i = 0; i < paths_.size(); ++i) look(i);
      end_old_streams(now);
      continue;
    }
    auto slice =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_look_ - now)
            .count();
    if (!busy_.empty()) {
      slice = std::min<long long>(
          slice, std::chrono::duration_cast<std::chrono::milliseconds>(
                     next_busy_look_ - now)
                     .count());
    }
    if (timeout_ms >= 0) {
      const auto left =
          timeout_ms -
          std::chrono::duration_cast<std::chrono::milliseconds>(now - start)
              .count();
      if (left <= 0) return Wake::timeout;
      slice = std::min<long long>(slice, left);
    }
    const Wake wake =
        sleep_for_events(static_cast<int>(std::max<long long>(slice, 1)));
    if (wake == Wake::snapshot || wake == Wake::terminate) return wake;
    events_due = wake == Wake::readable;
  }
}

}  // namespace metrics_tee
