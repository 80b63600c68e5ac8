// SeriesPlan: which family each metric of a snapshot goes into, and how
// the families' metrics are linked for writing. The Planner places the
// metrics one by one, through the tables of plan_tables.h, the OpenMetrics
// rules of family_clashes.h and the numbering of family_numbering.h.

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "exposition/family_clashes.h"
#include "exposition/family_numbering.h"
#include "exposition/name_suffixes.h"
#include "exposition/plan_tables.h"
#include "exposition/prometheus_names.h"

namespace metrics_tee {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

namespace {

// The indices of `keys` ordered by key, ties in index order: a radix sort,
// linear in their number, 4 bytes an index beside the answer while it runs.
std::vector<std::uint32_t> order_by(const std::vector<std::uint64_t>& keys) {
  const std::size_t n = keys.size();
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (n < 2) return order;
  const auto [low, high] = std::minmax_element(keys.begin(), keys.end());
  const std::uint64_t base = *low;
  const std::uint64_t span = *high - base;
  constexpr unsigned kDigitBits = 11;
  constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
  std::vector<std::uint32_t> sorted(n);
  std::vector<std::size_t> starts(kDigits);
  for (unsigned shift = 0; shift < 64 && (span >> shift) != 0;
       shift += kDigitBits) {
    const auto digit = [&](std::uint32_t i) {
      return static_cast<std::size_t>((keys[i] - base) >> shift) &
             (kDigits - 1);
    };
    std::fill(starts.begin(), starts.end(), 0);
    for (const std::uint32_t i : order) ++starts[digit(i)];
    std::size_t sum = 0;
    for (std::size_t& start : starts) {
      const std::size_t count = start;
      start = sum;
      sum += count;
    }
    for (const std::uint32_t i : order) sorted[starts[digit(i)]++] = i;
    order.swap(sorted);
  }
  return order;
}

}  // namespace

// The work of building one plan; its tables live only as long as that.
class SeriesPlan::Planner {
 public:
  // Places the metrics in the order of the indices in `order`, or in export
  // order if it is null.
  Planner(SeriesPlan& plan, const std::vector<std::string_view>& self_names,
          const std::vector<std::uint32_t>* order, FamilyLedger* ledger)
      : plan_(plan),
        ledger_(ledger),
        metrics_(plan.metrics_),
        n_(metrics_.size()),
        order_(order),
        tables_(metrics_, self_names, plan.moved_),
        clashes_(tables_) {}

  // Places every metric and links the families. With `stop_at_refusal`,
  // returns false instead at the first metric refused the family it asks
  // for, having written nothing into the plan.
  bool run(bool stop_at_refusal) {
    for (std::size_t k = 0; k < n_; ++k) {
      const std::size_t i = order_ != nullptr ? (*order_)[k] : k;
      want_series(metrics_[i], probe_.wanted);
      if (!place(i, stop_at_refusal)) return false;
    }
    if (several_in_a_family_ && !tables_.families_are_runs(plan_.starts_)) {
      tables_.link_families(plan_.next_, plan_.starts_);
    }
    return true;
  }

 private:
  enum class Fit { new_family, join_plain, join_labelled, refused };

  // Places metric `i`, whose probe_.wanted is filled. Returns false,
  // placing nothing, when it is refused the family it asks for and
  // `stop_at_refusal`.
  bool place(std::size_t i, bool stop_at_refusal) {
    identity_labels(probe_.wanted.parts.labels, probe_.identity);
    probe_.name.clear();
    append_wanted_family(probe_.wanted, probe_.name);
    std::uint32_t rep = 0;
    if (ledger_ != nullptr) {
      const std::string* given =
          ledger_->given(metrics_[i].name, metrics_[i].type);
      if (given != nullptr && *given != probe_.name) {
        if (stop_at_refusal) return false;
        const std::string family = *given;
        const Fit how = fit(i, family, rep);
        if (how != Fit::refused) {
          chains_.of(chain_key(i)).families.push_back(family);
          commit(i, family, how, rep, true);
          return true;
        }
      }
    }
    const Fit how = fit(i, probe_.name, rep);
    if (how != Fit::refused) {
      commit(i, probe_.name, how, rep, false);
    } else if (stop_at_refusal) {
      return false;
    } else {
      place_in_chain(i);
    }
    return true;
  }

