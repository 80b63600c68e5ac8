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

}  // namespace metrics_tee
