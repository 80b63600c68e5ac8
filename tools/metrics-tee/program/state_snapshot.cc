// The snapshot: the whole state as the text of the file, written piece by
// piece with one metric entry a line, and read back with its checks.

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "base/text_escape.h"
#include "program/state_entries.h"
#include "program/state_file.h"

namespace metrics_tee {

// The pieces of the file, made and read in state_entries.cc.
using namespace state_entries;

namespace {

constexpr const char* kFormatKey = "metrics-tee-state";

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

namespace {

// The checks of the state's head, the fields but "metrics" and "files", of
// `root`, a JSON value: their values into `read`, or what is wrong.
std::optional<std::string> read_head(const json& root, SavedState& read) {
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
  const auto fold = root.find("fold");
  if (fold == root.end() || !fold->is_string()) return missing("fold");
  read.fold_signature = fold->get<std::string>();
  if (root.contains("generation")) {
    const auto generation = count_at(root, "generation");
    if (!generation) return missing("generation");
    read.generation = *generation;
  }
  return read_counts(root, read);
}

// Appends `metric` to `read`, or says why it cannot stand there: entries
// are written in name order, so a name twice is next to itself.
std::optional<std::string> place_metric(ReadMetric&& metric, SavedState& read) {
  if (!read.metrics.empty() &&
      !(read.metrics.back().name < metric.metric.name)) {
    if (read.metrics.back().name == metric.metric.name) {
      return "metric '" + terminal_safe(metric.metric.name) + "' twice";
    }
    return "metric '" + terminal_safe(metric.metric.name) +
           "' out of name order";
  }
  append_metric(read, std::move(metric));
  return std::nullopt;
}

// The checks that follow the metrics: the files of `root` into `read`, and
// the counts against the state's own signature.
std::optional<std::string> read_tail(const json& root, SavedState& read) {
  if (std::optional<std::string> wrong = read_files(root, read.files)) {
    return wrong;
  }
  return count_fault(read);
}

// parse_state() by way of one tree of the whole text: slower, and what
// says what is wrong with a state that read_laid_out() does not take.
std::optional<std::string> read_as_tree(std::string_view text,
                                        SavedState& state) {
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::string("not JSON");
  SavedState read;
  if (std::optional<std::string> wrong = read_head(root, read)) return wrong;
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
    if (std::optional<std::string> wrong =
            place_metric(std::move(metric), read)) {
      return wrong;
    }
  }
  if (std::optional<std::string> wrong = read_tail(root, read)) return wrong;
  state = std::move(read);
  return std::nullopt;
}

// The JSON number at the start of `text` (its grammar, which from_chars
// is looser than), into `value`; returns its length, or 0.
std::size_t number_at(std::string_view text, double& value) {
  std::size_t at = text.size() > 0 && text[0] == '-' ? 1 : 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - from;
  };
  const std::size_t whole = at;
  if (digits() == 0 || (text[whole] == '0' && at - whole > 1)) return 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (digits() == 0) return 0;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return 0;
  }
  const auto read = std::from_chars(text.data(), text.data() + at, value);
  return read.ec == std::errc() && read.ptr == text.data() + at ? at : 0;
}

// Whether `line` is a metric entry as this program writes one of a metric
// without a histogram whose name is printable ASCII, checked as
// read_metric() checks it and read into `out`. Any other entry is left to
// the JSON reader.
bool read_plain_entry(std::string_view line, std::uint64_t lines,
                      CanonicalScratch& canonical, ReadMetric& out) {
  const auto take = [&line](std::string_view expected) {
    if (line.substr(0, expected.size()) != expected) return false;
    line.remove_prefix(expected.size());
    return true;
  };
  // Up to the quote that ends a string with no escape in it.
  const auto string_at = [&line](std::string_view& text) {
    std::size_t end = 0;
    while (end < line.size() && line[end] >= 0x20 && line[end] < 0x7f &&
           line[end] != '"' && line[end] != '\\') {
      ++end;
    }
    if (end == line.size() || line[end] != '"') return false;
    text = line.substr(0, end);
    line.remove_prefix(end + 1);
    return true;
  };
  std::string_view name;
  std::string_view type;
  double value = 0;
  if (!take("{\"name\":\"") || !string_at(name) || !take(",\"type\":\"") ||
      !string_at(type) || !take(",\"value\":")) {
    return false;
  }
  const std::size_t number = number_at(line, value);
  line.remove_prefix(number);
  if (number == 0 || !take(",\"first_seen\":") || line.empty() ||
      (line[0] == '0' && line.size() > 2) || line.back() != '}') {
    return false;
  }
  std::uint64_t first_seen = 0;
  const char* const end = line.data() + line.size() - 1;
  const auto read = std::from_chars(line.data(), end, first_seen);
  return read.ec == std::errc() && read.ptr == end &&
         read_plain_metric(name, type, value, first_seen, lines, canonical,
                           out);
}

// Reads a valid state as read_as_tree() does, when it is laid out as
// state_contents() writes it: the head, one metric entry a line, the files.
// Each entry is read on its own, most without the JSON reader, and no tree
// of the whole state is made. Returns whether it read `text` into `state`:
// when anything is out of the usual (another layout, not JSON, an entry
// refused), it changes nothing and read_as_tree() says what is wrong.
bool read_laid_out(std::string_view text, SavedState& state) {
  constexpr std::string_view kMetricsStart = ",\n \"metrics\": [";
  const std::size_t open = text.find(kMetricsStart);
  if (open == std::string_view::npos) return false;
  const json head =
      json::parse(std::string(text.substr(0, open)) + "}", nullptr, false);
  SavedState read;
  if (head.is_discarded() || read_head(head, read) ||
      head.contains("metrics") || head.contains("files")) {
    return false;
  }
  std::size_t at = open + kMetricsStart.size();
  CanonicalScratch canonical;
  ReadMetric metric;
  for (bool more = text.substr(at, 1) != "]"; more;) {
    if (text.substr(at, 3) != "\n  ") return false;
    at += 3;
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(at, end - at);
    more = !line.empty() && line.back() == ',';
    if (more) line.remove_suffix(1);
    at = end;
    if (!read_plain_entry(line, read.counts.lines, canonical, metric)) {
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_discarded() ||
          read_metric(entry, read.counts.lines, canonical, metric)) {
        return false;
      }
    }
    if (place_metric(std::move(metric), read)) return false;
    if (!more && text.substr(at, 3) != "\n ]") return false;
    if (!more) at += 2;
  }
  if (text.substr(at, 2) != "],") return false;
  const json tail =
      json::parse("{" + std::string(text.substr(at + 2)), nullptr, false);
  if (tail.is_discarded() || !tail.is_object() || tail.contains("metrics")) {
    return false;
  }
  for (const auto& field : tail.items()) {
    if (head.contains(field.key())) return false;
  }
  if (read_tail(tail, read)) return false;
  state = std::move(read);
  return true;
}

}  // namespace

std::optional<std::string> parse_state(std::string_view text,
                                       SavedState& state) {
  if (read_laid_out(text, state)) return std::nullopt;
  return read_as_tree(text, state);
}

}  // namespace metrics_tee
