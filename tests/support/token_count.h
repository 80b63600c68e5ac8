// A result sequence for boost::split that counts tokens and keeps none, so
// that filling it allocates nothing: what the split costs by itself can then
// be measured or counted apart from where its tokens go.

#ifndef VOREL_METRICS_TESTS_SUPPORT_TOKEN_COUNT_H_
#define VOREL_METRICS_TESTS_SUPPORT_TOKEN_COUNT_H_

#include <boost/range/iterator_range.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace vorel::metrics::testing {

struct TokenCount {
  using value_type = boost::iterator_range<std::string::const_iterator>;
  using iterator = const value_type*;
  using const_iterator = const value_type*;
  TokenCount() = default;
  // By reference, as boost::split's own iterators are best walked: a copy
  // of one copies its finder, which allocates unless the predicate fits the
  // finder's small buffer.
  template <typename It>
  TokenCount(It&& first, It&& last) {
    for (; first != last; ++first) ++count;
  }
  void swap(TokenCount& other) noexcept { std::swap(count, other.count); }
  iterator begin() const { return nullptr; }
  iterator end() const { return nullptr; }
  std::size_t count = 0;
};

}  // namespace vorel::metrics::testing

#endif  // VOREL_METRICS_TESTS_SUPPORT_TOKEN_COUNT_H_
