// The series plan's tables of families and series, and the search of a
// sorted snapshot's names for those that stay out of them.

#include "exposition/plan_tables.h"

#include <algorithm>

#include "exposition/name_suffixes.h"

namespace metrics_tee {

using vorel::metrics::MetricEvent;

void identity_labels(const std::vector<Label>& labels,
                     std::vector<Label>& out) {
  out.clear();
  for (const Label& label : labels) {
    if (!label.value.empty()) out.push_back(label);
  }
  std::sort(out.begin(), out.end(),
            [](const Label& a, const Label& b) { return a.name < b.name; });
}

std::uint64_t hash_labels(const std::vector<Label>& identity) {
  std::uint64_t sum = 0;  // any order gives the same sum
  for (const Label& label : identity) {
    sum += mix64(hash_bytes(label.name) * 31 + hash_bytes(label.value));
  }
  return sum;
}

bool same_labels(const std::vector<Label>& a, const std::vector<Label>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](const Label& x, const Label& y) {
                                              return x.name == y.name &&
                                                     x.value == y.value;
                                            });
}

PlanTables::PlanTables(
    const std::vector<MetricEvent>& metrics,
    const std::vector<std::string_view>& self_names,
    const std::unordered_map<std::uint32_t, std::string>& moved)
    : metrics_(metrics),
      n_(metrics.size()),
      self_names_(self_names),
      moved_(moved),
      families_(n_ + self_names.size(), 0),
      series_(n_, 0) {
  size_tables();
  const std::size_t self_count = self_names_.size();
  holds_plain.assign(n_ + self_count, false);
  spelled_as_is.assign(n_ + self_count, false);
  spelled_adding_total.assign(n_ + self_count, false);
  placed.assign(n_, false);
  for (std::size_t k = 0; k < self_count; ++k) {
    families_.insert_new(hash_bytes(self_names_[k]),
                         static_cast<std::uint32_t>(n_ + k),
                         [this](std::uint32_t p) { return family_hash(p); });
  }
}

void PlanTables::size_tables() {
  sorted_ = true;
  for (std::size_t i = 1; i < n_ && sorted_; ++i) {
    sorted_ = metrics_[i - 1].name < metrics_[i].name;
  }
  // Labelled names of one family stand together in export order, so
  // counting runs bounds their families. Replaced names may each make one.
  std::size_t families = 0;
  std::size_t series = 0;
  std::string_view last_family;
  SeriesProbe& p = scan_;
  for (std::size_t i = 0; i < n_; ++i) {
    want_series(metrics_[i], p.wanted);
    if (!p.wanted.labelled) {
      if (!stays_out(p.wanted)) ++families;
      continue;
    }
    if (p.wanted.parts.family != last_family) ++families;
    last_family = p.wanted.parts.family;
    identity_labels(p.wanted.parts.labels, p.identity);
    if (!series_stays_out(i, p) && !p.identity.empty()) ++series;
  }
  const std::size_t self_count = self_names_.size();
  families_ = IndexTable(n_ + self_count, families + self_count + 16);
  series_ = IndexTable(n_, series + 16);
}

