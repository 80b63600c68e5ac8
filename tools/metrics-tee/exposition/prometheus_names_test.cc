#include "prometheus_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace metrics_tee {
namespace {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

constexpr MetricType kCounter = MetricType::counter;
constexpr MetricType kGauge = MetricType::gauge;
constexpr MetricType kOther = MetricType::unrecognized;

std::string wanted_family(const MetricEvent& metric) {
  WantedSeries wanted;
  want_series(metric, wanted);
  std::string out;
  append_wanted_family(wanted, out);
  return out;
}

void sort_by_name(std::vector<MetricEvent>& metrics) {
  std::sort(metrics.begin(), metrics.end(),
            [](const MetricEvent& a, const MetricEvent& b) {
              return a.name < b.name;
            });
}

TEST(WantSeries, RanksAndNamesWhatEachNameAsks) {
  const struct {
    MetricEvent metric;
    int rank;
    std::string family;
  } cases[] = {
      {{"a:b_9", kGauge, 1}, 0, "a:b_9"},
      {{"done_total", kCounter, 1}, 0, "done_total"},
      {{"hits", kCounter, 1}, 1, "hits_total"},
      {{"x_totals", kCounter, 1}, 1, "x_totals_total"},
      {{"a.b", kOther, 1}, 2, "a_b"},
      {{"9lives", kGauge, 1}, 2, "_9lives"},
      {{"", kGauge, 1}, 2, "_"},
      {{"a.total", kCounter, 1}, 2, "a_total"},  // the '.' becomes its '_'
      {{"-total", kCounter, 1}, 2, "_total"},
      {{"a.totals", kCounter, 1}, 2, "a_totals_total"},
      {{"req{code=\"200\"}", kCounter, 1}, 1, "req_total"},
      {{"req_total{code=\"200\"}", kCounter, 1}, 0, "req_total"},
      {{"t{}", kGauge, 1}, 0, "t"},
      {{"t{x}", kGauge, 1}, 2, "t_x_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric.name);
    WantedSeries wanted;
    want_series(c.metric, wanted);
    EXPECT_EQ(wanted.rank(), c.rank);
    EXPECT_EQ(wanted_family(c.metric), c.family);
  }
}

// The naming rule for plain names written the simple way: sort by rank,
// then try each number in turn.
std::vector<std::string> simple_names(const std::vector<MetricEvent>& metrics) {
  std::vector<std::size_t> order(metrics.size());
  std::vector<int> ranks(metrics.size());
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    order[i] = i;
    WantedSeries wanted;
    want_series(metrics[i], wanted);
    ranks[i] = wanted.rank();
  }
  std::stable_sort(
      order.begin(), order.end(),
      [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
  std::set<std::string> taken;
  std::vector<std::string> names(metrics.size());
  for (std::size_t i : order) {
    std::string stem = wanted_family(metrics[i]);
    std::string suffix;
    if (metrics[i].type == kCounter) {
      stem.resize(stem.size() - 6);
      suffix = "_total";
    }
    std::string name = stem + suffix;
    for (int n = 2; taken.count(name) != 0; ++n) {
      name = stem + "_" + std::to_string(n) + suffix;
    }
    taken.insert(name);
    names[i] = name;
  }
  return names;
}

TEST(SeriesPlan, GivesPlainNamesWhatTheSimpleRuleGives) {
  std::mt19937 rng(7);
  const char* pieces[] = {"a",  "_",      ".",      "-", "2",
                          "_2", "_total", ".total", ":", "9"};
  const MetricType types[] = {kCounter, kGauge, kOther};
  for (int round = 0; round < 200; ++round) {
    std::set<std::string> names;
    const int count = 1 + static_cast<int>(rng() % 40);
    while (static_cast<int>(names.size()) < count) {
      std::string name;
      for (unsigned k = 0; k < 1 + rng() % 4; ++k) name += pieces[rng() % 10];
      names.insert(name);
    }
    std::vector<MetricEvent> metrics;
    for (const std::string& name : names) {
      metrics.push_back({name, types[rng() % 3], 1});
    }
    // Out of name order, every name goes through the family table.
    if (round % 2 == 1) std::shuffle(metrics.begin(), metrics.end(), rng);
    const SeriesPlan plan(metrics, false, nullptr);
    ASSERT_EQ(family_names(metrics, plan), simple_names(metrics))
        << "round " << round;
  }
}

TEST(SeriesPlan, LinksEachFamilyInExportOrder) {
  using Groups = std::vector<std::vector<std::size_t>>;
  const struct {
    const char* what;
    std::vector<MetricEvent> metrics;
    Groups want;
  } cases[] = {
      {"families apart",
       {{"a", kGauge, 1},
        {"a_b", kGauge, 1},
        {"a_b{k=\"1\"}", kGauge, 1},
        {"a{k=\"1\"}", kGauge, 1},
        {"a{k=\"2\"}", kGauge, 1},
        {"b", kGauge, 1}},
       {{0, 3, 4}, {1, 2}, {5}}},
      {"families together",
       {{"a{k=\"1\"}", kGauge, 1},
        {"a{k=\"2\"}", kGauge, 1},
        {"b", kGauge, 1},
        {"c{k=\"1\"}", kCounter, 1},
        {"c{k=\"2\"}", kCounter, 1}},
       {{0, 1}, {2}, {3, 4}}},
      {"one family each", {{"a", kGauge, 1}, {"b", kGauge, 1}}, {{0}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SeriesPlan plan(c.metrics, false, nullptr);
    Groups groups;
    for (std::size_t i = 0; i < c.metrics.size(); ++i) {
      if (!plan.starts_family(i)) continue;
      groups.emplace_back();
      for (std::size_t j = i; j != SeriesPlan::kEnd;
           j = plan.next_in_family(j)) {
        groups.back().push_back(j);
      }
    }
    EXPECT_EQ(groups, c.want);
  }
}

// A labelled name made of few parts, so that many collide.
std::string random_name(std::mt19937& rng) {
  const char* families[] = {"a", "a_total", "a_2", "b", "a.b", "a_b"};
  const char* labels[] = {"x=\"1\"", "x=\"2\"", "y=\"1\"", "x=\"\"",
                          "y=\"\\\"\""};
  std::string name = families[rng() % 6];
  if (rng() % 4 == 0) return name;
  name += '{';
  const unsigned count = rng() % 3;
  std::set<char> used;
  for (unsigned k = 0; k < count; ++k) {
    const std::string label = labels[rng() % 5];
    if (!used.insert(label[0]).second) continue;
    name += label;
    if (k + 1 < count || rng() % 2) name += ',';
  }
  return name + '}';
}

// The series `metrics[i]` is under `plan`: its family and its labels that
// Prometheus keeps, in one order.
std::string series_key(const std::vector<MetricEvent>& metrics,
                       const SeriesPlan& plan, std::size_t i) {
  WantedSeries wanted;
  want_series(metrics[i], wanted);
  std::string key;
  plan.append_family_name(i, wanted, key);
  std::map<std::string, std::string> labels;
  for (const Label& label : wanted.parts.labels) {
    if (!label.value.empty()) {
      labels[std::string(label.name)] = std::string(label.value);
    }
  }
  for (const auto& [name, value] : labels) key += "|" + name + "=" + value;
  return key;
}

TEST(SeriesPlan, NeverMergesSeriesNorMixesTypesAndKeepsNamesOnceGiven) {
  std::mt19937 rng(11);
  const MetricType types[] = {kCounter, kGauge, kOther};
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    NameMemory memory;
    std::map<std::string, MetricType> registry;
    std::map<std::string, std::string> given;  // captured name -> series
    for (int step = 0; step < 5; ++step) {
      for (int k = 0; k < 6; ++k) {
        registry.emplace(random_name(rng), types[rng() % 3]);
      }
      std::vector<MetricEvent> metrics;
      for (const auto& [name, type] : registry) {
        metrics.push_back({name, type, 1});
      }
      if (round % 4 == 3) std::shuffle(metrics.begin(), metrics.end(), rng);
      const bool self = round % 2 == 1;
      const SeriesPlan plan(metrics, self, &memory);
      std::set<std::string> series;
      std::map<std::string, MetricType> family_types;
      for (std::size_t i = 0; i < metrics.size(); ++i) {
        const std::string key = series_key(metrics, plan, i);
        EXPECT_TRUE(series.insert(key).second) << "merged: " << key;
        const std::string family = key.substr(0, key.find('|'));
        EXPECT_EQ(family_types.emplace(family, metrics[i].type).first->second,
                  metrics[i].type)
            << family;
        if (self) {
          EXPECT_EQ(std::count(std::begin(kSelfMetricNames),
                               std::end(kSelfMetricNames), family),
                    0);
        }
        const auto [it, is_new] = given.emplace(metrics[i].name, key);
        EXPECT_EQ(it->second, key) << metrics[i].name << " was renamed";
        static_cast<void>(is_new);
      }
    }
  }
}

TEST(NameMemory, KeepsManyNamesExactly) {
  std::vector<MetricEvent> metrics;
  for (int i = 0; i < 20000; ++i) {
    metrics.push_back({"n" + std::to_string(i) + ".x", kGauge, 1});
  }
  sort_by_name(metrics);
  NameMemory memory;
  const std::vector<std::string> first =
      family_names(metrics, SeriesPlan(metrics, false, &memory));
  // Newcomers that all want names already written.
  std::vector<MetricEvent> more = metrics;
  for (int i = 0; i < 20000; i += 2) {
    more.push_back({"n" + std::to_string(i) + "-x", kGauge, 1});
  }
  sort_by_name(more);
  const std::vector<std::string> second =
      family_names(more, SeriesPlan(more, false, &memory));
  std::map<std::string, std::string> by_name;
  for (std::size_t i = 0; i < more.size(); ++i) {
    by_name[more[i].name] = second[i];
  }
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    ASSERT_EQ(by_name[metrics[i].name], first[i]);
  }
  EXPECT_EQ(by_name["n0-x"], "n0_x_2");
  EXPECT_EQ(
      std::unordered_set<std::string>(second.begin(), second.end()).size(),
      more.size());
}

}  // namespace
}  // namespace metrics_tee
