#include "prometheus_names.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "hashing.h"
#include "histogram.h"

namespace metrics_tee {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

const std::string_view kSelfMetricNames[3] = {
    "metrics_tee_lines_read_total",
    "metrics_tee_metric_lines_total",
    "metrics_tee_malformed_lines_total",
};

namespace {

constexpr std::string_view kTotal = "_total";
constexpr std::string_view kCreated = "_created";
// The sample names of a histogram family F are F followed by one of these.
constexpr std::string_view kHistogramSuffixes[] = {"_bucket", "_sum", "_count",
                                                   "_created"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

// Open addressing over 32-bit payloads whose keys live elsewhere: the caller
// hashes and compares them. Each slot keeps a few bits of the hash beside the
// payload, so most mismatches cost no comparison. Any capacity, not only
// powers of two, so that a table sized for a million entries takes 5 MB
// rather than 8.
class IndexTable {
 public:
  // Payloads are at most `max_payload`; about `expected` entries.
  IndexTable(std::uint64_t max_payload, std::size_t expected)
      : payload_bits_(bits_for(max_payload + 1)),
        slots_(capacity_for(expected), 0) {}

  // The slot holding a payload for which `same(payload)` is true, or null.
  template <class Same>
  std::uint32_t* find(std::uint64_t hash, Same&& same) {
    const std::uint32_t tag = tag_of(hash);
    std::uint32_t& slot =
        slots_[probe(slots_, home(hash), [&](std::uint32_t s) {
          return s == 0 || ((std::uint64_t{s} >> payload_bits_) == tag &&
                            same(payload(s)));
        })];
    return slot == 0 ? nullptr : &slot;
  }

  // Adds `value`, whose key is not in the table, and returns its slot.
  // `hash_of(payload)` gives the hash of any stored payload, for growing.
  template <class HashOf>
  std::uint32_t* insert_new(std::uint64_t hash, std::uint32_t value,
                            HashOf&& hash_of) {
    if ((size_ + 1) * 4 > slots_.size() * 3) {
      std::vector<std::uint32_t> grown(slots_.size() * 2, 0);
      const std::size_t capacity = grown.size();
      rehash_into(slots_, grown, is_free, [&](std::uint32_t slot) {
        return home(hash_of(payload(slot)), capacity);
      });
    }
    ++size_;
    return place(hash, encode(hash, value));
  }

  std::uint32_t payload(std::uint32_t slot) const {
    return (slot & payload_mask()) - 1;
  }

  // Gives `slot`, found for the same key, another payload.
  void set_payload(std::uint32_t* slot, std::uint32_t value) const {
    *slot = (*slot & ~payload_mask()) | (value + 1);
  }

  template <class Visit>
  void for_each_payload(Visit&& visit) const {
    for (std::uint32_t slot : slots_) {
      if (slot != 0) visit(payload(slot));
    }
  }

 private:
  static unsigned bits_for(std::uint64_t value) {
    unsigned bits = 0;
    while (bits < 64 && (value >> bits) != 0) ++bits;
    return bits;
  }
  static std::size_t capacity_for(std::size_t expected) {
    return std::max<std::size_t>(8, expected + expected / 3 + 1);
  }
  std::uint32_t payload_mask() const {
    return static_cast<std::uint32_t>((std::uint64_t{1} << payload_bits_) - 1);
  }
  // The hash bits that fit beside the payload (none beside a 32-bit one).
  std::uint32_t tag_of(std::uint64_t hash) const {
    return static_cast<std::uint32_t>((hash & 0xFFFFFFFF) >> payload_bits_);
  }
  std::uint32_t encode(std::uint64_t hash, std::uint32_t value) const {
    const std::uint64_t tag = tag_of(hash);
    return static_cast<std::uint32_t>((tag << payload_bits_) | (value + 1));
  }
  static bool is_free(std::uint32_t slot) { return slot == 0; }
  // Any capacity: the high half of the hash, scaled.
  static std::size_t home(std::uint64_t hash, std::size_t capacity) {
    return static_cast<std::size_t>(((hash >> 32) * capacity) >> 32);
  }
  std::size_t home(std::uint64_t hash) const {
    return home(hash, slots_.size());
  }
  std::uint32_t* place(std::uint64_t hash, std::uint32_t slot) {
    std::uint32_t& free = slots_[probe(slots_, home(hash), is_free)];
    free = slot;
    return &free;
  }

  unsigned payload_bits_;
  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
};

// The labels that tell series apart, in one order: an empty value is the
// same as no label to Prometheus.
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

void want_series(const MetricEvent& metric, WantedSeries& out) {
  out.labelled = parse_labelled_name(metric.name, out.parts);
  if (!out.labelled) {
    out.parts.family = metric.name;
    out.parts.labels.clear();
  }
  const std::string_view family = out.parts.family;
  out.valid = out.labelled || is_metric_name(family);
  // Whether the family name ends in "_total" once written, after a name of
  // its own: a replaced byte can be its "_". A counter named "_total" alone
  // gets another, since its OpenMetrics family would have an empty name.
  const std::size_t k = kTotal.size();
  const bool has_total = family.size() > k &&
                         ends_with(family, kTotal.substr(1)) &&
                         (family[family.size() - k] == '_' ||
                          !is_metric_name_byte(family[family.size() - k]));
  out.add_total = metric.type == MetricType::counter && !has_total;
}

void append_wanted_family(const WantedSeries& wanted, std::string& out) {
  const std::string_view family = wanted.parts.family;
  if (wanted.valid) {
    out += family;
  } else {
    if (family.empty() || is_digit(family[0])) out += '_';
    for (char c : family) out += is_metric_name_byte(c) ? c : '_';
  }
  if (wanted.add_total) out += kTotal;
}

// --- SeriesPlan ------------------------------------------------------------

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
        self_names_(self_names),
        self_count_(self_names.size()),
        order_(order),
        families_(n_ + self_count_, 0),
        series_(n_, 0) {
    size_tables();
    holds_plain_.assign(n_ + self_count_, false);
    spelled_as_is_.assign(n_ + self_count_, false);
    spelled_adding_total_.assign(n_ + self_count_, false);
    placed_.assign(n_, false);
    for (std::size_t k = 0; k < self_count_; ++k) {
      families_.insert_new(hash_bytes(self_names_[k]),
                           static_cast<std::uint32_t>(n_ + k),
                           [this](std::uint32_t p) { return family_hash(p); });
    }
  }

  // Places every metric and links the families. With `stop_at_refusal`,
  // returns false instead at the first metric refused the family it asks
  // for, having written nothing into the plan.
  bool run(bool stop_at_refusal) {
    for (std::size_t k = 0; k < n_; ++k) {
      const std::size_t i = order_ != nullptr ? (*order_)[k] : k;
      want_series(metrics_[i], probe_.wanted);
      if (!place(i, stop_at_refusal)) return false;
    }
    if (several_in_a_family_) link_families();
    return true;
  }

 private:
  // A metric being placed, or one already placed that it is compared with.
  struct Probe {
    WantedSeries wanted;
    std::string name;
    std::vector<Label> identity;
  };
  enum class Fit { new_family, join_plain, join_labelled, refused };

  // The numbered families made for series moved out of one wanted family.
  struct Chain {
    std::uint64_t next_number = 2;
    std::vector<std::string> families;  // in the order made
  };

  void size_tables() {
    sorted_ = true;
    for (std::size_t i = 1; i < n_ && sorted_; ++i) {
      sorted_ = metrics_[i - 1].name < metrics_[i].name;
    }
    // Labelled names of one family stand together in export order, so
    // counting runs bounds their families. Replaced names may each make one.
    std::size_t families = 0;
    std::size_t series = 0;
    std::string_view last_family;
    for (std::size_t i = 0; i < n_; ++i) {
      want_series(metrics_[i], probe_.wanted);
      if (!probe_.wanted.labelled) {
        if (!stays_out(probe_.wanted)) ++families;
        continue;
      }
      if (probe_.wanted.parts.family != last_family) ++families;
      last_family = probe_.wanted.parts.family;
      identity_labels(probe_.wanted.parts.labels, probe_.identity);
      if (!series_stays_out(i) && !probe_.identity.empty()) ++series;
    }
    families_ = IndexTable(n_ + self_count_, families + self_count_ + 16);
    series_ = IndexTable(n_, series + 16);
  }

  bool is_self(std::uint32_t payload) const { return payload >= n_; }

  // The family that `payload` (a placed metric, or one of the tool's own
  // names) is in.
  // Fills p.wanted for a metric.
  std::string_view family_of(std::uint32_t payload, Probe& p) const {
    if (is_self(payload)) return self_names_[payload - n_];
    want_series(metrics_[payload], p.wanted);
    if (!plan_.moved_.empty()) {
      const auto it = plan_.moved_.find(payload);
      if (it != plan_.moved_.end()) return it->second;
    }
    p.name.clear();
    append_wanted_family(p.wanted, p.name);
    return p.name;
  }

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

  std::uint32_t* find_in_table(std::string_view family) {
    return families_.find(hash_bytes(family), [&](std::uint32_t payload) {
      return family_of(payload, other_) == family;
    });
  }

  // In a sorted snapshot, a plain name used as it is or given "_total" that
  // makes a family of its own stays out of the table: the family is found
  // through that name, the only one that can ask for it so.
  bool stays_out(const WantedSeries& wanted) const {
    return sorted_ && !wanted.labelled && wanted.valid;
  }

  // The first metric from `hint` on, or before it, whose name is not below
  // `key`: a galloping search, quick when the key is near the hint.
  std::size_t lower_bound_from(std::size_t hint, std::string_view key) const {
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
  std::size_t holder_outside(std::string_view family, std::size_t hint) {
    std::string_view names[2] = {family, {}};
    if (ends_with(family, kTotal)) {
      names[1] = family.substr(0, family.size() - kTotal.size());
    }
    for (std::string_view name : names) {
      if (name.data() == nullptr) continue;
      const std::size_t j = lower_bound_from(hint, name);
      if (j == n_ || metrics_[j].name != name || !placed_[j]) continue;
      if (family_of(static_cast<std::uint32_t>(j), other_) == family &&
          stays_out(other_.wanted) && plan_.moved_.count(j) == 0) {
        return j;
      }
    }
    return n_;
  }

  // The slot of the family named `family`, or null. A family found outside
  // the table is put into it. `hint`: a metric whose name is likely near
  // names that may hold the family.
  std::uint32_t* find_family(std::string_view family, std::size_t hint) {
    std::uint32_t* slot = find_in_table(family);
    if (slot != nullptr || !sorted_ || n_ == 0) return slot;
    const std::size_t j = holder_outside(family, hint);
    if (j == n_) return nullptr;
    return families_.insert_new(
        hash_bytes(family), static_cast<std::uint32_t>(j),
        [this](std::uint32_t p) { return family_hash(p); });
  }

  // Whether metric `i`, described by probe_ (identity filled), can go into
  // `family`; `rep` is then the family's first metric.
  Fit fit(std::size_t i, std::string_view family, std::uint32_t& rep) {
    if (given_to_other(i, family)) return Fit::refused;
    const std::uint32_t* slot = find_family(family, i);
    if (slot == nullptr) {
      return clashes_in_openmetrics(i, family) ? Fit::refused : Fit::new_family;
    }
    rep = families_.payload(*slot);
    if (is_self(rep) || metrics_[rep].type != metrics_[i].type) {
      return Fit::refused;
    }
    if (probe_.identity.empty()) {
      return holds_plain_[rep] ? Fit::refused : Fit::join_plain;
    }
    const std::uint32_t* same = series_.find(
        series_hash(family, probe_.identity), [&](std::uint32_t payload) {
          if (family_of(payload, other_) != family) return false;
          identity_labels(other_.wanted.parts.labels, other_.identity);
          return same_labels(other_.identity, probe_.identity);
        });
    if (same != nullptr || series_held_outside(i, family, rep)) {
      return Fit::refused;
    }
    return Fit::join_labelled;
  }

  // Whether the ledger keeps `family` for series moved from another
  // family than the one metric `i` (described by probe_) asks for.
  bool given_to_other(std::size_t i, std::string_view family) const {
    return ledger_ != nullptr && ledger_->given_to_other(family, chain_key(i));
  }

  // Whether a new family named `family` for metric `i` would clash in
  // OpenMetrics with one already placed. There a counter family F_total
  // is the family F with the samples F_total and F_created, so no other
  // family may be named F or F_created, and no other counter's F, F_total
  // or F_created may be one of those names.
  //
  // A histogram family F has the samples F_bucket, F_sum, F_count (and in
  // OpenMetrics F_created): no family may be named so, nor have a sample so
  // named, and no histogram's samples may be named as another family or
  // its samples.
  bool clashes_in_openmetrics(std::size_t i, std::string_view family) {
    const auto counter_named = [&](std::string_view name) {
      const std::uint32_t* slot = find_family(name, i);
      if (slot == nullptr) return false;
      const std::uint32_t rep = families_.payload(*slot);
      return is_self(rep) || metrics_[rep].type == MetricType::counter;
    };
    if (clashes_with_histograms(i, family)) return true;
    std::string& name = clash_name_;
    if (metrics_[i].type == kHistogramType) {
      for (const std::string_view suffix : kHistogramSuffixes) {
        name.assign(family);
        name += suffix;
        if (find_family(name, i) != nullptr) return true;
        name += kTotal;  // a counter whose F is this sample's name
        if (counter_named(name)) return true;
      }
    }
    if (metrics_[i].type == MetricType::counter) {
      const std::string_view stem =
          family.substr(0, family.size() - kTotal.size());
      name.assign(stem);
      if (find_family(name, i) != nullptr) return true;  // F itself
      name += "_created";
      if (find_family(name, i) != nullptr) return true;
      name += kTotal;  // a counter whose F is this one's F_created
      if (counter_named(name)) return true;
      name.assign(stem);
      name += kTotal;
      name += kTotal;  // a counter whose F is this one's F_total
      if (counter_named(name)) return true;
      if (!ends_with(stem, kCreated)) return false;
      name.assign(stem.substr(0, stem.size() - kCreated.size()));
      name += kTotal;  // a counter whose F_created is this one's F
      return counter_named(name);
    }
    name.assign(family);
    name += kTotal;  // a counter whose F is this family's name
    if (counter_named(name)) return true;
    if (!ends_with(family, kCreated)) return false;
    name.assign(family.substr(0, family.size() - kCreated.size()));
    name += kTotal;  // a counter whose F_created is this family's name
    return counter_named(name);
  }

  // Whether a sample name of a new family `family` for metric `i` (the
  // family itself and, for a counter, its OpenMetrics family and _created)
  // is that of a histogram family placed before.
  bool clashes_with_histograms(std::size_t i, std::string_view family) {
    std::string_view samples[3] = {family, {}, {}};
    std::string created;
    if (metrics_[i].type == MetricType::counter) {
      samples[1] = family.substr(0, family.size() - kTotal.size());
      created.assign(samples[1]);
      created += kCreated;
      samples[2] = created;
    }
    for (const std::string_view sample : samples) {
      for (const std::string_view suffix : kHistogramSuffixes) {
        if (sample.size() <= suffix.size() || !ends_with(sample, suffix)) {
          continue;
        }
        histogram_name_.assign(sample.substr(0, sample.size() - suffix.size()));
        const std::uint32_t* slot = find_family(histogram_name_, i);
        if (slot == nullptr) continue;
        const std::uint32_t rep = families_.payload(*slot);
        if (!is_self(rep) && metrics_[rep].type == kHistogramType) return true;
      }
    }
    return false;
  }

  // The one spelling of a family's name and labels that sorts labels by
  // name and leaves out empty values and a trailing comma; `identity` is
  // never empty here.
  static void append_canonical(std::string& out, std::string_view family,
                               const std::vector<Label>& identity) {
    append_labelled_name(out, family, identity);
  }

  // In a sorted snapshot, a labelled name spelled canonically stays out of
  // the series table, as a plain name may stay out of the family table: the
  // series is found through that spelling. probe_ describes metric `i`.
  bool series_stays_out(std::size_t i) {
    if (!sorted_ || !probe_.wanted.labelled || probe_.identity.empty()) {
      return false;
    }
    canonical_.clear();
    append_canonical(canonical_, probe_.wanted.parts.family, probe_.identity);
    return canonical_ == metrics_[i].name;
  }

  // Whether a placed metric outside the series table is the series of
  // `family` (whose first metric is `rep`) with probe_'s labels. It is
  // spelled FAMILY{...} with FAMILY the family's name, or for a counter
  // without its "_total"; only spellings its members use are looked for.
  bool series_held_outside(std::size_t i, std::string_view family,
                           std::uint32_t rep) {
    for (const bool with_total : {false, true}) {
      if (!(with_total ? spelled_adding_total_ : spelled_as_is_)[rep]) {
        continue;
      }
      canonical_.clear();
      append_canonical(
          canonical_,
          with_total ? family.substr(0, family.size() - kTotal.size()) : family,
          probe_.identity);
      const std::size_t j = lower_bound_from(i, canonical_);
      if (j < n_ && metrics_[j].name == canonical_ && placed_[j] &&
          plan_.moved_.count(static_cast<std::uint32_t>(j)) == 0 &&
          family_of(static_cast<std::uint32_t>(j), other_) == family) {
        return true;
      }
    }
    return false;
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
        if (moved || !stays_out(probe_.wanted)) {
          families_.insert_new(
              hash_bytes(family), index,
              [this](std::uint32_t p) { return family_hash(p); });
        }
        if (probe_.identity.empty()) holds_plain_[i] = true;
        break;
      case Fit::join_plain:
        holds_plain_[rep] = true;
        several_in_a_family_ = true;
        break;
      case Fit::join_labelled:
        several_in_a_family_ = true;
        break;
      case Fit::refused:
        return;
    }
    if (!moved && series_stays_out(i)) {
      const std::uint32_t first = how == Fit::new_family ? index : rep;
      (probe_.wanted.add_total ? spelled_adding_total_
                               : spelled_as_is_)[first] = true;
    } else if (!probe_.identity.empty()) {
      series_.insert_new(series_hash(family, probe_.identity), index,
                         [this](std::uint32_t p) { return labelled_hash(p); });
    }
    placed_[i] = true;
  }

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
          chain_of(i).families.push_back(family);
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
    std::string key(stem_of(i));
    key += '\0';
    key += static_cast<char>('0' + static_cast<int>(metrics_[i].type));
    return key;
  }

