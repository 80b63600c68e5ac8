// The exposition model: what one snapshot of the registry exposes, described
// once for every output format. Families (exposed name, type, help) hold
// series (labels, value); collision numbering is worked out when the model
// is first read by family, never in a writer.
//
// An Exposition is immutable once built and may be read by any number of
// threads at once.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_EXPOSITION_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_EXPOSITION_H_

#include <metrics/metric.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exposition/prometheus_names.h"
#include "model/histogram.h"
#include "model/prometheus_labels.h"

namespace metrics_tee {

// One series of a family of the tool's own: its labels (valid names, each
// once; values as they are, unescaped) and its value.
struct SelfSeries {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// A family of the tool's own that the host adds to the line counts: its
// exposed name (a valid metric name, none of kSelfMetricNames nor another
// of these; ending in "_total" for a counter), its help text, its series,
// at least one, and its type, a counter or a gauge.
struct SelfFamily {
  std::string name;
  std::string help;
  std::vector<SelfSeries> series;
  vorel::metrics::MetricType type = vorel::metrics::MetricType::counter;
};

// What the fold counts of its own, for --self-metrics: the metric lines
// dropped beyond --max-series, when there is a cap, and the series that
// expired, when series expire.
struct FoldSelfCounts {
  std::optional<std::uint64_t> dropped;
  std::optional<std::uint64_t> expired;
};

// Appends the families of `counts` that are set to `out`:
// metrics_tee_series_dropped_total, then metrics_tee_series_expired_total.
// Throws std::bad_alloc.
void append_fold_families(const FoldSelfCounts& counts,
                          std::vector<SelfFamily>& out);

// The gauge metrics_tee_build_info of 1, labelled with the build's
// version, revision (the commit built, or "unknown") and compiler, as
// exporters describe their build. Throws std::bad_alloc.
SelfFamily build_info_family();

// The tool's own counts, exposed with --self-metrics.
struct SelfCounts {
  SelfCounts() = default;
  SelfCounts(std::uint64_t lines, std::uint64_t metrics,
             std::uint64_t malformed)
      : lines_read(lines), metric_lines(metrics), malformed_lines(malformed) {}

  std::uint64_t lines_read = 0;
  std::uint64_t metric_lines = 0;     // captured
  std::uint64_t malformed_lines = 0;  // marked, but not a metric line
  // Written after the line counts, in this order.
  std::vector<SelfFamily> more;
};

// "counter", "gauge", "histogram" (kHistogramType) or "unrecognized".
std::string_view type_name(vorel::metrics::MetricType type);

// One sample of a histogram series, as every format writes it.
struct HistogramSample {
  std::string_view suffix;  // "_bucket", "_sum" or "_count"
  bool bucket;              // a _bucket sample, with `le`
  double le;                // a bucket's upper bound; +Inf for the last
  double value;             // cumulative for a bucket
};

// The samples of `histogram` in the order written: each bucket, the counts
// cumulative, ending with le +Inf; then _sum and _count. Throws
// std::bad_alloc.
std::vector<HistogramSample> histogram_samples(const HistogramState& histogram);

// When the input reached each position: marks (position, seconds since the
// epoch), ascending in both, each saying that every line before the
// position had been read by that time. A line's time is that of the first
// mark past its position.
struct InputMark {
  std::uint64_t position;
  double seconds;
};

// The marks of a run, in chunks: all but the last are sealed and shared by
// every exposition that holds them, so that an exposition copies a few
// pointers and one short chunk however long the run has lasted.
struct InputTimes {
  std::vector<std::shared_ptr<const std::vector<InputMark>>> chunks;

  // The time of the first mark past `position`, or nothing.
  std::optional<double> time_of(std::uint64_t position) const;
};

// One snapshot, as every format exposes it.
class Exposition {
 public:
  using Snapshot = std::vector<vorel::metrics::MetricEvent>;
  // For each captured metric, where the input first showed it.
  using FirstSeen = std::vector<std::uint64_t>;

  // Describes `metrics` (in export order, never null). `first_seen`, one
  // position for each metric, decides which of the names that collide keeps
  // the family it asks for (see SeriesPlan): given the positions a run's
  // fold records, a series keeps its name in every exposition of the run,
  // whenever it is built. Null takes export order as the input's. With
  // `self`, the tool's own counters follow the captured families, and no
  // captured series takes their names. Throws std::invalid_argument if
  // `first_seen` is of another size than `metrics`.
  //
  // `times`, when given with `first_seen`, tells when the run first saw
  // each series, which OpenMetrics writes as a counter's _created.
  //
  // `histograms` holds the state of every metric of type kHistogramType,
  // by its index (see SnapshotHistograms); throws std::invalid_argument
  // if one lacks its state or a state names no histogram.
  //
  // With `ledger`, which a run whose series expire keeps for all its
  // expositions, the names are worked out here, at once, under the
  // ledger's rules (see FamilyLedger); the caller builds one such
  // exposition at a time.
  Exposition(std::shared_ptr<const Snapshot> metrics,
             std::shared_ptr<const FirstSeen> first_seen,
             std::optional<SelfCounts> self,
             std::shared_ptr<const InputTimes> times = nullptr,
             std::shared_ptr<const SnapshotHistograms> histograms = nullptr,
             FamilyLedger* ledger = nullptr);
  ~Exposition();
  Exposition(const Exposition&) = delete;
  Exposition& operator=(const Exposition&) = delete;

