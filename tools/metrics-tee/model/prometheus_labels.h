// Captured names that carry Prometheus labels: `FAMILY{LABEL="VALUE",...}`,
// written in the exposition format's own syntax. Pure functions on byte
// strings; safe from any thread.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_BASE_PROMETHEUS_LABELS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_BASE_PROMETHEUS_LABELS_H_

#include <string>
#include <string_view>
#include <vector>

namespace metrics_tee {

// True for a byte a Prometheus metric name may hold: [a-zA-Z0-9_:].
bool is_metric_name_byte(char c);

// True for a valid Prometheus metric name: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool is_metric_name(std::string_view text);

// True for a label name a captured name may use: [a-zA-Z_][a-zA-Z0-9_]*, not
// starting with "__" (those are Prometheus's own).
bool is_label_name(std::string_view text);

// One label of a labelled name. `value` is the text between the quotes as
// written, with its escapes (\\, \" and \n); no two unescaped values have the
// same escaped text, so equal values compare equal as written.
struct Label {
  std::string_view name;
  std::string_view value;
};

// A name of the recognised form, split. The views point into the name.
struct LabelledName {
  std::string_view family;
  std::vector<Label> labels;  // in the order written
};

// Splits `name` when the whole of it is FAMILY{LABEL="VALUE",...}: FAMILY a
// valid metric name, each LABEL a valid label name named once, each VALUE a
// double-quoted string whose only escapes are \\, \" and \n and which is valid
// UTF-8, pairs separated by commas with an optional trailing comma, nothing
// after the closing brace. "FAMILY{}" has no labels. Returns false, leaving
// `out` unspecified, for any other name; `out` is reused so that its storage
// serves many calls.
bool parse_labelled_name(std::string_view name, LabelledName& out);

// Appends FAMILY{LABEL="VALUE",...} with `labels` in their order, values as
// they are, or FAMILY alone for no labels.
void append_labelled_name(std::string& out, std::string_view family,
                          const std::vector<Label>& labels);

// The one spelling of a labelled name that every spelling of its series
// folds under: when `name` is FAMILY{...} as parse_labelled_name() reads it,
// sets `out` to FAMILY, then the labels with a value other than "" sorted
// by name (bytes compared as unsigned values) as {LABEL="VALUE",...}
// without a trailing comma, or FAMILY alone when no label is left, and
// returns true. Values keep their escapes, which have one spelling each.
// Returns false, leaving `out` unspecified, for any other name. `parts` is
// scratch space reused between calls. Throws std::bad_alloc.
bool canonical_labelled_name(std::string_view name, LabelledName& parts,
                             std::string& out);

// Appends label value `value`, as written, with its escapes undone.
void append_unescaped_label_value(std::string& out, std::string_view value);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_BASE_PROMETHEUS_LABELS_H_