  Chain& chain_of(std::size_t i) { return chains_[chain_key(i)]; }

  // Metric `i` could not have the family it asked for (in probe_.name).
  void place_in_chain(std::size_t i) {
    const MetricType type = metrics_[i].type;
    const std::string_view stem = stem_of(i);
    const std::string_view suffix =
        type == MetricType::counter ? kTotal : std::string_view();
    std::string key = chain_key(i);
    Chain& chain = chains_[key];
    // Where to look for this label set's next free place in the chain.
    for (const Label& label : probe_.identity) {
      const std::uint32_t sizes[2] = {
          static_cast<std::uint32_t>(label.name.size()),
          static_cast<std::uint32_t>(label.value.size())};
      key.append(reinterpret_cast<const char*>(sizes), sizeof sizes);
      key += label.name;
      key += label.value;
    }
    std::size_t& start = cursors_[key];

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
      family.assign(stem);
      family += '_';
      family += std::to_string(number);
      family += suffix;
      if (find_family(family, i) == nullptr &&
          !clashes_in_openmetrics(i, family) &&
          (ledger_ == nullptr || !ledger_->holds_family(family))) {
        break;
      }
    }
    chain.next_number = number + 1;
    chain.families.push_back(std::move(family));
    start = chain.families.size();
    commit(i, chain.families.back(), Fit::new_family, rep, true);
  }

