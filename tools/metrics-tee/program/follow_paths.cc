// The paths a FollowSource follows: their spelling, the folders watched for
// them, what a look at a path finds (a file appeared, rotated away), and the
// files a pattern matches, now and later.

#include <errno.h>
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/log.h"
#include "program/follow_parts.h"

namespace metrics_tee {

using namespace follow_parts;

namespace follow_parts {

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A name such as "/a.log" needs its own case: substr(0, 0) would give an empty folder name.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace follow_parts

bool is_follow_pattern(const std::string& argument) {
  return argument.find_first_of("*?[") != std::string::npos;
}

std::string absolute_path(const std::string& path) {
  std::string whole;
  if (path.empty() || path[0] != '/') {
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr) whole = here;
  }
  whole += '/';
  whole += path;
  std::string out;
  // Splits at each '/' and joins the parts again, which drops empty and "." ones: "./logs//a.log"
  // in /srv becomes "/srv/logs/a.log". A ".." is kept here, since taking it out by text alone
  // would be wrong behind a symlinked folder; realpath() below settles it.
  for (std::size_t at = 0; at < whole.size();) {
    std::size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    const std::string_view part(whole.data() + at, end - at);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    at = end + 1;
  }
  if (out.empty()) return "/";
  // The folder as the system resolves it, where it exists: "..", and a
  // symlink on the way, name it one way only.
  const std::size_t slash = out.rfind('/');
  const std::string folder = slash == 0 ? "/" : out.substr(0, slash);
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) return out;
  // The last name is not resolved, so a symlink at the path itself keeps its own name, and a file
  // that does not exist yet still gets its final spelling.
  const std::string base = out.substr(slash + 1);
  // When the folder resolves to "/", a further slash would give "//a.log", a second key for the
  // same path.
  return std::string(resolved) + (resolved[1] == '\0' ? "" : "/") + base;
}

std::optional<std::string> same_file_named_twice(
    const std::vector<std::string>& arguments) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, const std::string*> seen;
  for (const std::string& argument : arguments) {
    struct stat status;
    if (is_follow_pattern(argument) || stat(argument.c_str(), &status) != 0) {
      continue;
    }
    // stat() follows symlinks, so a link and its target give the same key. When the key is there
    // already, emplace() leaves the earlier argument in place for the message.
    const auto [at, added] =
        seen.emplace(std::make_pair(status.st_dev, status.st_ino), &argument);
    if (!added) {
      // Its lines would be counted twice.
      return "--follow: '" + *at->second + "' and '" + argument +
             "' name the same file";
    }
  }
  return std::nullopt;
}

void FollowSource::watch_folder(const std::string& folder) {
  // The folder is recorded with -1 even when no watch can be made, so that rewatch_folders() finds
  // it and tries again. A folder already watched is left as it is.
  const auto [at, added] = folders_.emplace(folder, -1);
  if (inotify_ < 0 || at->second >= 0) return;
  at->second = inotify_add_watch(inotify_, folder.c_str(), kFolderEvents);
  if (at->second >= 0) folder_watches_[at->second] = folder;
}

void FollowSource::rewatch_folders() {
  if (inotify_ < 0) return;
  for (auto& [folder, watch] : folders_) {
    // The key exists already, so watch_folder() adds nothing to the map being walked here.
    if (watch < 0) watch_folder(folder);
  }
}

std::size_t FollowSource::add_path(const std::string& spelling,
                                   const Resume* resume) {
  std::string absolute = absolute_path(spelling);
  const auto known = path_index_.find(absolute);
  // A path already followed under another spelling keeps its index, its stream and its counts.
  if (known != path_index_.end()) return known->second;
  const std::size_t index = paths_.size();
  {
    // files_json() may walk the deque from another thread, so it must not grow meanwhile. Elements
    // already there do not move.
    const std::lock_guard<std::mutex> lock(paths_mutex_);
    Path& path = paths_.emplace_back();
    path.spelling = spelling;
    path.absolute = std::move(absolute);
  }
  path_index_.emplace(paths_[index].absolute, index);
  // The folder is watched before the file is opened: a file created between a failed open and a
  // later watch would bring no event.
  watch_folder(folder_of(paths_[index].absolute));
  const FollowedFile* from = nullptr;
  if (resume != nullptr) {
    auto found = resume->find(paths_[index].absolute);
    if (found == resume->end()) found = resume->find(spelling);
    if (found != resume->end()) from = &found->second;
  }
  // The result is not needed: when nothing can be opened, the path stays listed with no current
  // stream, and look() tries again.
  open_path(index, from);
  return index;
}

bool FollowSource::open_path(std::size_t path_index,
                             const FollowedFile* resume) {
  const std::size_t index =
      open_stream(path_index, paths_[path_index].absolute, resume);
  if (index == kNone) return false;
  paths_[path_index].current = index;
  return true;
}

