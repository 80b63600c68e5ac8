#include "state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "exposition.h"
#include "output.h"
#include "prometheus_labels.h"
#include "text_escape.h"

namespace metrics_tee {

namespace {

// Written in the order of its fields here, for a reader of the file.
using json = nlohmann::ordered_json;
using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

constexpr const char* kFormatKey = "metrics-tee-state";
constexpr const char* kJournalKey = "metrics-tee-journal";

std::optional<MetricType> type_named(std::string_view name) {
  for (const MetricType type : {MetricType::counter, MetricType::gauge,
                                MetricType::unrecognized, kHistogramType}) {
    if (type_name(type) == name) return type;
  }
  return std::nullopt;
}

// A value as JSON: a number, which reads back as the same double, or for
// what JSON has no number for, "NaN", "+Inf" or "-Inf".
json value_json(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return value;
}

std::optional<double> value_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value == "NaN") return std::nan("");
  if (value == "+Inf") return HUGE_VAL;
  if (value == "-Inf") return -HUGE_VAL;
  return std::nullopt;
}

char hex_digit(unsigned n) { return "0123456789abcdef"[n & 15]; }

// Names and paths are byte strings: one that is not UTF-8, which JSON
// strings must be, is kept as KEY_hex, two hex digits a byte, instead of
// KEY.
void put_bytes(json& entry, const std::string& key, const std::string& bytes) {
  try {
    // dump() refuses what is not UTF-8.
    static_cast<void>(json(bytes).dump());
    entry[key] = bytes;
  } catch (const json::type_error&) {
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      hex += hex_digit(byte >> 4);
      hex += hex_digit(byte);
    }
    entry[key + "_hex"] = hex;
  }
}

std::optional<std::string> bytes_at(const json& entry, const std::string& key) {
  if (const auto text = entry.find(key); text != entry.end()) {
    if (!text->is_string()) return std::nullopt;
    return text->get<std::string>();
  }
  const auto hex = entry.find(key + "_hex");
  if (hex == entry.end() || !hex->is_string()) return std::nullopt;
  const std::string& digits = hex->get_ref<const std::string&>();
  if (digits.size() % 2 != 0 ||
      digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The unsigned whole number at `key` of `object`, or nothing.
std::optional<std::uint64_t> count_at(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) {
    return std::nullopt;
  }
  return found->get<std::uint64_t>();
}

// The "histogram" of a metric entry whose value, its count, is `count`:
// finite ascending bounds, a count for each bucket and one for +Inf, adding
// up to `count`; or nothing.
std::optional<HistogramState> histogram_of(const json& entry, double count) {
  const auto found = entry.find("histogram");
  if (found == entry.end() || !found->is_object()) return std::nullopt;
  const json& histogram = *found;
  const auto bounds = histogram.find("bounds");
  const auto buckets = histogram.find("buckets");
  const auto sum = histogram.find("sum");
  if (bounds == histogram.end() || !bounds->is_array() || bounds->empty() ||
      buckets == histogram.end() || !buckets->is_array() ||
      buckets->size() != bounds->size() + 1 || sum == histogram.end()) {
    return std::nullopt;
  }
  auto read_bounds = std::make_shared<HistogramBounds>();
  for (const json& bound : *bounds) {
    if (!bound.is_number() || !std::isfinite(bound.get<double>()) ||
        (!read_bounds->empty() && bound.get<double>() <= read_bounds->back())) {
      return std::nullopt;
    }
    read_bounds->push_back(bound.get<double>());
  }
  HistogramState state(std::move(read_bounds));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < buckets->size(); ++i) {
    const json& bucket = (*buckets)[i];
    if (!bucket.is_number_unsigned()) return std::nullopt;
    state.buckets[i] = bucket.get<std::uint64_t>();
    // A count past 2^64 would wrap into one that seems to add up.
    if (total + state.buckets[i] < total) return std::nullopt;
    total += state.buckets[i];
  }
  const std::optional<double> read_sum = value_of(*sum);
  if (!read_sum || static_cast<double>(total) != count) return std::nullopt;
  state.sum = *read_sum;
  state.count = total;
  return state;
}

std::string missing(const std::string& what) { return "no valid " + what; }

struct CanonicalScratch {
  LabelledName parts;
  std::string text;
};