  // Links each family's metrics in export order and marks where each
  // family starts.
  void link_families() {
    if (families_are_runs()) return;
    plan_.next_.assign(n_, UINT32_MAX);
    plan_.starts_.assign(n_, false);
    for (std::size_t i = n_; i-- > 0;) {
      // placed_ is cleared as metrics are linked: a payload that is no
      // longer "placed" is the next metric of the family.
      const std::string_view family =
          family_of(static_cast<std::uint32_t>(i), probe_);
      std::uint32_t* slot = find_in_table(family);
      if (slot == nullptr) {  // a family of one, outside the table
        plan_.starts_[i] = true;
        continue;
      }
      const std::uint32_t later = families_.payload(*slot);
      if (!is_self(later) && !placed_[later]) plan_.next_[i] = later;
      families_.set_payload(slot, static_cast<std::uint32_t>(i));
      placed_[i] = false;
    }
    families_.for_each_payload([&](std::uint32_t payload) {
      if (!is_self(payload)) plan_.starts_[payload] = true;
    });
  }

  // Marks where each family starts and returns true when every family's
  // metrics stand together in export order (one family whose series differ
  // by an id label, say): the plan then needs no links.
  bool families_are_runs() {
    plan_.starts_.assign(n_, false);
    std::vector<bool> seen(n_ + self_count_, false);  // by a family's slot
    std::string previous;
    for (std::size_t i = 0; i < n_; ++i) {
      const std::string_view family =
          family_of(static_cast<std::uint32_t>(i), probe_);
      if (i > 0 && family == previous) continue;
      previous.assign(family.data(), family.size());
      plan_.starts_[i] = true;
      if (const std::uint32_t* slot = find_in_table(family)) {
        const std::uint32_t first = families_.payload(*slot);
        if (seen[first]) return false;
        seen[first] = true;
      }
    }
    return true;
  }

