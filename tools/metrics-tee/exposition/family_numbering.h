// The numbered families that series take when the family they ask for
// cannot hold them: FAMILY_2, FAMILY_3, ... (before any "_total"), in
// chains by the wanted family, and kept from snapshot to snapshot by the
// FamilyLedger (prometheus_names.h).

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_FAMILY_NUMBERING_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_FAMILY_NUMBERING_H_

#include <metrics/metric.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/prometheus_labels.h"

namespace metrics_tee {

// `name` and `type` as one key: the name, a NUL, the type's digit.
std::string typed_key(std::string_view name, vorel::metrics::MetricType type);

// Writes into `out` the family numbered `number` from the wanted family
// whose name before any "_total" is `stem`: STEM_NUMBER, then `suffix`.
void numbered_family(std::string_view stem, std::uint64_t number,
                     std::string_view suffix, std::string& out);

// The numbered families made in one plan, by wanted family: for the planner
// of one snapshot. Not thread-safe.
class FamilyChains {
 public:
  // The numbered families made for series moved out of one wanted family.
  struct Chain {
    std::uint64_t next_number = 2;
    std::vector<std::string> families;  // in the order made
  };

  // The chain of `key` (a typed_key() of the wanted family's stem), made
  // empty the first time. The reference stays valid while this lives.
  Chain& of(const std::string& key) { return chains_[key]; }

  // Where in the chain of `key` a series with the labels `identity` (from
  // identity_labels()) looks for its next free place: the chain's families
  // before it cannot take such a series.
  std::size_t& cursor(std::string key, const std::vector<Label>& identity);

 private:
  std::unordered_map<std::string, Chain> chains_;
  std::unordered_map<std::string, std::size_t> cursors_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_FAMILY_NUMBERING_H_
