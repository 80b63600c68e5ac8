// The tables a SeriesPlan is built with: the family each placed metric is
// in, found by the family's name, and the labelled series each family holds.
// In a sorted snapshot the names that can only be found one way stay out of
// the tables and are found by a search of the snapshot's names instead.
// Used by one planner, on one thread, for as long as it plans.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_PLAN_TABLES_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_PLAN_TABLES_H_

#include <metrics/metric.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/hashing.h"
#include "exposition/index_table.h"
#include "exposition/prometheus_names.h"
#include "model/prometheus_labels.h"

namespace metrics_tee {

// A metric being placed, or one already placed that it is compared with.
struct SeriesProbe {
  WantedSeries wanted;
  std::string name;             // the wanted family, as written
  std::vector<Label> identity;  // from identity_labels()
};

// Fills `out` with the labels that tell series apart, sorted by name: an
// empty value is the same as no label to Prometheus.
void identity_labels(const std::vector<Label>& labels, std::vector<Label>& out);

// A hash of labels from identity_labels(), the same for any order of them.
std::uint64_t hash_labels(const std::vector<Label>& identity);

// Whether two label sets from identity_labels() are the same.
bool same_labels(const std::vector<Label>& a, const std::vector<Label>& b);

// Payloads are the index of a metric, or n + k for the tool's own family
// name k (n the number of metrics): a family's payload is its first metric
// placed, or the name kept free.
class PlanTables {
 public:
  // Tables for `metrics` with the families `self_names` taken. `moved` is
  // the plan's map from a moved metric to its family, read as it fills.
  // Throws std::bad_alloc.
  PlanTables(const std::vector<vorel::metrics::MetricEvent>& metrics,
             const std::vector<std::string_view>& self_names,
             const std::unordered_map<std::uint32_t, std::string>& moved);

  // The number of metrics.
  std::size_t size() const { return n_; }
  const vorel::metrics::MetricEvent& metric(std::size_t i) const {
    return metrics_[i];
  }
  // Whether the snapshot's names are sorted, as exported.
  bool sorted() const { return sorted_; }
  // Whether `payload` is one of the tool's own names.
  bool is_self(std::uint32_t payload) const { return payload >= n_; }
  // Whether `rep`, a family's first payload, is a metric of `type`: never
  // for one of the tool's own names.
  bool first_is(std::uint32_t rep, vorel::metrics::MetricType type) const {
    return !is_self(rep) && metrics_[rep].type == type;
  }

  // The family that `payload` (a placed metric, or one of the tool's own
  // names) is in. Fills p.wanted for a metric; the view may be of p.name.
  std::string_view family_of(std::uint32_t payload, SeriesProbe& p) const {
    if (is_self(payload)) return self_names_[payload - n_];
    want_series(metrics_[payload], p.wanted);
    if (!moved_.empty()) {
      const auto it = moved_.find(payload);
      if (it != moved_.end()) return it->second;
    }
    p.name.clear();
    append_wanted_family(p.wanted, p.name);
    return p.name;
  }

  // The slot of the family named `family` in the family table, or null.
  std::uint32_t* find_in_table(std::string_view family) {
    return families_.find(hash_bytes(family), [&](std::uint32_t payload) {
      return family_of(payload, other_) == family;
    });
  }

  // The slot of the family named `family`, or null. A family found outside
  // the table is put into it. `hint`: a metric whose name is likely near
  // names that may hold the family.
  std::uint32_t* find_family(std::string_view family, std::size_t hint);

  // The first metric of the family in `slot`, which find_family() gave.
  std::uint32_t first_of(const std::uint32_t* slot) const {
    return families_.payload(*slot);
  }

  // In a sorted snapshot, a plain name used as it is or given "_total" that
  // makes a family of its own stays out of the table: the family is found
  // through that name, the only one that can ask for it so.
  bool stays_out(const WantedSeries& wanted) const {
    return sorted_ && !wanted.labelled && wanted.valid;
  }

  // In a sorted snapshot, a labelled name spelled canonically stays out of
  // the series table, as a plain name may stay out of the family table: the
  // series is found through that spelling. `p` describes metric `i`
  // (identity filled).
  bool series_stays_out(std::size_t i, const SeriesProbe& p);

  // Whether `family`, whose first metric is `rep`, holds a labelled series
  // with the labels of `p`, which describes metric `i`.
  bool holds_series(std::size_t i, std::string_view family, std::uint32_t rep,
                    const SeriesProbe& p);

  // Puts metric `i` into the family table as the first of `family`.
  void add_family(std::string_view family, std::uint32_t i) {
    families_.insert_new(hash_bytes(family), i,
                         [this](std::uint32_t p) { return family_hash(p); });
  }
  // Puts metric `i`, the series of `family` with labels `identity`, into the
  // series table.
  void add_series(std::string_view family, const std::vector<Label>& identity,
                  std::uint32_t i) {
    series_.insert_new(series_hash(family, identity), i,
                       [this](std::uint32_t p) { return labelled_hash(p); });
  }

  // Marks in `starts` (one for each metric) the first metric of each family
  // in export order, and returns true when every family's metrics stand
  // together in export order: a plan then needs no links.
  bool families_are_runs(std::vector<bool>& starts);

  // Fills `next` with the next metric of each family in export order
  // (UINT32_MAX after the last) and marks in `starts` where each family
  // starts. Clears placed[]: the tables are done with.
  void link_families(std::vector<std::uint32_t>& next,
                     std::vector<bool>& starts);

  // By a family's first metric: it holds a series without labels.
  std::vector<bool> holds_plain;
  // By a family's first metric: it has series outside the series table
  // spelled with the family's name, or with the name lacking "_total".
  std::vector<bool> spelled_as_is;
  std::vector<bool> spelled_adding_total;
  // By metric: placed in a family.
  std::vector<bool> placed;

 private:
  void size_tables();
  std::uint64_t series_hash(std::string_view family,
                            const std::vector<Label>& identity) const {
    return mix64(hash_bytes(family)) + hash_labels(identity);
  }
  // The hashes a table needs of what it holds, when it grows.
  std::uint64_t family_hash(std::uint32_t payload) {
    return hash_bytes(family_of(payload, other_));
  }
  std::uint64_t labelled_hash(std::uint32_t payload) {
    const std::string_view family = family_of(payload, other_);
    identity_labels(other_.wanted.parts.labels, other_.identity);
    return series_hash(family, other_.identity);
  }
  std::size_t lower_bound_from(std::size_t hint, std::string_view key) const;
  std::size_t holder_outside(std::string_view family, std::size_t hint);
  bool series_held_outside(std::size_t i, std::string_view family,
                           std::uint32_t rep, const SeriesProbe& p);

  const std::vector<vorel::metrics::MetricEvent>& metrics_;
  const std::size_t n_;
  const std::vector<std::string_view>& self_names_;
  const std::unordered_map<std::uint32_t, std::string>& moved_;
  IndexTable families_;  // family name -> its first metric
  IndexTable series_;    // family and labels -> metric, for labelled series
  bool sorted_ = false;  // by name, as exported
  std::string canonical_;
  SeriesProbe other_;  // a placed metric compared with
  SeriesProbe scan_;   // a metric read in export order
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_PLAN_TABLES_H_
