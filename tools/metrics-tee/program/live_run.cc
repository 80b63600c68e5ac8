#include "program/live_run.h"

#include <malloc.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

namespace metrics_tee {

namespace {

// `ns` in seconds, to the millisecond.
double milliseconds_rounded(std::int64_t ns) {
  return std::round(static_cast<double>(ns) / 1e6) / 1e3;
}

}  // namespace

LiveRun::LiveRun(ShardedFold& fold, bool self_metrics)
    : fold_(fold),
      self_metrics_(self_metrics),
      started_(std::chrono::steady_clock::now()) {
  if (fold.options().expire_seconds) {
    ledger_ = std::make_unique<FamilyLedger>();
  }
}

void LiveRun::note_lines_read(std::uint64_t lines) {
  if (lines == lines_read_.load(std::memory_order_relaxed)) return;
  lines_read_.store(lines, std::memory_order_relaxed);
  const auto since = std::chrono::steady_clock::now() - started_;
  last_line_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(),
      std::memory_order_relaxed);
}

void LiveRun::note_lines_added(std::uint64_t added) {
  if (added == lines_added_) return;
  lines_added_ = added;
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::lock_guard<std::mutex> lock(times_mutex_);
  // One mark a second at most, so that the marks stay few in a long run.
  if (!marks_.empty() && static_cast<std::int64_t>(last_mark_seconds_) ==
                             static_cast<std::int64_t>(now)) {
    marks_.back().position = added;
  } else {
    if (marks_.size() == kMarksAChunk) {
      sealed_marks_.push_back(
          std::make_shared<const std::vector<InputMark>>(std::move(marks_)));
      marks_.clear();
      marks_.reserve(kMarksAChunk);
    }
    marks_.push_back({added, now});
    last_mark_seconds_ = now;
  }
  times_changed_ = true;
}

void LiveRun::note_input_ended() { input_ended_.store(true); }

std::uint64_t LiveRun::version() const {
  // Every folded marked line is either captured or malformed, so their sum
  // moves exactly when the registry may have changed.
  std::uint64_t version =
      fold_.captured() + fold_.malformed() + fold_.expired();
  if (self_metrics_) {
    version += lines_read_.load(std::memory_order_relaxed) +
               self_changes_.load(std::memory_order_relaxed);
  }
  return version;
}

void LiveRun::add_self_families(SelfFamilies add) {
  const std::lock_guard<std::mutex> lock(exposition_mutex_);
  self_families_.push_back(std::move(add));
  exposition_.reset();  // built without them
}

std::shared_ptr<const Exposition> LiveRun::exposition(
    std::optional<Clock::time_point> since) {
  return exposition(Reuse{false, since});
}

std::shared_ptr<const Exposition> LiveRun::exposition(Reuse reuse) {
  const std::lock_guard<std::mutex> lock(exposition_mutex_);
  // Read before the export: the exposition is then at least as new as its
  // version.
  const std::uint64_t now = version();
  const Clock::time_point taken = Clock::now();
  if (exposition_ && exposition_version_ == now) return exposition_;
  if (reuse.shared && exposition_ && exposition_.use_count() > 1 &&
      !previous_.expired()) {
    return exposition_;
  }
  if (reuse.since && exposition_ && exposition_taken_ >= *reuse.since) {
    return exposition_;
  }
  // The old one goes first, unless a reader holds it.
  previous_ = exposition_;
  exposition_.reset();
  std::optional<SelfCounts> self;
  if (self_metrics_) {
    self = SelfCounts{lines_read_.load(), fold_.captured(), fold_.malformed()};
    const FoldOptions& options = fold_.options();
    FoldSelfCounts counts;
    if (options.max_series != 0) counts.dropped = fold_.dropped();
    if (options.expire_seconds) counts.expired = fold_.expired();
    append_fold_families(counts, self->more);
    for (const SelfFamilies& add : self_families_) add(self->more);
    self->more.push_back(build_info_family());
  }
  {
    const std::lock_guard<std::mutex> times_lock(times_mutex_);
    if (times_changed_ || !published_times_) {
      auto times = std::make_shared<InputTimes>();
      times->chunks.reserve(sealed_marks_.size() + 1);
      times->chunks = sealed_marks_;
      times->chunks.push_back(
          std::make_shared<const std::vector<InputMark>>(marks_));
      published_times_ = std::move(times);
      times_changed_ = false;
    }
  }
  auto metrics = std::make_shared<Exposition::Snapshot>();
  auto first_seen = std::make_shared<Exposition::FirstSeen>();
  auto histograms = std::make_shared<SnapshotHistograms>();
  fold_.export_metrics(*metrics, *first_seen, *histograms);
  exposition_ = std::make_shared<const Exposition>(
      std::move(metrics), std::move(first_seen), self, published_times_,
      std::move(histograms), ledger_.get());
  exposition_version_ = now;
  exposition_taken_ = taken;
  return exposition_;
}