// What makes `name` one that no line folds under, if anything: empty, a
// space or a newline in it (a line's name holds neither), or labels not
// spelled as the fold spells them (sorted, no empty value), which would
// make a second series of one. Other bytes, control characters in label
// values too, come through the line format as they are.
std::optional<std::string> name_fault(const std::string& name,
                                      CanonicalScratch& scratch) {
  if (name.empty()) return std::string("empty");
  if (name.find(' ') != std::string::npos) return std::string("a space");
  if (name.find('\n') != std::string::npos) return std::string("a newline");
  if (!name.empty() && name.back() == '}' &&
      canonical_labelled_name(name, scratch.parts, scratch.text) &&
      scratch.text != name) {
    return "labels not in the fold's spelling, '" +
           terminal_safe(scratch.text) + "'";
  }
  return std::nullopt;
}

// Whether the fold options that `signature` spells have one `option`.
bool has_option(const std::string& signature, std::string_view option) {
  const std::string line = "\n" + signature;
  return line.find("\n" + std::string(option) + " ") != std::string::npos;
}

// What is wrong with counts that the options of the state's own signature
// cannot have made: lines dropped without --max-series, series expired
// without --expire.
std::optional<std::string> count_fault(const SavedState& state) {
  if (state.counts.dropped != 0 &&
      !has_option(state.fold_signature, "max-series")) {
    return std::string("no valid line counts: dropped: ") +
           std::to_string(state.counts.dropped) + " without --max-series";
  }
  if (state.counts.expired != 0 &&
      !has_option(state.fold_signature, "expire")) {
    return std::string("no valid line counts: expired: ") +
           std::to_string(state.counts.expired) + " without --expire";
  }
  return std::nullopt;
}

// fold_options_text(), one option a line, as "A; B".
std::string one_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) {
    text.replace(at, 1, "; ");
  }
  return text;
}

}  // namespace