void FollowSource::adopt_moved(std::size_t path_index,
                               const std::string& moved_to) {
  struct stat status;
  // A file in seen_ has been read under some name before; adopting it again would count its lines
  // twice.
  if (stat(moved_to.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      seen_.count({status.st_dev, status.st_ino}) != 0) {
    return;
  }
  for (const Stream& stream : streams_) {
    if (stream.fd >= 0 && stream.device == status.st_dev &&
        stream.inode == status.st_ino) {
      return;  // read already
    }
  }
  // A file that was at the path and renamed away before it was opened: read
  // as a rotated-away one.
  const std::size_t index = open_stream(path_index, moved_to, nullptr);
  if (index == kNone) return;
  // The path's current stream is left alone, so a newer file at the path is followed beside this
  // one.
  streams_[index].old = true;
  old_.push_back(index);
}

void FollowSource::look(std::size_t path_index) {
  Path& path = paths_[path_index];
  if (path.error != 0) return;
  if (path.current == kNone) {
    if (open_path(path_index, nullptr)) {
      say(path.spelling, "appeared: following it from its start");
    }
    return;
  }
  const Stream& stream = streams_[path.current];
  struct stat status;
  if (stat(path.absolute.c_str(), &status) != 0) {
    // Nothing at the path: the file open is read on.
    make_dirty(path.current);
    return;
  }
  if (status.st_dev != stream.device || status.st_ino != stream.inode) {
    rotate(path_index);
  } else if (static_cast<std::uint64_t>(status.st_size) != stream.read_offset ||
             stream.pending.size() >= kHeldAtMost) {
    // Any difference in size counts: with 5000 bytes read, a size of 5200 means more to read and
    // 300 means a truncated file. A stream that already holds 262144 bytes is queued even when the
    // sizes agree.
    make_dirty(path.current);
  }
}

void FollowSource::rotate(std::size_t path_index) {
  const std::size_t was = paths_[path_index].current;
  {
    // The reference ends with this block because open_path() below may make streams_ grow, which
    // moves its elements. The steps after it use the index.
    Stream& old = streams_[was];
    old.old = true;
    old.grew_at = now_;
    old_.push_back(was);
  }
  // Cleared before the new file is opened: if that fails, look() sees a path with nothing open and
  // tries again.
  paths_[path_index].current = kNone;
  // What the old file got meanwhile is read first.
  refill(was);
  if (settings_.rotate_grace.count() == 0) end_stream(was);
  if (open_path(path_index, nullptr)) {
    say(paths_[path_index].spelling,
        "rotated: following the new file from its start");
  }
}

bool FollowSource::patterns_watched() const {
  if (inotify_ < 0) return false;
  for (const std::string& pattern : patterns_) {
    const auto folder = folders_.find(folder_of(absolute_path(pattern)));
    if (folder == folders_.end() || folder->second < 0) return false;
  }
  return true;
}

void FollowSource::look_at_patterns() {
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    glob_t found;
    std::memset(&found, 0, sizeof found);
    const int result = glob(patterns_[i].c_str(), GLOB_NOSORT, nullptr, &found);
    std::size_t matches = 0;
    for (std::size_t m = 0; result == 0 && m < found.gl_pathc; ++m) {
      const std::string match = found.gl_pathv[m];
      // Counted before the checks, so that files followed already and unreadable ones keep the
      // pattern from being reported as waiting. Only what is not a regular file is taken back.
      ++matches;
      if (path_index_.count(absolute_path(match)) != 0) continue;
      struct stat status;
      if (stat(match.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        --matches;
        continue;
      }
      if (access(match.c_str(), R_OK) != 0) {
        // One unreadable match does not end the follow of the others.
        if (unreadable_.insert(match).second) {
          const int error = errno;
          log_warn(match + ": " + std::strerror(error) + ": left out");
        }
        continue;
      }
      // The file open under another name already, as a rotated-away one
      // is: not taken for a new one.
      bool open_already = false;
      for (const Stream& stream : streams_) {
        if (stream.fd >= 0 && stream.device == status.st_dev &&
            stream.inode == status.st_ino) {
          open_already = true;
          break;
        }
      }
      if (open_already) continue;
      const std::size_t added = add_path(match, &resume_);
      // Files found during start() are not announced, since they did not appear later.
      if (started_) {
        say(paths_[added].spelling, "appeared: following it from its start");
      }
    }
    globfree(&found);
    if (matches == 0 && !pattern_waiting_[i]) {
      // Said once for each stretch without a match; a later match clears the flag, so the next
      // such stretch is said again.
      pattern_waiting_[i] = true;
      if (settings_.report) {
        log_info("waiting for " + patterns_[i]);
      }
    } else if (matches != 0) {
      pattern_waiting_[i] = false;
    }
  }
}

}  // namespace metrics_tee
