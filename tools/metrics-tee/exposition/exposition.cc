/*
 * Joins a snapshot's captured metrics with the tool's own counts into one model that writers walk
 * with cursors. The constructor checks that the parallel inputs agree and lays out the self
 * families; the naming plan is built there if a ledger is given, otherwise by the first call that
 * needs it. FamilyCursor numbers both kinds of family in one index range, captured metrics first,
 * and follows the plan from one series of a family to the next. It refills its own fields as it
 * moves, so references taken from its accessors show the current series only. SeriesCursor needs
 * no plan and splits names as captured.
 */
#include "exposition/exposition.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "base/text_escape.h"

namespace metrics_tee {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

namespace {

struct SelfMetric {
  std::uint64_t SelfCounts::*count;
  std::string_view help;
};
// Rows must stand in the order of kSelfMetricNames: describe_self() takes the name from one array
// and the count from the other by the same index. The assertion below compares only the lengths,
// so it does not notice a reordering.
const SelfMetric kSelfMetrics[] = {
    {&SelfCounts::lines_read, "Lines metrics-tee read from its inputs."},
    {&SelfCounts::metric_lines, "Metric lines metrics-tee captured."},
    {&SelfCounts::malformed_lines,
     "Lines metrics-tee ignored: marked as metric lines, but malformed."},
};
static_assert(std::size(kSelfMetrics) == std::size(kSelfMetricNames));

// `value` with the escapes of the text format.
std::string escaped_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Appends `name` as terminal_safe() shows it, without a copy where it
// shows as it is (printable ASCII without a backslash).
void append_shown(std::string& out, std::string_view name) {
  // Bytes of 0x80 and up fail this test whether char is signed (negative, so below 0x20) or
  // unsigned (above 0x7E), and so go through terminal_safe().
  const bool as_is = std::all_of(name.begin(), name.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '\\';
  });
  if (as_is) {
    out += name;
  } else {
    out += terminal_safe(name);
  }
}

// The build that metrics_tee_build_info describes.
#ifndef VOREL_METRICS_VERSION
#define VOREL_METRICS_VERSION "unknown"
#endif
#ifndef METRICS_TEE_REVISION
#define METRICS_TEE_REVISION "unknown"
#endif
#if defined(__clang__)
// Clang defines __GNUC__ too, so it has to be tested first.
constexpr std::string_view kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr std::string_view kCompiler = "gcc " __VERSION__;
#else
constexpr std::string_view kCompiler = "unknown";
#endif

}  // namespace

void append_fold_families(const FoldSelfCounts& counts,
                          std::vector<SelfFamily>& out) {
  // Tests whether the count is set, not whether it is nonzero: a count of 0 still gives a family,
  // with the value 0.
  if (counts.dropped) {
    out.push_back({"metrics_tee_series_dropped_total",
                   "Metric lines metrics-tee dropped: they were of a new "
                   "series beyond --max-series.",
                   {{{}, static_cast<double>(*counts.dropped)}}});
  }
  if (counts.expired) {
    out.push_back(
        {"metrics_tee_series_expired_total",
         "Series metrics-tee dropped after --expire seconds without an event.",
         {{{}, static_cast<double>(*counts.expired)}}});
  }
}

SelfFamily build_info_family() {
  std::string compiler(kCompiler);
  // clang's version ends in a space.
  while (!compiler.empty() && compiler.back() == ' ') compiler.pop_back();
  return {"metrics_tee_build_info",
          "A metric with a constant 1 value labelled by the version, the "
          "revision and the compiler metrics-tee was built from.",
          {{{{"version", VOREL_METRICS_VERSION},
             {"revision", METRICS_TEE_REVISION},
             {"compiler", std::move(compiler)}},
            1}},
          MetricType::gauge};
}

std::string_view type_name(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::unrecognized:
      break;
  }
  // kHistogramType has no case above, so it is picked out after the switch.
  return type == kHistogramType ? "histogram" : "unrecognized";
}

std::vector<HistogramSample> histogram_samples(
    const HistogramState& histogram) {
  std::vector<HistogramSample> samples;
  const HistogramBounds& bounds = *histogram.bounds;
  // Three more than the bounds: the +Inf bucket, _sum and _count.
  samples.reserve(bounds.size() + 3);
  std::uint64_t cumulative = 0;
  // Runs one past the bounds, so `buckets` must hold one entry more than they do; that last one
  // becomes le +Inf. Bounds {1, 5} with buckets {2, 3, 1} give 2, 5 and 6.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += histogram.buckets[i];
    samples.push_back({"_bucket", true,
                       i < bounds.size() ? bounds[i] : HUGE_VAL,
                       static_cast<double>(cumulative)});
  }
  samples.push_back({"_sum", false, 0, histogram.sum});
  samples.push_back({"_count", false, 0, static_cast<double>(histogram.count)});
  return samples;
}

