// The pieces the state file and its journal are made of, as JSON: a metric
// entry, the followed files, the line counts; written, and read back
// trusting nothing in them. Shared by the snapshot (state_snapshot.cc) and
// the journal (state_journal.cc); no caller outside these.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_STATE_ENTRIES_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_STATE_ENTRIES_H_

#include <metrics/metric.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/histogram.h"
#include "model/prometheus_labels.h"
#include "program/follow_source.h"
#include "program/state_file.h"

namespace metrics_tee {
namespace state_entries {

// Written in the order of its fields here, for a reader of the file.
using json = nlohmann::ordered_json;

// The entry of metric `i` of `state`, whose histogram, if it has one, is
// state.histograms[next]: `next` then moves on.
json metric_entry(const SavedState& state, std::size_t i, std::size_t& next);

// The "files" array of `files`.
json files_json(const std::vector<FollowedFile>& files);

// Puts the line counts of `state` into `object`.
void put_counts(json& object, const SavedState& state);

// The unsigned whole number at `key` of `object`, or nothing.
std::optional<std::uint64_t> count_at(const json& object, const char* key);

// "no valid WHAT", the start of most of what the readers say.
std::string missing(const std::string& what);

// Room reused from one name check to the next.
struct CanonicalScratch {
  LabelledName parts;
  std::string text;
};

// The counts of `object` into `read`, or what is wrong with them.
std::optional<std::string> read_counts(const json& object, SavedState& read);

// One metric entry as read, checked on its own.
struct ReadMetric {
  vorel::metrics::MetricEvent metric;
  std::uint64_t first_seen = 0;
  std::optional<HistogramState> histogram;
};

// Reads the metric entry `entry` of a fold of `lines` lines into `out`, or
// says what is wrong with it.
std::optional<std::string> read_metric(const json& entry, std::uint64_t lines,
                                       CanonicalScratch& canonical,
                                       ReadMetric& out);

// Whether an entry of a metric without a histogram, its fields as read
// from it, passes read_metric()'s checks in a fold of `lines` lines; if it
// does, it is read into `out`.
bool read_plain_metric(std::string_view name, std::string_view type,
                       double value, std::uint64_t first_seen,
                       std::uint64_t lines, CanonicalScratch& canonical,
                       ReadMetric& out);

// Appends `read` to the metrics of `state` (and its histogram, if any).
void append_metric(SavedState& state, ReadMetric&& read);

// The "files" of `object` into `out`, or what is wrong with them.
std::optional<std::string> read_files(const json& object,
                                      std::vector<FollowedFile>& out);

// What is wrong with counts that the options of the state's own signature
// cannot have made: lines dropped without --max-series, series expired
// without --expire.
std::optional<std::string> count_fault(const SavedState& state);

}  // namespace state_entries
}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_STATE_ENTRIES_H_