// The first metric from `hint` on, or before it, whose name is not below
// `key`: a galloping search, quick when the key is near the hint.
std::size_t PlanTables::lower_bound_from(std::size_t hint,
                                         std::string_view key) const {
  const auto below = [&](std::size_t i) {
    return std::string_view(metrics_[i].name) < key;
  };
  std::size_t lo;
  std::size_t hi;  // the answer is in [lo, hi]
  if (below(hint)) {
    std::size_t step = 1;
    lo = hint;
    while (lo + step < n_ && below(lo + step)) {
      lo += step;
      step *= 2;
    }
    hi = std::min(lo + step, n_);
    ++lo;
  } else {
    std::size_t step = 1;
    hi = hint;
    while (hi >= step && !below(hi - step)) {
      hi -= step;
      step *= 2;
    }
    lo = hi >= step ? hi - step + 1 : 0;
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (below(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The placed metric outside the table whose family is `family`, or n_.
std::size_t PlanTables::holder_outside(std::string_view family,
                                       std::size_t hint) {
  std::string_view names[2] = {family, {}};
  if (ends_with(family, kTotal)) {
    names[1] = family.substr(0, family.size() - kTotal.size());
  }
  for (std::string_view name : names) {
    if (name.data() == nullptr) continue;
    const std::size_t j = lower_bound_from(hint, name);
    if (j == n_ || metrics_[j].name != name || !placed[j]) continue;
    if (family_of(static_cast<std::uint32_t>(j), other_) == family &&
        stays_out(other_.wanted) && moved_.count(j) == 0) {
      return j;
    }
  }
  return n_;
}

std::uint32_t* PlanTables::find_family(std::string_view family,
                                       std::size_t hint) {
  std::uint32_t* slot = find_in_table(family);
  if (slot != nullptr || !sorted_ || n_ == 0) return slot;
  const std::size_t j = holder_outside(family, hint);
  if (j == n_) return nullptr;
  return families_.insert_new(
      hash_bytes(family), static_cast<std::uint32_t>(j),
      [this](std::uint32_t p) { return family_hash(p); });
}

bool PlanTables::series_stays_out(std::size_t i, const SeriesProbe& p) {
  if (!sorted_ || !p.wanted.labelled || p.identity.empty()) return false;
  // The one spelling of a family's name and labels: labels sorted by name,
  // no empty values and no trailing comma.
  canonical_.clear();
  append_labelled_name(canonical_, p.wanted.parts.family, p.identity);
  return canonical_ == metrics_[i].name;
}

bool PlanTables::holds_series(std::size_t i, std::string_view family,
                              std::uint32_t rep, const SeriesProbe& p) {
  const std::uint32_t* same =
      series_.find(series_hash(family, p.identity), [&](std::uint32_t payload) {
        if (family_of(payload, other_) != family) return false;
        identity_labels(other_.wanted.parts.labels, other_.identity);
        return same_labels(other_.identity, p.identity);
      });
  return same != nullptr || series_held_outside(i, family, rep, p);
}

// Whether a placed metric outside the series table is the series of
// `family` (whose first metric is `rep`) with p's labels. It is spelled
// FAMILY{...} with FAMILY the family's name, or for a counter without its
// "_total"; only spellings its members use are looked for.
bool PlanTables::series_held_outside(std::size_t i, std::string_view family,
                                     std::uint32_t rep, const SeriesProbe& p) {
  for (const bool with_total : {false, true}) {
    if (!(with_total ? spelled_adding_total : spelled_as_is)[rep]) continue;
    canonical_.clear();
    append_labelled_name(
        canonical_,
        with_total ? family.substr(0, family.size() - kTotal.size()) : family,
        p.identity);
    const std::size_t j = lower_bound_from(i, canonical_);
    if (j < n_ && metrics_[j].name == canonical_ && placed[j] &&
        moved_.count(static_cast<std::uint32_t>(j)) == 0 &&
        family_of(static_cast<std::uint32_t>(j), other_) == family) {
      return true;
    }
  }
  return false;
}

bool PlanTables::families_are_runs(std::vector<bool>& starts) {
  starts.assign(n_, false);
  std::vector<bool> seen(n_ + self_names_.size(), false);  // by a family's slot
  std::string previous;
  for (std::size_t i = 0; i < n_; ++i) {
    const std::string_view family =
        family_of(static_cast<std::uint32_t>(i), scan_);
    if (i > 0 && family == previous) continue;
    previous.assign(family.data(), family.size());
    starts[i] = true;
    if (const std::uint32_t* slot = find_in_table(family)) {
      const std::uint32_t first = families_.payload(*slot);
      if (seen[first]) return false;
      seen[first] = true;
    }
  }
  return true;
}

void PlanTables::link_families(std::vector<std::uint32_t>& next,
                               std::vector<bool>& starts) {
  next.assign(n_, UINT32_MAX);
  starts.assign(n_, false);
  for (std::size_t i = n_; i-- > 0;) {
    // placed is cleared as metrics are linked: a payload that is no longer
    // "placed" is the next metric of the family.
    const std::string_view family =
        family_of(static_cast<std::uint32_t>(i), scan_);
    std::uint32_t* slot = find_in_table(family);
    if (slot == nullptr) {  // a family of one, outside the table
      starts[i] = true;
      continue;
    }
    const std::uint32_t later = families_.payload(*slot);
    if (!is_self(later) && !placed[later]) next[i] = later;
    families_.set_payload(slot, static_cast<std::uint32_t>(i));
    placed[i] = false;
  }
  families_.for_each_payload([&](std::uint32_t payload) {
    if (!is_self(payload)) starts[payload] = true;
  });
}

}  // namespace metrics_tee
