// The journal beside a snapshot: its header and records, written as a
// save appends them, and applied to the snapshot when it is read again.

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "program/state_entries.h"
#include "program/state_file.h"

namespace metrics_tee {

// The pieces of the file, made and read in state_entries.cc.
using namespace state_entries;

namespace {

constexpr const char* kJournalKey = "metrics-tee-journal";

}  // namespace

std::string journal_path(const std::string& path) {
  return path + kJournalSuffix;
}

std::string journal_header(std::uint64_t generation) {
  return json{{kJournalKey, kStateVersion}, {"generation", generation}}.dump() +
         "\n";
}

std::optional<std::string> journal_record(
    const SavedState& state, const std::vector<std::size_t>& changed,
    const std::vector<std::uint64_t>& gone, std::size_t limit) {
  json counts = json::object();
  put_counts(counts, state);
  std::string record = counts.dump();
  record.back() = ',';  // for the '}'
  record += "\"metrics\":[";
  std::size_t next = 0;  // of the histograms
  for (const std::size_t i : changed) {
    if (record.size() > limit) return std::nullopt;
    if (record.back() != '[') record += ',';
    record += metric_entry(state, i, next).dump();
  }
  record += "],\"gone\":" + json(gone).dump() +
            ",\"files\":" + files_json(state.files).dump() + "}\n";
  if (record.size() > limit) return std::nullopt;
  return record;
}

std::string journal_record(const SavedState& changed,
                           const std::vector<std::uint64_t>& gone) {
  std::vector<std::size_t> all(changed.metrics.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return *journal_record(changed, all, gone, SIZE_MAX);
}

namespace {

// Merges into `read`, in name order, the metrics `changed` by the journal
// (each replacing the snapshot's of its name) and leaves out those `gone`.
void merge(SavedState& read, std::map<std::string, ReadMetric>& changed,
           const std::set<std::uint64_t>& gone) {
  // Merged in name order: the snapshot's metrics that stay, and the
  // journal's.
  SavedState merged;
  std::size_t next = 0;  // of the snapshot's histograms
  auto update = changed.begin();
  for (std::size_t i = 0; i < read.metrics.size(); ++i) {
    ReadMetric kept;
    kept.metric = std::move(read.metrics[i]);
    kept.first_seen = read.first_seen[i];
    if (next < read.histograms.size() && read.histograms[next].metric == i) {
      kept.histogram = std::move(read.histograms[next++].state);
    }
    while (update != changed.end() && update->first < kept.metric.name) {
      append_metric(merged, std::move(update->second));
      ++update;
    }
    if (update != changed.end() && update->first == kept.metric.name) {
      append_metric(merged, std::move(update->second));
      ++update;
    } else if (gone.count(kept.first_seen) == 0) {
      append_metric(merged, std::move(kept));
    }
  }
  for (; update != changed.end(); ++update) {
    append_metric(merged, std::move(update->second));
  }
  read.metrics = std::move(merged.metrics);
  read.first_seen = std::move(merged.first_seen);
  read.histograms = std::move(merged.histograms);
}

// What the records of a journal change, gathered as they are read.
struct JournalChanges {
  std::map<std::string, ReadMetric> changed;  // by name
  std::set<std::uint64_t> gone;               // first_seen of each
  CanonicalScratch canonical;
};

// Reads the journal record `record` into `read` (its counts and files) and
// `changes` (its metrics), or says what is wrong with it.
std::optional<std::string> read_record(const json& record, SavedState& read,
                                       JournalChanges& changes) {
  if (std::optional<std::string> wrong = read_counts(record, read)) {
    return wrong;
  }
  const auto metrics = record.find("metrics");
  const auto removed = record.find("gone");
  if (metrics == record.end() || !metrics->is_array() ||
      removed == record.end() || !removed->is_array()) {
    return missing("metrics");
  }
  for (const json& key : *removed) {
    if (!key.is_number_unsigned()) return missing("gone");
    changes.gone.insert(key.get<std::uint64_t>());
    for (auto it = changes.changed.begin(); it != changes.changed.end();) {
      it = it->second.first_seen == key.get<std::uint64_t>()
               ? changes.changed.erase(it)
               : std::next(it);
    }
  }
  for (const json& entry : *metrics) {
    ReadMetric metric;
    if (std::optional<std::string> wrong =
            read_metric(entry, read.counts.lines, changes.canonical, metric)) {
      return wrong;
    }
    std::string name = metric.metric.name;
    changes.changed[std::move(name)] = std::move(metric);
  }
  return read_files(record, read.files);
}

}  // namespace

std::optional<std::string> apply_journal(std::string_view text,
                                         SavedState& state) {
  const std::size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos) return std::nullopt;  // torn
  const json header = json::parse(text.substr(0, header_end), nullptr,
                                  /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object() ||
      !header.contains(kJournalKey) || header[kJournalKey] != kStateVersion) {
    return std::string("journal: not a metrics-tee journal of version ") +
           std::to_string(kStateVersion);
  }
  const auto generation = count_at(header, "generation");
  if (!generation) return std::string("journal: no valid generation");
  // A journal of an older snapshot: what it holds is in the snapshot.
  if (*generation != state.generation) return std::nullopt;

  SavedState read = state;
  JournalChanges changes;
  std::size_t line = 1;
  for (std::size_t at = header_end + 1; at < text.size(); ++line) {
    const std::size_t end = text.find('\n', at);
    // A last record cut short was never whole: a crash came as it was
    // written, and the save it was is absent.
    if (end == std::string_view::npos) break;
    const json record = json::parse(text.substr(at, end - at), nullptr, false);
    at = end + 1;
    const std::string where = "journal line " + std::to_string(line + 1) + ": ";
    if (record.is_discarded() || !record.is_object()) {
      // The last record, not whole after a crash of the system (its pages
      // written out of order), is a save never made; one before it was
      // followed by others, and so was whole.
      if (at >= text.size()) break;
      return where + "not JSON";
    }
    if (std::optional<std::string> wrong = read_record(record, read, changes)) {
      return where + *wrong;
    }
  }
  if (!changes.changed.empty() || !changes.gone.empty()) {
    merge(read, changes.changed, changes.gone);
  }
  for (const std::uint64_t first_seen : read.first_seen) {
    if (first_seen >= read.counts.lines) return missing("metric: first_seen");
  }
  if (std::optional<std::string> wrong = count_fault(read)) {
    return "journal: " + *wrong;
  }
  state = std::move(read);
  return std::nullopt;
}

}  // namespace metrics_tee