  SeriesPlan& plan_;
  FamilyLedger* const ledger_;
  const std::vector<MetricEvent>& metrics_;
  const std::size_t n_;
  const std::vector<std::string_view>& self_names_;
  const std::size_t self_count_;
  const std::vector<std::uint32_t>* const order_;
  IndexTable families_;  // family name -> its first metric
  IndexTable series_;    // family and labels -> metric, for labelled series
  std::vector<bool> holds_plain_;  // by a family's first metric
  // By a family's first metric: it has series outside the series table
  // spelled with the family's name, or with the name lacking "_total".
  std::vector<bool> spelled_as_is_;
  std::vector<bool> spelled_adding_total_;
  std::string canonical_;
  std::string clash_name_;
  std::string histogram_name_;
  std::vector<bool> placed_;
  bool several_in_a_family_ = false;
  bool sorted_ = false;                            // by name, as exported
  std::unordered_map<std::string, Chain> chains_;  // by wanted stem and type
  std::unordered_map<std::string, std::size_t> cursors_;
  Probe probe_;
  Probe other_;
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

std::string FamilyLedger::key(std::string_view name, MetricType type) {
  std::string key(name);
  key += '\0';
  key += static_cast<char>('0' + static_cast<int>(type));
  return key;
}

const std::string* FamilyLedger::given(std::string_view name,
                                       MetricType type) const {
  if (by_series_.empty()) return nullptr;
  const auto it = by_series_.find(key(name, type));
  return it == by_series_.end() ? nullptr : &it->second;
}

bool FamilyLedger::given_to_other(std::string_view family,
                                  std::string_view chain) const {
  if (by_family_.empty()) return false;
  const auto it = by_family_.find(std::string(family));
  return it != by_family_.end() && it->second != chain;
}

void FamilyLedger::give(std::string_view name, MetricType type,
                        std::string_view chain, std::string_view family) {
  by_family_.emplace(std::string(family), std::string(chain));
  by_series_[key(name, type)] = std::string(family);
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

}  // namespace metrics_tee