  // Whether metric `i`, described by probe_ (identity filled), can go into
  // `family`; `rep` is then the family's first metric.
  Fit fit(std::size_t i, std::string_view family, std::uint32_t& rep) {
    if (given_to_other(i, family)) return Fit::refused;
    const std::uint32_t* slot = tables_.find_family(family, i);
    if (slot == nullptr) {
      return clashes_(i, family) ? Fit::refused : Fit::new_family;
    }
    rep = tables_.first_of(slot);
    if (!tables_.first_is(rep, metrics_[i].type)) return Fit::refused;
    if (probe_.identity.empty()) {
      return tables_.holds_plain[rep] ? Fit::refused : Fit::join_plain;
    }
    return tables_.holds_series(i, family, rep, probe_) ? Fit::refused
                                                        : Fit::join_labelled;
  }

  // Whether the ledger keeps `family` for series moved from another
  // family than the one metric `i` (described by probe_) asks for.
  bool given_to_other(std::size_t i, std::string_view family) const {
    return ledger_ != nullptr && ledger_->given_to_other(family, chain_key(i));
  }

  // Puts metric `i` into `family`, as `fit` allowed; `moved` when that is
  // not the family it asked for.
  void commit(std::size_t i, std::string_view family, Fit how,
              std::uint32_t rep, bool moved) {
    const auto index = static_cast<std::uint32_t>(i);
    if (moved) plan_.moved_.emplace(index, family);
    if (moved && ledger_ != nullptr && how != Fit::refused) {
      ledger_->give(metrics_[i].name, metrics_[i].type, chain_key(i), family);
    }
    switch (how) {
      case Fit::new_family:
        if (moved || !tables_.stays_out(probe_.wanted)) {
          tables_.add_family(family, index);
        }
        if (probe_.identity.empty()) tables_.holds_plain[i] = true;
        break;
      case Fit::join_plain:
        tables_.holds_plain[rep] = true;
        several_in_a_family_ = true;
        break;
      case Fit::join_labelled:
        several_in_a_family_ = true;
        break;
      case Fit::refused:
        return;
    }
    if (!moved && tables_.series_stays_out(i, probe_)) {
      const std::uint32_t first = how == Fit::new_family ? index : rep;
      (probe_.wanted.add_total ? tables_.spelled_adding_total
                               : tables_.spelled_as_is)[first] = true;
    } else if (!probe_.identity.empty()) {
      tables_.add_series(family, probe_.identity, index);
    }
    tables_.placed[i] = true;
  }

  // The stem of metric `i`'s wanted family (in probe_.name): the name
  // before any "_total" that a counter's name always ends in.
  std::string_view stem_of(std::size_t i) const {
    std::string_view stem = probe_.name;
    if (metrics_[i].type == MetricType::counter) {
      stem.remove_suffix(kTotal.size());
    }
    return stem;
  }

  // The key of the chain of families moved from metric `i`'s wanted family.
  std::string chain_key(std::size_t i) const {
    return typed_key(stem_of(i), metrics_[i].type);
  }

  // Metric `i` could not have the family it asked for (in probe_.name): it
  // goes into the first family of its chain that can take it, or else into
  // a new one with the next number that no family holds.
  void place_in_chain(std::size_t i) {
    const std::string_view stem = stem_of(i);
    const std::string_view suffix =
        metrics_[i].type == MetricType::counter ? kTotal : std::string_view();
    std::string key = chain_key(i);
    FamilyChains::Chain& chain = chains_.of(key);
    std::size_t& start = chains_.cursor(std::move(key), probe_.identity);

    std::uint32_t rep = 0;
    for (; start < chain.families.size(); ++start) {
      const std::string& family = chain.families[start];
      const Fit how = fit(i, family, rep);
      if (how != Fit::refused) {
        commit(i, family, how, rep, true);
        ++start;
        return;
      }
    }
    std::string family;
    std::uint64_t number = chain.next_number;
    for (;; ++number) {
      numbered_family(stem, number, suffix, family);
      if (tables_.find_family(family, i) == nullptr && !clashes_(i, family) &&
          (ledger_ == nullptr || !ledger_->holds_family(family))) {
        break;
      }
    }
    chain.next_number = number + 1;
    chain.families.push_back(std::move(family));
    start = chain.families.size();
    commit(i, chain.families.back(), Fit::new_family, rep, true);
  }

