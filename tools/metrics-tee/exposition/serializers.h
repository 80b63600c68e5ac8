// The writers behind the rows of the format table, one file each.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_SERIALIZERS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_SERIALIZERS_H_

#include <memory>
#include <string_view>
#include <vector>

#include "exposition/formats.h"

namespace metrics_tee {

// Each starts writing `exposition`, which must outlive the result.
std::unique_ptr<Serialization> start_table(const Exposition& exposition);
std::unique_ptr<Serialization> start_json(const Exposition& exposition);
std::unique_ptr<Serialization> start_prometheus_text(
    const Exposition& exposition);
std::unique_ptr<Serialization> start_openmetrics_text(
    const Exposition& exposition);

// A text format written family by family: begin_family() as each family
// is reached, write_sample() for each of its series, end() after the last.
class FamilyWalk : public Serialization {
 public:
  explicit FamilyWalk(const Exposition& exposition) : family_(exposition) {}

  bool write_some(TextWriter& out) final;

 protected:
  virtual void begin_family(TextWriter& out) = 0;
  virtual void write_sample(TextWriter& out) = 0;
  virtual void end(TextWriter& /*out*/) {}

  Exposition::FamilyCursor family_;

 private:
  bool in_family_ = false;
};

// Appends HELP text, its backslashes and newlines escaped, and with
// `escape_quotes` its double quotes too.
void append_help_text(TextWriter& out, std::string_view text,
                      bool escape_quotes);

// Appends {NAME="VALUE",...}, or nothing for no labels; the values keep the
// escapes they were captured with, which both text formats share. With
// `le`, a last label le="..." as append_le() writes it.
void append_label_set(TextWriter& out, const std::vector<Label>& labels,
                      const double* le = nullptr, bool openmetrics = false);

// Appends a bucket's upper bound as its `le` label value: format_value()'s
// text, and with `openmetrics` a whole number with ".0" after it.
void append_le(TextWriter& out, double le, bool openmetrics);

// Writes the samples of the histogram series `family` is at, whose state
// is `histogram`: its buckets with `le` after the series' labels, then
// _sum and _count, left out in OpenMetrics where a bound is below zero or
// the sum is NaN or below zero.
void write_histogram(TextWriter& out, const Exposition::FamilyCursor& family,
                     const HistogramState& histogram, bool openmetrics);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_SERIALIZERS_H_
