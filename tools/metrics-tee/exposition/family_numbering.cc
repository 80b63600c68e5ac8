// The chains of numbered families within one plan, and the ledger that
// keeps each moved series' family from one snapshot to the next.

#include "exposition/family_numbering.h"

#include "exposition/prometheus_names.h"

namespace metrics_tee {

using vorel::metrics::MetricType;

// The NUL and the digit keep apart the keys of one name under two types, so a counter "a" and a
// gauge "a" have chains of their own.
std::string typed_key(std::string_view name, MetricType type) {
  std::string key(name);
  key += '\0';
  key += static_cast<char>('0' + static_cast<int>(type));
  return key;
}

void numbered_family(std::string_view stem, std::uint64_t number,
                     std::string_view suffix, std::string& out) {
  // A stem "a", number 2 and suffix "_total" give "a_2_total"; what `out` held before is
  // overwritten.
  out.assign(stem);
  out += '_';
  out += std::to_string(number);
  out += suffix;
}

std::size_t& FamilyChains::cursor(std::string key,
                                  const std::vector<Label>& identity) {
  for (const Label& label : identity) {
    // The sizes go before the bytes so that two label lists cannot run together: ("ab", "c") and
    // ("a", "bc") differ by 2, 1 against 1, 2.
    const std::uint32_t sizes[2] = {
        static_cast<std::uint32_t>(label.name.size()),
        static_cast<std::uint32_t>(label.value.size())};
    key.append(reinterpret_cast<const char*>(sizes), sizeof sizes);
    key += label.name;
    key += label.value;
  }
  // A key not met before gets a cursor of 0, the start of its chain.
  return cursors_[key];
}

std::string FamilyLedger::key(std::string_view name, MetricType type) {
  return typed_key(name, type);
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
  // emplace() leaves a family with the first chain it was given to, while the next line lets a
  // series' family be replaced.
  by_family_.emplace(std::string(family), std::string(chain));
  by_series_[key(name, type)] = std::string(family);
}

}  // namespace metrics_tee