namespace {

// The entry of metric `i` of `state`, whose histogram, if it has one, is
// state.histograms[next]: `next` then moves on.
json metric_entry(const SavedState& state, std::size_t i, std::size_t& next) {
  while (next < state.histograms.size() && state.histograms[next].metric < i) {
    ++next;
  }
  const MetricEvent& metric = state.metrics[i];
  json entry = json::object();
  put_bytes(entry, "name", metric.name);
  entry["type"] = std::string(type_name(metric.type));
  entry["value"] = value_json(metric.value);
  entry["first_seen"] = state.first_seen[i];
  if (next < state.histograms.size() && state.histograms[next].metric == i) {
    const HistogramState& histogram = state.histograms[next++].state;
    json bounds = json::array();
    for (const double bound : *histogram.bounds) bounds.push_back(bound);
    entry["histogram"] = {{"bounds", std::move(bounds)},
                          {"buckets", histogram.buckets},
                          {"sum", value_json(histogram.sum)}};
  }
  return entry;
}

json files_json(const std::vector<FollowedFile>& files) {
  json entries = json::array();
  for (const FollowedFile& file : files) {
    json entry = json::object();
    put_bytes(entry, "path", file.path);
    if (file.open) {
      entry["device"] = file.identity.device;
      entry["inode"] = file.identity.inode;
      entry["fingerprint_size"] = file.identity.fingerprint_size;
      entry["fingerprint"] = file.identity.fingerprint;
      entry["offset"] = file.offset;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void put_counts(json& object, const SavedState& state) {
  object["lines_read"] = state.lines_read;
  object["lines_added"] = state.counts.lines;
  object["captured"] = state.counts.captured;
  object["malformed"] = state.counts.malformed;
  object["dropped"] = state.counts.dropped;
  object["expired"] = state.counts.expired;
}

// The counts of `object` into `read`, or what is wrong with them.
std::optional<std::string> read_counts(const json& object, SavedState& read) {
  const auto lines_read = count_at(object, "lines_read");
  const auto lines = count_at(object, "lines_added");
  const auto captured = count_at(object, "captured");
  const auto malformed = count_at(object, "malformed");
  const auto dropped = count_at(object, "dropped");
  const auto expired = count_at(object, "expired");
  if (!lines_read || !lines || !captured || !malformed || !dropped ||
      !expired || *captured + *malformed > *lines || *dropped > *captured) {
    return missing("line counts");
  }
  read.lines_read = *lines_read;
  read.counts = {*lines, *captured, *malformed, *dropped, *expired};
  return std::nullopt;
}

// One metric entry as read, checked on its own.
struct ReadMetric {
  MetricEvent metric;
  std::uint64_t first_seen = 0;
  std::optional<HistogramState> histogram;
};

// Reads the metric entry `entry` of a fold of `lines` lines into `out`, or
// says what is wrong with it.
std::optional<std::string> read_metric(const json& entry, std::uint64_t lines,
                                       CanonicalScratch& canonical,
                                       ReadMetric& out) {
  if (!entry.is_object()) return missing("metric");
  const std::optional<std::string> name = bytes_at(entry, "name");
  const auto type = entry.find("type");
  const auto value = entry.find("value");
  const std::optional<std::uint64_t> first_seen = count_at(entry, "first_seen");
  if (!name || type == entry.end() || !type->is_string() ||
      value == entry.end() || !first_seen || *first_seen >= lines) {
    return missing("metric");
  }
  if (std::optional<std::string> wrong = name_fault(*name, canonical)) {
    return "no valid metric: '" + terminal_safe(*name) + "': name: " + *wrong;
  }
  const std::optional<MetricType> kind = type_named(type->get<std::string>());
  const std::optional<double> number = value_of(*value);
  if (!kind || !number) {
    return missing("metric: '" + terminal_safe(*name) + "'");
  }
  out.histogram.reset();
  if (*kind == kHistogramType) {
    out.histogram = histogram_of(entry, *number);
    if (!out.histogram) {
      return missing("histogram: '" + terminal_safe(*name) + "'");
    }
  } else if (entry.contains("histogram")) {
    return missing("metric: '" + terminal_safe(*name) + "'");
  }
  out.metric = MetricEvent(*name, *kind, *number);
  out.first_seen = *first_seen;
  return std::nullopt;
}

void append_metric(SavedState& state, ReadMetric&& read) {
  if (read.histogram) {
    state.histograms.push_back(
        {state.metrics.size(), std::move(*read.histogram)});
  }
  state.metrics.push_back(std::move(read.metric));
  state.first_seen.push_back(read.first_seen);
}

std::optional<std::string> read_files(const json& object,
                                      std::vector<FollowedFile>& out) {
  const auto files = object.find("files");
  if (files == object.end() || !files->is_array()) return missing("files");
  std::vector<FollowedFile> read;
  for (const json& entry : *files) {
    const std::optional<std::string> path =
        entry.is_object() ? bytes_at(entry, "path") : std::nullopt;
    if (!path) return missing("file");
    FollowedFile& file = read.emplace_back();
    file.path = *path;
    if (!entry.contains("offset")) continue;
    const auto device = count_at(entry, "device");
    const auto inode = count_at(entry, "inode");
    const auto size = count_at(entry, "fingerprint_size");
    const auto fingerprint = count_at(entry, "fingerprint");
    const auto offset = count_at(entry, "offset");
    if (!device || !inode || !size || !fingerprint || !offset ||
        *size > *offset) {
      return missing("file: '" + terminal_safe(file.path) + "'");
    }
    file.open = true;
    file.identity = {*device, *inode, *size, *fingerprint};
    file.offset = *offset;
  }
  out = std::move(read);
  return std::nullopt;
}

}  // namespace

Contents state_contents(const SavedState& state) {
  return [&state](const PieceSink& sink) {
    // The head, up to the metrics, as one object without its closing brace;
    // then each metric entry on its own, so that no text of the whole
    // state, nor any tree of it, is ever made.
    json head = {{kFormatKey, kStateVersion},
                 {"fold", state.fold_signature},
                 {"generation", state.generation}};
    put_counts(head, state);
    std::string piece = head.dump(1);
    piece.pop_back();  // '}'
    piece += ",\n \"metrics\": [";
    std::size_t next = 0;  // of the histograms
    for (std::size_t i = 0; i < state.metrics.size(); ++i) {
      piece += i == 0 ? "\n  " : ",\n  ";
      piece += metric_entry(state, i, next).dump();
      if (piece.size() >= kMaxPieceSize / 2) {
        if (!sink(piece)) return false;
        piece.clear();
      }
    }
    piece += state.metrics.empty() ? "],\n \"files\": " : "\n ],\n \"files\": ";
    piece += files_json(state.files).dump();
    piece += "\n}\n";
    return sink(piece);
  };
}

std::string state_text(const SavedState& state) {
  std::string text;
  state_contents(state)([&text](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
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

std::optional<std::string> parse_state(std::string_view text,
                                       SavedState& state) {
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::string("not JSON");
  if (!root.is_object() || !root.contains(kFormatKey)) {
    return std::string("not a metrics-tee state file");
  }
  const json& version = root[kFormatKey];
  if (!version.is_number_integer() ||
      version.get<long long>() != kStateVersion) {
    return "format version " + version.dump() +
           ", and this metrics-tee reads "
           "version " +
           std::to_string(kStateVersion) + " only";
  }
  SavedState read;
  const auto fold = root.find("fold");
  if (fold == root.end() || !fold->is_string()) return missing("fold");
  read.fold_signature = fold->get<std::string>();
  if (root.contains("generation")) {
    const auto generation = count_at(root, "generation");
    if (!generation) return missing("generation");
    read.generation = *generation;
  }
  if (std::optional<std::string> wrong = read_counts(root, read)) return wrong;

  const auto metrics = root.find("metrics");
  if (metrics == root.end() || !metrics->is_array()) return missing("metrics");
  read.metrics.reserve(metrics->size());
  read.first_seen.reserve(metrics->size());
  CanonicalScratch canonical;
  ReadMetric metric;
  for (const json& entry : *metrics) {
    if (std::optional<std::string> wrong =
            read_metric(entry, read.counts.lines, canonical, metric)) {
      return wrong;
    }
    // Written in name order, so a name twice is next to itself.
    if (!read.metrics.empty() &&
        !(read.metrics.back().name < metric.metric.name)) {
      if (read.metrics.back().name == metric.metric.name) {
        return "metric '" + terminal_safe(metric.metric.name) + "' twice";
      }
      return "metric '" + terminal_safe(metric.metric.name) +
             "' out of name order";
    }
    append_metric(read, std::move(metric));
  }
  if (std::optional<std::string> wrong = read_files(root, read.files)) {
    return wrong;
  }
  if (std::optional<std::string> wrong = count_fault(read)) return wrong;
  state = std::move(read);
  return std::nullopt;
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
  std::map<std::string, ReadMetric> changed;  // by name
  std::set<std::uint64_t> gone;               // first_seen of each
  CanonicalScratch canonical;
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
    if (std::optional<std::string> wrong = read_counts(record, read)) {
      return where + *wrong;
    }
    const auto metrics = record.find("metrics");
    const auto removed = record.find("gone");
    if (metrics == record.end() || !metrics->is_array() ||
        removed == record.end() || !removed->is_array()) {
      return where + missing("metrics");
    }
    for (const json& key : *removed) {
      if (!key.is_number_unsigned()) return where + missing("gone");
      gone.insert(key.get<std::uint64_t>());
      for (auto it = changed.begin(); it != changed.end();) {
        it = it->second.first_seen == key.get<std::uint64_t>()
                 ? changed.erase(it)
                 : std::next(it);
      }
    }
    for (const json& entry : *metrics) {
      ReadMetric metric;
      if (std::optional<std::string> wrong =
              read_metric(entry, read.counts.lines, canonical, metric)) {
        return where + *wrong;
      }
      std::string name = metric.metric.name;
      changed[std::move(name)] = std::move(metric);
    }
    if (std::optional<std::string> wrong = read_files(record, read.files)) {
      return where + *wrong;
    }
  }
  if (!changed.empty() || !gone.empty()) merge(read, changed, gone);
  for (const std::uint64_t first_seen : read.first_seen) {
    if (first_seen >= read.counts.lines) return missing("metric: first_seen");
  }
  if (std::optional<std::string> wrong = count_fault(read)) {
    return "journal: " + *wrong;
  }
  state = std::move(read);
  return std::nullopt;
}

namespace {

// The locks of the states this process owns, by state path: kept open, and
// so held, until the process ends.
std::map<std::string, int>& held_locks() {
  static std::map<std::string, int> locks;
  return locks;
}

// The pid written in the lock file `fd`, or 0 if it holds none.
long holder_of(int fd) {
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && pid > 0 ? pid : 0;
}

// Makes this process the one owner of the state at `path` for the rest of
// its life: an exclusive flock(2) on the lock file beside it, which then
// holds this process's pid. Returns why it cannot, if it cannot: another
// process holds it. A lock file that cannot be made (no folder, a folder
// that cannot be written) is no error here, as the first save fails there.
std::optional<std::string> own_state(const std::string& path) {
  std::string lock_path = path;
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    // A link to the state locks beside the file it points to, as every
    // other name of it does.
    lock_path = resolved;
    free(resolved);
  }
  lock_path += kLockSuffix;
  if (held_locks().count(lock_path) != 0) return std::nullopt;
  // Held through a descriptor only read, which leaves the folder free to
  // be made read-only under the run.
  const int fd = open(lock_path.c_str(),
                      O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::nullopt;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    const long holder = error == EWOULDBLOCK ? holder_of(fd) : 0;
    close(fd);
    if (error != EWOULDBLOCK) {
      return std::string("cannot lock ") + lock_path + ": " + strerror(error);
    }
    std::string said = "in use by another metrics-tee";
    if (holder != 0) said += " (pid " + std::to_string(holder) + ")";
    return said + ", which holds " + lock_path;
  }
  const int writer =
      open(lock_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (writer >= 0) {
    const std::string pid = std::to_string(getpid()) + "\n";
    static_cast<void>(write(writer, pid.data(), pid.size()));
    close(writer);
  }
  held_locks().emplace(lock_path, fd);
  return std::nullopt;
}

// Why the file at `path` is no state to read, if it exists and is not a
// regular file; a FIFO is never opened, which would wait for a writer.
std::optional<std::string> not_regular(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  if (S_ISDIR(status.st_mode)) {
    return std::string("cannot read: ") + strerror(EISDIR);
  }
  return std::string("not a regular file");
}

}  // namespace

namespace {

// Reads the whole of the regular file at `path` into `text`. Returns 0, or
// the errno of the failure (ENOENT for no file, EINVAL for one that is not
// regular, never opened if it is a FIFO or a device).
int read_whole(const std::string& path, std::string& text) {
  // Not blocking, for a FIFO put there since it was looked at.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return EINVAL;
  }
  text.clear();
  text.reserve(static_cast<std::size_t>(status.st_size));
  char block[64 * 1024];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      close(fd);
      return error;
    }
    if (got == 0) break;
    text.append(block, static_cast<std::size_t>(got));
  }
  close(fd);
  return 0;
}

std::string reason_for(int error) {
  if (error == EINVAL) return "not a regular file";
  return std::string("cannot read: ") + strerror(error);
}

}  // namespace

std::string journal_path(const std::string& path) {
  return path + kJournalSuffix;
}

bool load_state(const std::string& path, const std::string& signature,
                SavedState& state, bool& found, std::string& error) {
  found = false;
  if (std::optional<std::string> wrong = not_regular(path)) {
    error = *wrong;
    return false;
  }
  if (std::optional<std::string> held = own_state(path)) {
    error = *held;
    return false;
  }
  std::string text;
  if (const int failure = read_whole(path, text)) {
    if (failure == ENOENT) return true;
    error = reason_for(failure);
    return false;
  }
  SavedState read;
  if (std::optional<std::string> wrong = parse_state(text, read)) {
    error = *wrong;
    return false;
  }
  if (const int failure = read_whole(journal_path(path), text)) {
    if (failure != ENOENT) {
      error = "journal: " + reason_for(failure);
      return false;
    }
  } else if (std::optional<std::string> wrong = apply_journal(text, read)) {
    error = *wrong;
    return false;
  }
  if (read.fold_signature != signature) {
    error = "written for other options that change the fold (it says '" +
            one_line(read.fold_signature) + "', this run '" +
            one_line(signature) + "')";
    return false;
  }
  state = std::move(read);
  found = true;
  return true;
}

int save_state(const std::string& path, const SavedState& state) {
  return replace_file(path, state_contents(state), {}, /*durable=*/true);
}

StateSaver::StateSaver(std::string path, std::string signature,
                       ShardedFold& fold, const InputLoop& loop)
    : path_(std::move(path)),
      signature_(std::move(signature)),
      fold_(fold),
      loop_(loop) {}

namespace {

double thread_cpu_seconds() {
  timespec now;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) +
         1e-9 * static_cast<double>(now.tv_nsec);
}

}  // namespace

bool StateSaver::checkpoint() {
  // Below the loop's own spacing, no checkpoint is skipped: one skipped
  // as the input pauses is made only when more comes, or at the end.
  const std::chrono::duration<double> wait(
      std::min(kPacing * save_cost_, kLongestWait));
  if (wait > InputLoop::kCheckpointEvery &&
      std::chrono::steady_clock::now() - saved_at_ < wait) {
    return true;
  }
  return save();
}

bool StateSaver::save() {
  const double started = thread_cpu_seconds();
  const bool saved = save_now();
  save_cost_ = thread_cpu_seconds() - started;
  saved_at_ = std::chrono::steady_clock::now();
  return saved;
}

bool StateSaver::save_now() {
  SavedState state;
  state.fold_signature = signature_;
  fold_.export_metrics(state.metrics, state.first_seen, state.histograms);
  state.counts = fold_.counts();
  state.lines_read = loop_.lines();
  if (source_ != nullptr) state.files = source_->positions();
  const int error = journal_ ? save_changes(state) : save_whole(state);
  if (error != error_) {
    if (error != 0) {
      std::fprintf(stderr, "metrics-tee: --state %s: cannot save: %s\n",
                   path_.c_str(), strerror(error));
    } else {
      std::fprintf(stderr, "metrics-tee: --state %s: saved again\n",
                   path_.c_str());
    }
    error_ = error;
  }
  return error == 0;
}

namespace {

std::uint64_t bits_of(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

void StateSaver::remember(const SavedState& state) {
  saved_.resize(state.metrics.size());
  for (std::size_t i = 0; i < state.metrics.size(); ++i) {
    saved_[i] = {state.first_seen[i], bits_of(state.metrics[i].value)};
  }
}

int StateSaver::save_whole(SavedState& state) {
  journal_ = false;
  // Any number but the journal's on disk, which then no longer applies.
  state.generation = generations_();
  std::size_t size = 0;
  const Contents contents = state_contents(state);
  const Contents counted = [&](const PieceSink& sink) {
    return contents([&](std::string_view piece) {
      size += piece.size();
      return sink(piece);
    });
  };
  if (const int error = replace_file(path_, counted, {}, true)) return error;
  remember(state);
  const std::string header = journal_header(state.generation);
  const std::string journal = journal_path(path_);
  if (const int error = replace_file(journal, whole(header), {}, true)) {
    return error;
  }
  journal_ = true;
  snapshot_bytes_ = size;
  journal_bytes_ = header.size();
  return 0;
}

int StateSaver::save_changes(SavedState& state) {
  std::vector<std::size_t> changed;  // indices into state.metrics
  std::vector<std::uint64_t> gone;
  bool same_series = saved_.size() == state.metrics.size();
  for (std::size_t i = 0; same_series && i < saved_.size(); ++i) {
    same_series = saved_[i].first_seen == state.first_seen[i];
  }
  if (same_series) {
    // The usual case, no series new or gone: compared one to one.
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i].bits != bits_of(state.metrics[i].value)) {
        changed.push_back(i);
      }
    }
  } else {
    // Sorted in place: remember() makes it anew after the save.
    std::vector<Saved>& before = saved_;
    std::sort(before.begin(), before.end(), [](const Saved& a, const Saved& b) {
      return a.first_seen < b.first_seen;
    });
    std::vector<bool> kept(before.size());
    for (std::size_t i = 0; i < state.metrics.size(); ++i) {
      const auto found = std::lower_bound(
          before.begin(), before.end(), state.first_seen[i],
          [](const Saved& a, std::uint64_t key) { return a.first_seen < key; });
      if (found == before.end() || found->first_seen != state.first_seen[i]) {
        changed.push_back(i);
        continue;
      }
      kept[static_cast<std::size_t>(found - before.begin())] = true;
      if (found->bits != bits_of(state.metrics[i].value)) changed.push_back(i);
    }
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (!kept[i]) gone.push_back(before[i].first_seen);
    }
  }
  // Compacted when the journal would grow past the snapshot: it would then
  // cost more to read again than the whole state does.
  const std::size_t room =
      snapshot_bytes_ > journal_bytes_ ? snapshot_bytes_ - journal_bytes_ : 0;
  // A record of more series than the room holds at the snapshot's bytes a
  // series is not made at all.
  const std::size_t per_series =
      snapshot_bytes_ / std::max<std::size_t>(1, state.metrics.size());
  if (changed.size() * per_series > room) return save_whole(state);
  const std::optional<std::string> record =
      journal_record(state, changed, gone, room);
  if (!record) return save_whole(state);
  // Opened for each save, not held open: a descriptor open for writing
  // would keep the folder from being made read-only.
  const int fd =
      open(journal_path(path_).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = write_all(fd, *record, /*interruptible=*/false);
  if (error == 0 && fdatasync(fd) != 0) error = errno;
  if (error != 0) {
    // Part of the record may be in the file: cut it off, or start over.
    if (ftruncate(fd, static_cast<off_t>(journal_bytes_)) != 0) {
      journal_ = false;
    }
    close(fd);
    return error;
  }
  if (close(fd) != 0) {
    journal_ = false;
    return errno;
  }
  journal_bytes_ += record->size();
  remember(state);
  return 0;
}

}  // namespace metrics_tee