Exposition::Exposition(std::shared_ptr<const Snapshot> metrics,
                       std::shared_ptr<const FirstSeen> first_seen,
                       std::optional<SelfCounts> self,
                       std::shared_ptr<const InputTimes> times,
                       std::shared_ptr<const SnapshotHistograms> histograms,
                       FamilyLedger* ledger)
    : metrics_(std::move(metrics)),
      first_seen_(std::move(first_seen)),
      times_(std::move(times)),
      histograms_(std::move(histograms)),
      self_(self) {
  if (first_seen_ && first_seen_->size() != metrics_->size()) {
    throw std::invalid_argument(
        "metrics-tee: not one first-seen position for each metric");
  }
  // Matches states to histograms in one pass: the next unused state must name the metric at hand,
  // which also forces the states into ascending order. histogram() relies on that for its search.
  std::size_t states = 0;
  for (std::size_t i = 0; i < metrics_->size(); ++i) {
    if ((*metrics_)[i].type != kHistogramType) continue;
    if (!histograms_ || states >= histograms_->size() ||
        (*histograms_)[states].metric != i) {
      throw std::invalid_argument("metrics-tee: a histogram without its state");
    }
    ++states;
  }
  // Each histogram has used up one state by now, so a leftover state belongs to none of them.
  if (histograms_ && states != histograms_->size()) {
    throw std::invalid_argument("metrics-tee: a state of no histogram");
  }
  // Has to come before plan(), which hands self_names_ to the SeriesPlan: a plan made earlier
  // would not know the names to keep free.
  if (self_) describe_self_families();
  if (ledger != nullptr) plan(ledger);
}

void Exposition::describe_self_families() {
  // A name's position here is the family's number in FamilyCursor, counted from the end of the
  // metrics: the line counts first, then `more` in its own order.
  self_names_.assign(std::begin(kSelfMetricNames), std::end(kSelfMetricNames));
  for (const SelfFamily& family : self_->more) {
    // next_family() describes series 0 of such a family without looking at the size, so an empty
    // one is refused here.
    if (family.series.empty()) {
      throw std::invalid_argument("metrics-tee: a self family without series");
    }
    self_names_.push_back(family.name);
    auto& series_labels = self_labels_.emplace_back();
    for (const SelfSeries& series : family.series) {
      auto& labels = series_labels.emplace_back();
      for (const auto& [name, value] : series.labels) {
        // A deque keeps its elements in place as it grows at the end, so labels made earlier can
        // go on referring to their escaped values; a vector would move the strings.
        labels.push_back(
            {name, self_escaped_.emplace_back(escaped_label_value(value))});
      }
    }
  }
}

Exposition::~Exposition() = default;

const HistogramState* Exposition::histogram(std::size_t i) const {
  if (!histograms_ || i >= metrics_->size() ||
      (*metrics_)[i].type != kHistogramType) {
    return nullptr;
  }
  // The constructor has checked that each histogram has its state and that the states ascend, so
  // the search lands on metric `i` and needs no check for the end.
  const auto it = std::lower_bound(
      histograms_->begin(), histograms_->end(), i,
      [](const SnapshotHistogram& h, std::size_t m) { return h.metric < m; });
  return &it->state;
}

const SeriesPlan& Exposition::plan(FamilyLedger* ledger) const {
  // Only the call that builds the plan has its `ledger` used; the constructor makes that call when
  // it has one. If building throws, the flag stays unset and the next call tries again.
  std::call_once(planned_, [this, ledger] {
    plan_ = std::make_unique<SeriesPlan>(*metrics_, self_names_,
                                         first_seen_.get(), ledger);
  });
  return *plan_;
}

// --- SeriesCursor ----------------------------------------------------------

Exposition::SeriesCursor::SeriesCursor(const Exposition& exposition)
    : exposition_(&exposition), metrics_(exposition.metrics_.get()) {}

bool Exposition::SeriesCursor::next() {
  // The first call stays on index 0; later ones move on.
  if (started_) ++index_;
  started_ = true;
  if (index_ >= metrics_->size()) return false;
  labelled_ = parse_labelled_name((*metrics_)[index_].name, parts_);
  if (!labelled_) {
    // A name that does not split counts as a family without labels. parts_ is reused from series
    // to series, so old labels have to be cleared.
    parts_.family = (*metrics_)[index_].name;
    parts_.labels.clear();
  }
  return true;
}

// --- FamilyCursor ----------------------------------------------------------

Exposition::FamilyCursor::FamilyCursor(const Exposition& exposition)
    : exposition_(exposition), plan_(&exposition.plan()) {}

bool Exposition::FamilyCursor::next_family() {
  const std::size_t n = exposition_.metrics().size();
  const std::size_t end = n + exposition_.self_names_.size();
  // Indexes below n are metrics, of which only those that start a family count; from n on, each
  // index is a family of the tool's own. With 5 metrics, 5 to 7 are the three line counts and 8 is
  // more[0].
  std::size_t i = in_family_ ? first_ + 1 : 0;
  while (i < n && !plan_->starts_family(i)) ++i;
  in_family_ = true;
  first_ = i;
  series_started_ = false;
  if (i >= end) return false;
  if (i < n) {
    describe_captured(i);
    help_.assign(type_name(type_));
    help_ += " \"";
    // Quotes the family held in wanted_, which describe_captured() has just filled, rather than
    // name_, the name the plan gives.
    append_shown(help_, wanted_.parts.family);
    help_ += "\" captured by metrics-tee";
  } else if (i - n < std::size(kSelfMetrics)) {
    describe_self(i - n);
    help_.assign(kSelfMetrics[i - n].help);
  } else {
    const std::size_t k = i - n - std::size(kSelfMetrics);
    name_.assign(exposition_.self_->more[k].name);
    help_.assign(exposition_.self_->more[k].help);
    type_ = exposition_.self_->more[k].type;
    self_series_ = 0;
    describe_more(k, 0);
  }
  return true;
}

