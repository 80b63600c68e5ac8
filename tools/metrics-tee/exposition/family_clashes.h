// Which new family names OpenMetrics would confuse with families already
// placed: a counter's family without "_total", its _created sample, and a
// histogram's _bucket, _sum, _count and _created samples are names too.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_FAMILY_CLASHES_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_FAMILY_CLASHES_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "exposition/plan_tables.h"

namespace metrics_tee {

// Looks the names a new family would write up in `tables`, which must
// outlive it. Not thread-safe.
class FamilyClashes {
 public:
  explicit FamilyClashes(PlanTables& tables) : tables_(tables) {}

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
  bool operator()(std::size_t i, std::string_view family);

 private:
  bool counter_named(std::size_t i, std::string_view name);
  bool counter_family(std::size_t i, std::string_view stem,
                      std::string_view suffix = {});
  bool counter_created_is(std::size_t i, std::string_view name);
  bool histogram_samples_clash(std::size_t i, std::string_view family);
  bool counter_clashes(std::size_t i, std::string_view family);
  bool with_histograms(std::size_t i, std::string_view family);

  PlanTables& tables_;
  std::string name_;  // a name looked up
  std::string histogram_name_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_FAMILY_CLASHES_H_