  SeriesPlan& plan_;
  FamilyLedger* const ledger_;
  const std::vector<MetricEvent>& metrics_;
  const std::size_t n_;
  const std::vector<std::uint32_t>* const order_;
  PlanTables tables_;
  FamilyClashes clashes_;
  FamilyChains chains_;
  SeriesProbe probe_;  // the metric being placed
  bool several_in_a_family_ = false;
};

SeriesPlan::SeriesPlan(const std::vector<MetricEvent>& metrics,
                       bool self_metrics,
                       const std::vector<std::uint64_t>* first_seen)
    : SeriesPlan(metrics,
                 self_metrics ? std::vector<std::string_view>(
                                    std::begin(kSelfMetricNames),
                                    std::end(kSelfMetricNames))
                              : std::vector<std::string_view>(),
                 first_seen) {}

SeriesPlan::SeriesPlan(const std::vector<MetricEvent>& metrics,
                       const std::vector<std::string_view>& self_names,
                       const std::vector<std::uint64_t>* first_seen)
    : SeriesPlan(metrics, self_names, first_seen, nullptr) {}

SeriesPlan::SeriesPlan(const std::vector<MetricEvent>& metrics,
                       const std::vector<std::string_view>& self_names,
                       const std::vector<std::uint64_t>* first_seen,
                       FamilyLedger* ledger)
    : metrics_(metrics) {
  if (metrics.size() > UINT32_MAX - 16 - self_names.size()) {
    throw std::length_error("metrics-tee: too many metrics to name");
  }
  if (first_seen != nullptr && first_seen->size() != metrics.size()) {
    throw std::invalid_argument(
        "metrics-tee: not one first-seen position for each metric");
  }
  const bool in_export_order =
      first_seen == nullptr ||
      std::is_sorted(first_seen->begin(), first_seen->end());
  // A metric is refused the family it asks for only when that is one of the
  // tool's own, or holds a metric placed before it that it conflicts with
  // (another type, the same series). When none is refused in export order,
  // no two conflict, so none is refused in the input's order either and each
  // has the family it asks for there too: most snapshots need no sort.
  if (Planner(*this, self_names, nullptr, ledger).run(!in_export_order)) {
    return;
  }
  const std::vector<std::uint32_t> order = order_by(*first_seen);
  Planner(*this, self_names, &order, ledger).run(false);
}

SeriesPlan::~SeriesPlan() = default;

bool SeriesPlan::starts_family(std::size_t i) const {
  return starts_.empty() || starts_[i];
}

std::size_t SeriesPlan::next_in_family(std::size_t i) const {
  if (!next_.empty()) return next_[i] == UINT32_MAX ? kEnd : next_[i];
  const bool follows = i + 1 < starts_.size() && !starts_[i + 1];
  return follows ? i + 1 : kEnd;
}

void SeriesPlan::append_family_name(std::size_t i, const WantedSeries& wanted,
                                    std::string& out) const {
  if (!moved_.empty()) {
    const auto it = moved_.find(static_cast<std::uint32_t>(i));
    if (it != moved_.end()) {
      out += it->second;
      return;
    }
  }
  append_wanted_family(wanted, out);
}

std::vector<std::string> family_names(const std::vector<MetricEvent>& metrics,
                                      const SeriesPlan& plan) {
  std::vector<std::string> names(metrics.size());
  WantedSeries wanted;
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    want_series(metrics[i], wanted);
    plan.append_family_name(i, wanted, names[i]);
  }
  return names;
}

}  // namespace metrics_tee
