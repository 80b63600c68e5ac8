// The OpenMetrics clashes between family names that a series plan avoids.

#include "exposition/family_clashes.h"

#include "exposition/name_suffixes.h"
#include "model/histogram.h"

namespace metrics_tee {

using vorel::metrics::MetricType;

bool FamilyClashes::operator()(std::size_t i, std::string_view family) {
  if (with_histograms(i, family)) return true;
  const MetricType type = tables_.metric(i).type;
  if (type == kHistogramType && histogram_samples_clash(i, family)) {
    return true;
  }
  if (type == MetricType::counter) return counter_clashes(i, family);
  return counter_family(i, family) || counter_created_is(i, family);
}

// Whether `name` is the family of a counter, or one of the tool's own.
bool FamilyClashes::counter_named(std::size_t i, std::string_view name) {
  const std::uint32_t* slot = tables_.find_family(name, i);
  if (slot == nullptr) return false;
  const std::uint32_t rep = tables_.first_of(slot);
  return tables_.is_self(rep) || tables_.first_is(rep, MetricType::counter);
}

// Whether a counter's F (its OpenMetrics family) is `stem` then `suffix`.
bool FamilyClashes::counter_family(std::size_t i, std::string_view stem,
                                   std::string_view suffix) {
  name_.assign(stem);
  name_ += suffix;
  name_ += kTotal;
  return counter_named(i, name_);
}

// Whether a counter's F_created is `name`.
bool FamilyClashes::counter_created_is(std::size_t i, std::string_view name) {
  if (!ends_with(name, kCreated)) return false;
  return counter_family(i, name.substr(0, name.size() - kCreated.size()));
}

// Whether a sample of the new histogram family `family` is named as a
// family placed, or as a counter's OpenMetrics family.
bool FamilyClashes::histogram_samples_clash(std::size_t i,
                                            std::string_view family) {
  for (const std::string_view suffix : kHistogramSuffixes) {
    name_.assign(family);
    name_ += suffix;
    if (tables_.find_family(name_, i) != nullptr) return true;
    if (counter_family(i, family, suffix)) return true;
  }
  return false;
}

// The clashes of the new counter family `family` (F_total): F and
// F_created are taken, or are another counter's F, F_total or F_created.
bool FamilyClashes::counter_clashes(std::size_t i, std::string_view family) {
  const std::string_view stem = family.substr(0, family.size() - kTotal.size());
  name_.assign(stem);
  if (tables_.find_family(name_, i) != nullptr) return true;  // F itself
  name_ += kCreated;
  if (tables_.find_family(name_, i) != nullptr) return true;
  // A counter whose F is this one's F_created, or its F_total, or whose
  // F_created is this one's F.
  return counter_family(i, stem, kCreated) || counter_family(i, stem, kTotal) ||
         counter_created_is(i, stem);
}

// Whether a sample name of a new family `family` for metric `i` (the
// family itself and, for a counter, its OpenMetrics family and _created)
// is that of a histogram family placed before.
bool FamilyClashes::with_histograms(std::size_t i, std::string_view family) {
  std::string_view samples[3] = {family, {}, {}};
  std::string created;
  if (tables_.metric(i).type == MetricType::counter) {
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
      const std::uint32_t* slot = tables_.find_family(histogram_name_, i);
      if (slot != nullptr &&
          tables_.first_is(tables_.first_of(slot), kHistogramType)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace metrics_tee
