// The state's entries as JSON, written and read back: see state_entries.h.

#include "program/state_entries.h"

#include <cmath>
#include <memory>
#include <string_view>

#include "base/text_escape.h"
#include "exposition/exposition.h"

namespace metrics_tee {
namespace state_entries {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

namespace {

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

}  // namespace

// The unsigned whole number at `key` of `object`, or nothing.
std::optional<std::uint64_t> count_at(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) {
    return std::nullopt;
  }
  return found->get<std::uint64_t>();
}

std::string missing(const std::string& what) { return "no valid " + what; }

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

bool read_plain_metric(std::string_view name, std::string_view type,
                       double value, std::uint64_t first_seen,
                       std::uint64_t lines, CanonicalScratch& canonical,
                       ReadMetric& out) {
  const std::optional<MetricType> kind = type_named(type);
  if (first_seen >= lines || !kind || *kind == kHistogramType) return false;
  out.metric.name.assign(name);
  if (name_fault(out.metric.name, canonical)) return false;
  out.histogram.reset();
  out.metric.type = *kind;
  out.metric.value = value;
  out.first_seen = first_seen;
  return true;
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

}  // namespace state_entries
}  // namespace metrics_tee