bool Exposition::FamilyCursor::next_series() {
  const std::size_t n = exposition_.metrics().size();
  if (!series_started_) {
    series_started_ = true;
    series_ = first_;
    return true;  // described by next_family()
  }
  if (series_ >= n) {
    // The line counts have one series each.
    if (series_ - n < std::size(kSelfMetrics)) return false;
    const std::size_t k = series_ - n - std::size(kSelfMetrics);
    // series_ stays on the family's number here; self_series_ does the counting, from the 0 that
    // next_family() set and described.
    if (self_series_ + 1 >= exposition_.self_->more[k].series.size()) {
      return false;
    }
    describe_more(k, ++self_series_);
    return true;
  }
  series_ = plan_->next_in_family(series_);
  if (series_ == SeriesPlan::kEnd) return false;
  describe_captured(series_);
  return true;
}

void Exposition::FamilyCursor::describe_captured(std::size_t i) {
  const MetricEvent& metric = exposition_.metrics()[i];
  want_series(metric, wanted_);
  // append_family_name() adds to the string and is handed wanted_, so the clearing and
  // want_series() both come before it.
  name_.clear();
  plan_->append_family_name(i, wanted_, name_);
  type_ = metric.type;
  value_ = metric.value;
  histogram_ = exposition_.histogram(i);
}

std::optional<double> InputTimes::time_of(std::uint64_t position) const {
  const auto past = [](std::uint64_t p, const InputMark& m) {
    return p < m.position;
  };
  // The first chunk whose last mark is past the position holds the mark.
  const auto chunk =
      std::upper_bound(chunks.begin(), chunks.end(), position,
                       [&](std::uint64_t p, const auto& marks) {
                         return !marks->empty() && past(p, marks->back());
                       });
  if (chunk == chunks.end()) return std::nullopt;
  // The mark must be strictly past: with marks at 10 and 20, position 10 gets the one at 20, since
  // the mark at 10 speaks only for lines before it.
  const auto mark =
      std::upper_bound((*chunk)->begin(), (*chunk)->end(), position, past);
  if (mark == (*chunk)->end()) return std::nullopt;
  return mark->seconds;
}

std::optional<double> Exposition::FamilyCursor::created() const {
  const Exposition& e = exposition_;
  const std::size_t n = e.metrics().size();
  // The tool's own families have no first-seen position. series_ is set by next_series(), so ask
  // after that call, not straight after next_family().
  if (series_ >= n || !e.first_seen_ || !e.times_) return std::nullopt;
  return e.times_->time_of((*e.first_seen_)[series_]);
}

bool Exposition::FamilyCursor::every_value(bool (*keep)(double)) const {
  const std::vector<MetricEvent>& metrics = exposition_.metrics();
  if (first_ >= metrics.size()) {  // one of the tool's own
    const std::size_t k = first_ - metrics.size();
    // A line count has a single series, whose value next_family() left in value_.
    if (k < std::size(kSelfMetrics)) return keep(value_);
    const auto& series =
        exposition_.self_->more[k - std::size(kSelfMetrics)].series;
    return std::all_of(series.begin(), series.end(),
                       [&](const SelfSeries& s) { return keep(s.value); });
  }
  // Starts from first_ with an index of its own and leaves series_ alone, so a writer can ask
  // before or amid the series.
  for (std::size_t i = first_; i != SeriesPlan::kEnd;
       i = plan_->next_in_family(i)) {
    if (!keep(metrics[i].value)) return false;
  }
  return true;
}

void Exposition::FamilyCursor::describe_self(std::size_t k) {
  wanted_.parts.family = kSelfMetricNames[k];
  // wanted_ may still hold the labels of the last captured series.
  wanted_.parts.labels.clear();
  name_.assign(kSelfMetricNames[k]);
  type_ = MetricType::counter;
  histogram_ = nullptr;
  // self_ is set whenever this is reached: without it self_names_ is empty, and next_family() ends
  // at the last metric. The conversion is exact up to 2^53.
  value_ = static_cast<double>((*exposition_.self_).*kSelfMetrics[k].count);
}

// Leaves name, help and type to next_family(), which sets them once for the family. `k` and `s`
// index `more` and self_labels_ alike, because describe_self_families() fills the labels in the
// same order.
void Exposition::FamilyCursor::describe_more(std::size_t k, std::size_t s) {
  const SelfFamily& family = exposition_.self_->more[k];
  wanted_.parts.family = family.name;
  wanted_.parts.labels = exposition_.self_labels_[k][s];
  value_ = family.series[s].value;
  histogram_ = nullptr;
}

}  // namespace metrics_tee
