// The family name each captured metric asks for: its name as it is when
// Prometheus takes it, else with the bytes it refuses replaced, and a
// counter's "_total"; and the names the tool keeps for itself.

#include "exposition/prometheus_names.h"

#include "exposition/name_suffixes.h"

namespace metrics_tee {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

const std::string_view kSelfMetricNames[3] = {
    "metrics_tee_lines_read_total",
    "metrics_tee_metric_lines_total",
    "metrics_tee_malformed_lines_total",
};

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

}  // namespace metrics_tee