  // The captured metrics, in export order.
  const Snapshot& metrics() const { return *metrics_; }

  // The tool's own counts, when they are exposed.
  const std::optional<SelfCounts>& self() const { return self_; }

  // The state of metric `i` when it is a histogram, or null.
  const HistogramState* histogram(std::size_t i) const;

  // Walks the captured series in export order, each as captured.
  class SeriesCursor {
   public:
    explicit SeriesCursor(const Exposition& exposition);

    // Moves to the next series; false after the last.
    bool next();

    const vorel::metrics::MetricEvent& metric() const {
      return (*metrics_)[index_];
    }
    // True for a name of the form FAMILY{LABEL="VALUE",...}; family() and
    // labels() then split it, as written.
    bool labelled() const { return labelled_; }
    std::string_view family() const { return parts_.family; }
    const std::vector<Label>& labels() const { return parts_.labels; }
    // The series' state when it is a histogram, or null.
    const HistogramState* histogram() const {
      return exposition_->histogram(index_);
    }

   private:
    const Exposition* exposition_;
    const Snapshot* metrics_;
    std::size_t index_ = 0;
    bool started_ = false;
    bool labelled_ = false;
    LabelledName parts_;
  };

  // Walks the families in the order written: each captured family where its
  // first series stands in export order, then the tool's own. A family's
  // series follow in export order. The first cursor of an exposition works
  // out its names; later ones, from any thread, share them. Throws
  // std::bad_alloc.
  class FamilyCursor {
   public:
    explicit FamilyCursor(const Exposition& exposition);

    // Moves to the next family, and before its first series; false after
    // the last family.
    bool next_family();

    // The family's exposed name, its type, and its help text (unescaped).
    const std::string& name() const { return name_; }
    vorel::metrics::MetricType type() const { return type_; }
    const std::string& help() const { return help_; }

    // Moves to the family's next series; false after its last.
    bool next_series();

    // The series' labels, as written in the captured name: values keep the
    // escapes of the text format. The value, as folded.
    const std::vector<Label>& labels() const { return wanted_.parts.labels; }
    double value() const { return value_; }
    // The series' state when the family is a histogram, or null.
    const HistogramState* histogram() const { return histogram_; }

    // When the run first saw the series, in seconds since the epoch, or
    // nothing when the exposition does not know.
    std::optional<double> created() const;

    // Whether `keep` takes the value of every series of the family, those
    // before the cursor's and after it too; the cursor stays where it is.
    bool every_value(bool (*keep)(double)) const;

   private:
    void describe_captured(std::size_t i);
    void describe_self(std::size_t k);
    void describe_more(std::size_t k, std::size_t s);

    const Exposition& exposition_;
    const SeriesPlan* plan_;
    std::size_t first_ = 0;        // of the family: a metric, or n + k for self
    std::size_t series_ = 0;       // the series reached, as first_
    std::size_t self_series_ = 0;  // of a family of SelfCounts::more
    bool in_family_ = false;       // next_family() has been called
    bool series_started_ = false;
    WantedSeries wanted_;
    std::string name_;
    std::string help_;
    vorel::metrics::MetricType type_ = vorel::metrics::MetricType::counter;
    double value_ = 0;
    const HistogramState* histogram_ = nullptr;
  };

 private:
  // The plan that names the series, made on first use.
  const SeriesPlan& plan(FamilyLedger* ledger = nullptr) const;
  void describe_self_families();

  const std::shared_ptr<const Snapshot> metrics_;
  const std::shared_ptr<const FirstSeen> first_seen_;
  const std::shared_ptr<const InputTimes> times_;
  const std::shared_ptr<const SnapshotHistograms> histograms_;
  const std::optional<SelfCounts> self_;
  // The names of the tool's own families, viewing kSelfMetricNames and
  // self_; by family of SelfCounts::more and series, its labels with the
  // values escaped as the text format writes them (in self_escaped_).
  std::vector<std::string_view> self_names_;
  std::vector<std::vector<std::vector<Label>>> self_labels_;
  std::deque<std::string> self_escaped_;
  mutable std::once_flag planned_;
  mutable std::unique_ptr<SeriesPlan> plan_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_EXPOSITION_H_