// A write under way, counted from its first piece to its end.
class LiveRun::TrackedSource final : public PieceSource {
 public:
  TrackedSource(LiveRun& run, std::unique_ptr<PieceSource> source)
      : run_(run), source_(std::move(source)) {}
  ~TrackedSource() override {
    source_.reset();  // the state it held goes first
    if (started_) run_.end_write();
  }
  TrackedSource(const TrackedSource&) = delete;
  TrackedSource& operator=(const TrackedSource&) = delete;

  // Counted from the first piece: a source never read (the answer to a
  // HEAD) takes no state and frees nothing.
  bool next(std::string& piece) override {
    if (!started_) {
      started_ = true;
      ++run_.writes_;
    }
    return source_->next(piece);
  }

 private:
  LiveRun& run_;
  std::unique_ptr<PieceSource> source_;
  bool started_ = false;
};

void LiveRun::end_write() {
  // The last write of a burst: what the writes and any state they held
  // last freed goes back to the system, rather than stay with the process
  // until the next burst.
  if (writes_.fetch_sub(1) == 1) malloc_trim(0);
}

std::unique_ptr<PieceSource> LiveRun::source(Format format, Reuse reuse) {
  return std::make_unique<TrackedSource>(
      *this,
      exposition_source(format, [this, reuse] { return exposition(reuse); }));
}

std::unique_ptr<PieceSource> LiveRun::scrape(Format format) {
  return source(format, Reuse{true, std::nullopt});
}

Contents LiveRun::contents(Format format,
                           std::optional<Clock::time_point> since) {
  return [this, format, since](const PieceSink& out) {
    const std::unique_ptr<PieceSource> text =
        source(format, Reuse{false, since});
    return drain(*text, out);
  };
}

std::string LiveRun::followed_files() const {
  const std::lock_guard<std::mutex> lock(files_mutex_);
  return files_json_ ? files_json_() : std::string();
}

std::string LiveRun::status_json() const {
  const std::int64_t last = last_line_ns_.load(std::memory_order_relaxed);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - started_)
                               .count();
  nlohmann::ordered_json status;
  status["lines_read"] = lines_read_.load();
  status["metric_lines"] = fold_.captured();
  status["malformed_lines"] = fold_.malformed();
  status["seconds_since_last_line"] =
      last < 0 ? nlohmann::ordered_json()
               : nlohmann::ordered_json(milliseconds_rounded(now - last));
  status["input_ended"] = input_ended_.load();
  status["uptime_seconds"] = milliseconds_rounded(now);
  if (const std::string files = followed_files(); !files.empty()) {
    status["files"] = nlohmann::ordered_json::parse(files);
  }
  // One line, spaced as readers of earlier runs have it.
  std::string text = "{";
  for (const auto& [key, value] : status.items()) {
    if (text.size() > 1) text += ", ";
    text += nlohmann::ordered_json(key).dump() + ": " + value.dump();
  }
  return text + "}\n";
}

}  // namespace metrics_tee
