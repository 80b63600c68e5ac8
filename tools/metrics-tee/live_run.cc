/*
 * Keeps the progress of a run and turns its current metrics into text on request. The input loop
 * stores its counts in atomics, which the other threads read without a lock. snapshot() caches one
 * export under a mutex, keyed by version(), and render() formats that shared copy after the mutex
 * is released. page() and contents() only wrap render(), so their text is made when a sink is
 * supplied, while status_page() builds its text at once.
 */
#include "live_run.h"

#include <cstdio>

namespace metrics_tee {

namespace {

// Three decimals: 1500000000 ns becomes "1.500". The longest 64-bit value needs far fewer than 32
// characters.
std::string seconds_text(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e9);
  return text;
}

std::string_view content_type(Format format) {
  switch (format) {
    case Format::json:
      return "application/json";
    case Format::prometheus:
      return "text/plain; version=0.0.4; charset=utf-8";
    case Format::table:
      break;
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

// The renderers must stand in the order of Format's values, since render() picks one by casting
// the format to an index.
LiveRun::LiveRun(const ParallelTee& tee, bool self_metrics, bool keep_names)
    : tee_(tee),
      self_metrics_(self_metrics),
      keep_names_(keep_names),
      started_(std::chrono::steady_clock::now()),
      renderers_{SnapshotRenderer(Format::table),
                 SnapshotRenderer(Format::json),
                 SnapshotRenderer(Format::prometheus)} {}

void LiveRun::note_lines_read(std::uint64_t lines) {
  // An unchanged count leaves last_line_ns_ alone, so the time tells when lines last came, not
  // when the loop last called. A plain load and store are enough as long as only the input loop
  // writes.
  if (lines == lines_read_.load(std::memory_order_relaxed)) return;
  lines_read_.store(lines, std::memory_order_relaxed);
  const auto since = std::chrono::steady_clock::now() - started_;
  last_line_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(),
      std::memory_order_relaxed);
}

void LiveRun::note_input_ended() { input_ended_.store(true); }

std::uint64_t LiveRun::version() const {
  // Every folded marked line is either captured or malformed, so their sum
  // moves exactly when the registry may have changed.
  std::uint64_t version = tee_.captured() + tee_.malformed();
  // Ordinary lines then move the version too: 3 captured, 1 malformed and 10 read give 14.
  if (self_metrics_) version += lines_read_.load(std::memory_order_relaxed);
  return version;
}

std::shared_ptr<const LiveRun::Snapshot> LiveRun::snapshot() {
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  // Read before the export: the snapshot is then at least as new as its
  // version.
  const std::uint64_t now = version();
  // The null check matters before the first metric line: version() may be 0 then, the same as the
  // initial snapshot_version_.
  if (!snapshot_ || snapshot_version_ != now) {
    snapshot_.reset();  // the old one goes first, unless a request holds it
    // If the export throws, snapshot_ stays empty, so the next call exports again whatever the
    // version.
    snapshot_ = std::make_shared<const Snapshot>(tee_.export_metrics());
    snapshot_version_ = now;
  }
  return snapshot_;
}

bool LiveRun::render(Format format, const PieceSink& out) {
  // This reference keeps the export alive while it is rendered, even if another thread replaces
  // snapshot_ meanwhile.
  const std::shared_ptr<const Snapshot> metrics = snapshot();
  // Loaded after the snapshot, so the counts may already include lines that the exported metrics
  // do not.
  const SelfCounts counts{lines_read_.load(), tee_.captured(),
                          tee_.malformed()};
  const SelfCounts* self = self_metrics_ ? &counts : nullptr;
  if (!keep_names_) return metrics_tee::render(format, *metrics, self, out);
  return renderers_[static_cast<int>(format)].render(*metrics, self, out);
}

Contents LiveRun::contents(Format format) {
  // Captures `this`, so the LiveRun must outlive the returned Contents. Each call renders the
  // state of that moment.
  return [this, format](const PieceSink& out) { return render(format, out); };
}

Page LiveRun::page(Format format) {
  return {std::string(content_type(format)), nullptr, contents(format)};
}

Page LiveRun::status_page() const {
  // Read before the clock, so that a line noted in between cannot make the difference negative. It
  // is -1 until the first line is noted, which the JSON shows as null.
  const std::int64_t last = last_line_ns_.load(std::memory_order_relaxed);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - started_)
                               .count();
  std::string json =
      "{\"lines_read\": " + std::to_string(lines_read_.load()) +
      ", \"metric_lines\": " + std::to_string(tee_.captured()) +
      ", \"malformed_lines\": " + std::to_string(tee_.malformed()) +
      ", \"seconds_since_last_line\": " +
      (last < 0 ? std::string("null") : seconds_text(now - last)) +
      ", \"input_ended\": " + (input_ended_.load() ? "true" : "false") +
      ", \"uptime_seconds\": " + seconds_text(now) + "}\n";
  return {"application/json", std::make_shared<const std::string>(json), {}};
}

}  // namespace metrics_tee
