// Histograms: the buckets --histogram gives, the rules that choose a name's
// buckets, and the state that observations fold into. Plain values; the
// functions are pure and safe from any thread.
//
// The state of one histogram series is a HistogramState: a pointer to its
// bounds (shared by every series of one rule), one count for each bucket
// (not cumulative; the last one is +Inf), the sum and the count. To store
// one, write the bounds (or the rule they came from), the bucket counts,
// the sum and the count; nothing else is kept.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_BASE_HISTOGRAM_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_BASE_HISTOGRAM_H_

#include <metrics/metric.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics_tee {

// The kind of a histogram series in a snapshot. vorel::metrics::MetricType
// has a fixed underlying type, so this value beyond the library's three is
// a valid MetricType; only metrics-tee's fold makes it, and only its
// exposition reads it. It is never given to the library.
inline constexpr vorel::metrics::MetricType kHistogramType =
    static_cast<vorel::metrics::MetricType>(3);

// The upper bounds of a histogram's buckets: finite, strictly ascending, at
// least one. The last bucket, +Inf, is implied.
using HistogramBounds = std::vector<double>;

// Prometheus's default buckets: .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10.
const HistogramBounds& default_histogram_bounds();

// Reads the BUCKETS of --histogram: a comma list of ascending finite upper
// bounds ("0.005,0.01,0.1,1"), "exp:START,FACTOR,COUNT" (START, START *
// FACTOR, ... COUNT bounds), "lin:START,WIDTH,COUNT" (START, START + WIDTH,
// ... COUNT bounds) or "default". Numbers are read in the "C" locale.
// Returns nothing, with the reason in `error`, for anything else: a bound
// that is not a number or not finite, bounds out of order or the same twice,
// COUNT below 1 or not a whole number, START <= 0 or FACTOR <= 1 for exp:,
// WIDTH <= 0 for lin:.
std::optional<HistogramBounds> parse_histogram_bounds(std::string_view text,
                                                      std::string& error);

// One --histogram PATTERN=BUCKETS.
struct HistogramRule {
  std::string pattern;  // a glob: '*' any bytes, '?' any one byte
  std::shared_ptr<const HistogramBounds> bounds;
};

// Reads PATTERN=BUCKETS, split at the first '='; PATTERN may not be empty.
// Returns nothing, with the reason in `error`, when it is not one.
std::optional<HistogramRule> parse_histogram_rule(std::string_view text,
                                                  std::string& error);

// The rule in one spelling, whatever the option said: PATTERN=, then every
// bound in the shortest text that reads back as exactly it, comma-separated
// ("render_*=0.005,0.01,1"). Two rules with the same text fold alike.
std::string histogram_rule_text(const HistogramRule& rule);

// Whether glob `pattern` matches all of `text`, byte by byte: '*' matches
// any run of bytes, '?' any one byte, every other byte itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The family a histogram pattern is matched against: the part of `name`
// before its first '{', or all of a name without one.
std::string_view histogram_family(std::string_view name);

// Whether `name` is a labelled name (see parse_labelled_name()) with an
// `le` or a `quantile` label: the labels a histogram's bucket samples and a
// summary's quantiles add, which a series may not carry twice.
bool carries_histogram_label(std::string_view name);

// The bounds of the first rule whose pattern matches `name`'s family, or
// null; always null for a name that carries_histogram_label(), whatever its
// kind, so that no sample is ever written with `le` twice.
const std::shared_ptr<const HistogramBounds>* match_histogram(
    const std::vector<HistogramRule>& rules, std::string_view name);

// The state of one histogram series.
struct HistogramState {
  std::shared_ptr<const HistogramBounds> bounds;  // never null
  // The observations in each bucket, not cumulative: bucket i holds those
  // above bound i - 1 and at most bound i; the last, those above every
  // bound, and NaN.
  std::vector<std::uint64_t> buckets;
  double sum = 0;  // of every observation, in the order observed
  std::uint64_t count = 0;

  // Empty buckets for `bounds`. Throws std::bad_alloc.
  explicit HistogramState(std::shared_ptr<const HistogramBounds> bounds);

  // Counts `value` in its bucket, in the count and in the sum. NaN is
  // counted in the last bucket (+Inf) and the count, and makes the sum NaN,
  // as Prometheus's own client libraries do.
  void observe(double value) noexcept;
};

// The histograms of a snapshot: each one's index among the snapshot's
// metrics, ascending, and its state.
struct SnapshotHistogram {
  std::size_t metric;
  HistogramState state;
};
using SnapshotHistograms = std::vector<SnapshotHistogram>;

// The `q`-quantile (0 <= q <= 1) that Prometheus's histogram_quantile
// estimates from the buckets: the bucket holding the rank q * count, and
// linear interpolation inside it, from 0 (or, for a first bound at or below
// 0, the bound itself) at the lowest bucket. An estimate in the +Inf bucket
// is the highest finite bound. NaN when nothing was observed.
double estimate_quantile(const HistogramState& histogram, double q);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_BASE_HISTOGRAM_H_
