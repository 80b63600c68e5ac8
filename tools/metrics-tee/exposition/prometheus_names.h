// Which Prometheus series each captured metric becomes: its family's name,
// its labels, and how the families are grouped and ordered for writing.
//
// A SeriesPlan is built for one snapshot and then only read, from any number
// of threads.
//
// The wanted names are made in prometheus_names.cc, the plan in
// series_plan.cc from its parts: plan_tables.h (the families and series
// placed), family_clashes.h (the OpenMetrics rules) and family_numbering.h
// (numbered families and the FamilyLedger).

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_PROMETHEUS_NAMES_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_PROMETHEUS_NAMES_H_

#include <metrics/metric.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/prometheus_labels.h"

namespace metrics_tee {

// How one captured name asks to be written, before any collision.
struct WantedSeries {
  bool labelled = false;  // of the form FAMILY{...}
  // FAMILY and the labels as written; for a plain name the whole name and no
  // labels.
  LabelledName parts;
  bool valid = false;      // parts.family is a Prometheus name as it is
  bool add_total = false;  // a counter whose name lacks "_total"
};

// Fills `out` (reused between calls) with how `metric` asks to be written.
void want_series(const vorel::metrics::MetricEvent& metric, WantedSeries& out);

// Appends the family name `wanted` asks for: parts.family if it is a valid
// name, otherwise with each byte outside [a-zA-Z0-9_:] replaced by '_' and '_'
// put before a leading digit; then "_total" if add_total.
void append_wanted_family(const WantedSeries& wanted, std::string& out);

// The Prometheus metric names that the tool itself writes with
// --self-metrics, in the order written; never given to a captured metric
// while they are written.
extern const std::string_view kSelfMetricNames[3];

// The families given to moved series in one run, kept from snapshot to
// snapshot where series may expire: a series that got a numbered family
// keeps it in every later snapshot (also after a series before it has
// expired, or when it comes back after expiring itself), and no other
// series is ever given that family. Holds a few dozen bytes a moved series
// (those of its name), for the whole run. Not thread-safe: one plan at a
// time may use it.
class FamilyLedger {
 public:
  // The family given to the series `name` of `type`, or null.
  const std::string* given(std::string_view name,
                           vorel::metrics::MetricType type) const;
  // Whether `family` was given to series moved from another wanted family
  // than `chain`'s (a wanted family's name before any "_total", and its
  // type, as the plan keys them).
  bool given_to_other(std::string_view family, std::string_view chain) const;
  // Whether `family` was ever given.
  bool holds_family(std::string_view family) const {
    return by_family_.count(std::string(family)) != 0;
  }
  // Notes that the series `name` of `type`, moved from the wanted family
  // of `chain`, has `family`. Throws std::bad_alloc.
  void give(std::string_view name, vorel::metrics::MetricType type,
            std::string_view chain, std::string_view family);

 private:
  static std::string key(std::string_view name,
                         vorel::metrics::MetricType type);
  std::unordered_map<std::string, std::string> by_series_;
  std::unordered_map<std::string, std::string> by_family_;  // to a chain
};

// The families and series of one snapshot. Rules, for metrics taken in the
// order the input first showed them: a series goes into the family it asks
// for, unless that family has another type, is one of the tool's own, or
// already holds a series with the same labels (labels in another order, or
// with an empty value, which Prometheus drops, are the same labels). Then it
// goes into the first family numbered from the wanted one (FAMILY_2,
// FAMILY_3, ..., before any "_total") that was made for series moved from it
// and can take it, or else into a new one with the next number no family
// holds.
//
// A metric's family thus depends only on the metrics the input showed before
// it. Every snapshot of a run holds the metrics of a prefix of its input, so
// a series keeps its family from one snapshot to the next, and the names do
// not depend on when snapshots are taken.
//
// Time and memory are linear in the number of metrics: a few bytes a metric
// beside the snapshot, which must outlive the plan. Where names collide and
// the input's order is not export order, the metrics are placed once more,
// in the input's order, put together by a radix sort: 4 bytes a metric
// more, and 4 more while it sorts.
class SeriesPlan {
 public:
  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);

  // Plans `metrics` (in export order). The family names `self_names` (the
  // tool's own, viewing text that outlives the planning) are kept free; no
  // two of them are the same. `first_seen`, one number for each metric (such as
  // the position of the line that first showed it), orders them as the
  // input first showed them, ties in export order; null takes export order
  // as that order. Throws std::bad_alloc; std::length_error beyond 2^32 - 16
  // metrics; std::invalid_argument if `first_seen` is of another size.
  SeriesPlan(const std::vector<vorel::metrics::MetricEvent>& metrics,
             const std::vector<std::string_view>& self_names,
             const std::vector<std::uint64_t>* first_seen);
  //
  // With `ledger`, a series that it gives a family takes that family, no
  // other series takes a family it has given, and every series moved is
  // noted in it.
  SeriesPlan(const std::vector<vorel::metrics::MetricEvent>& metrics,
             const std::vector<std::string_view>& self_names,
             const std::vector<std::uint64_t>* first_seen,
             FamilyLedger* ledger);
  // The same with kSelfMetricNames kept free when `self_metrics`.
  SeriesPlan(const std::vector<vorel::metrics::MetricEvent>& metrics,
             bool self_metrics, const std::vector<std::uint64_t>* first_seen);
  ~SeriesPlan();
  SeriesPlan(const SeriesPlan&) = delete;
  SeriesPlan& operator=(const SeriesPlan&) = delete;

  // True when metric `i` is the first, in export order, of its family:
  // families are written in the export order of their first series.
  bool starts_family(std::size_t i) const;

  // The next metric of `i`'s family in export order, or kEnd.
  std::size_t next_in_family(std::size_t i) const;

  // Appends the name of metric `i`'s family; `wanted` is what
  // want_series() gives for metric `i`.
  void append_family_name(std::size_t i, const WantedSeries& wanted,
                          std::string& out) const;

 private:
  class Planner;
  // Empty when each family's metrics stand together in export order.
  std::vector<std::uint32_t> next_;
  std::vector<bool> starts_;  // empty when every metric starts a family
  // Family names of the metrics not in the family they asked for.
  std::unordered_map<std::uint32_t, std::string> moved_;
  const std::vector<vorel::metrics::MetricEvent>& metrics_;
};

// The family name `plan` gives each of `metrics` (which it was built for).
std::vector<std::string> family_names(
    const std::vector<vorel::metrics::MetricEvent>& metrics,
    const SeriesPlan& plan);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_PROMETHEUS_NAMES_H_
