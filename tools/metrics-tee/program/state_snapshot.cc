// The snapshot: the whole state as the text of the file, written piece by
// piece with one metric entry a line, and read back with its checks.

#include <nlohmann/json.hpp>

#include "state_entries.h"
#include "state_file.h"
#include "text_escape.h"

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

// Reads the metric entry `entry` of a fold of `lines` lines and appends it
// to `read`, or says what is wrong: with it, or with where it stands
// (entries are written in name order, so a name twice is next to itself).
std::optional<std::string> read_next_metric(const json& entry,
                                            std::uint64_t lines,
                                            CanonicalScratch& canonical,
                                            ReadMetric& metric,
                                            SavedState& read) {
  if (std::optional<std::string> wrong =
          read_metric(entry, lines, canonical, metric)) {
    return wrong;
  }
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
// says what is wrong with a state that read_streamed() does not take.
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
    if (std::optional<std::string> wrong = read_next_metric(
            entry, read.counts.lines, canonical, metric, read)) {
      return wrong;
    }
  }
  if (std::optional<std::string> wrong = read_tail(root, read)) return wrong;
  state = std::move(read);
  return std::nullopt;
}

// Reads a valid state as read_as_tree() does, each metric entry checked
// and let go as soon as it is parsed, so that no tree of the whole state is
// made. Returns whether it read `text` into `state`: when anything is out
// of the usual (not JSON, an entry refused, a second "metrics"), it changes
// nothing and read_as_tree() says what is wrong.
bool read_streamed(std::string_view text, SavedState& state) {
  SavedState read;
  CanonicalScratch canonical;
  ReadMetric metric;
  bool usual = true;
  bool in_metrics = false;  // in the root's "metrics" array
  int metrics_arrays = 0;
  std::string key;  // the root's key last parsed
  const json::parser_callback_t take = [&](int depth, json::parse_event_t event,
                                           json& parsed) {
    if (!usual) return true;
    switch (event) {
      case json::parse_event_t::key:
        if (depth == 1) key = parsed.get<std::string>();
        break;
      case json::parse_event_t::array_start:
        if (depth == 1 && key == "metrics") {
          in_metrics = true;
          usual = ++metrics_arrays == 1;
        } else if (depth == 2 && in_metrics) {
          usual = false;
        }
        break;
      case json::parse_event_t::array_end:
        if (depth == 1) in_metrics = false;
        break;
      case json::parse_event_t::value:
        if (depth == 2 && in_metrics) usual = false;
        break;
      case json::parse_event_t::object_end:
        if (depth != 2 || !in_metrics) break;
        // The line count may come after the metrics: each first_seen
        // is checked against it at the end.
        usual = !read_next_metric(parsed, UINT64_MAX, canonical, metric, read);
        return !usual;  // let go once read
      default:
        break;
    }
    return true;
  };
  const json root = json::parse(text, take, /*allow_exceptions=*/false);
  if (!usual || root.is_discarded() || read_head(root, read)) return false;
  const auto metrics = root.find("metrics");
  if (metrics == root.end() || !metrics->is_array() || !metrics->empty() ||
      metrics_arrays != 1) {
    return false;
  }
  for (const std::uint64_t first_seen : read.first_seen) {
    if (first_seen >= read.counts.lines) return false;
  }
  if (read_tail(root, read)) return false;
  state = std::move(read);
  return true;
}

}  // namespace

std::optional<std::string> parse_state(std::string_view text,
                                       SavedState& state) {
  if (read_streamed(text, state)) return std::nullopt;
  return read_as_tree(text, state);
}

}  // namespace metrics_tee
