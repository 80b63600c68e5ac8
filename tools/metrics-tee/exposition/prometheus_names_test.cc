#include "exposition/prometheus_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/hashing.h"
#include "exposition/family_numbering.h"
#include "exposition/index_table.h"
#include "fold/sharded_fold.h"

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

TEST(WantSeries, TellsWhatEachNameAsks) {
  const struct {
    MetricEvent metric;
    bool valid;
    bool add_total;
    std::string family;
  } cases[] = {
      {{"a:b_9", kGauge, 1}, true, false, "a:b_9"},
      {{"done_total", kCounter, 1}, true, false, "done_total"},
      {{"hits", kCounter, 1}, true, true, "hits_total"},
      {{"x_totals", kCounter, 1}, true, true, "x_totals_total"},
      {{"a.b", kOther, 1}, false, false, "a_b"},
      {{"9lives", kGauge, 1}, false, false, "_9lives"},
      {{"", kGauge, 1}, false, false, "_"},
      // The '.' becomes its '_'.
      {{"a.total", kCounter, 1}, false, false, "a_total"},
      // "_total" alone once written: its OpenMetrics family would have no
      // name, so it gets a suffix of its own.
      {{"-total", kCounter, 1}, false, true, "_total_total"},
      {{"_total", kCounter, 1}, true, true, "_total_total"},
      {{"_total", kGauge, 1}, true, false, "_total"},
      {{"a_total", kCounter, 1}, true, false, "a_total"},
      {{"a.totals", kCounter, 1}, false, true, "a_totals_total"},
      {{"req{code=\"200\"}", kCounter, 1}, true, true, "req_total"},
      {{"req_total{code=\"200\"}", kCounter, 1}, true, false, "req_total"},
      {{"t{}", kGauge, 1}, true, false, "t"},
      {{"t{x}", kGauge, 1}, false, false, "t_x_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric.name);
    WantedSeries wanted;
    want_series(c.metric, wanted);
    EXPECT_EQ(wanted.valid, c.valid);
    EXPECT_EQ(wanted.add_total, c.add_total);
    EXPECT_EQ(wanted_family(c.metric), c.family);
  }
}

// The naming rule for plain names written the simple way: take the names in
// first-seen order (ties, and without positions all, in the given order),
// then try each number in turn.
std::vector<std::string> simple_names(
    const std::vector<MetricEvent>& metrics,
    const std::vector<std::uint64_t>* first_seen) {
  std::vector<std::size_t> order(metrics.size());
  for (std::size_t i = 0; i < metrics.size(); ++i) order[i] = i;
  if (first_seen != nullptr) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) {
                       return (*first_seen)[a] < (*first_seen)[b];
                     });
  }
  // The names each family takes in OpenMetrics: a counter family F_total
  // is the family F with the samples F_total and F_created; another is its
  // name alone. A family may take none that another has taken.
  const auto openmetrics_names = [](const std::string& stem,
                                    const std::string& suffix) {
    return suffix.empty() ? std::vector<std::string>{stem}
                          : std::vector<std::string>{stem, stem + "_total",
                                                     stem + "_created"};
  };
  std::set<std::string> taken;
  std::vector<std::string> names(metrics.size());
  for (std::size_t i : order) {
    std::string stem = wanted_family(metrics[i]);
    std::string suffix;
    if (metrics[i].type == kCounter) {
      stem.resize(stem.size() - 6);
      suffix = "_total";
    }
    const auto free = [&](const std::string& s) {
      for (const std::string& name : openmetrics_names(s, suffix)) {
        if (taken.count(name) != 0) return false;
      }
      return true;
    };
    std::string numbered = stem;
    for (int n = 2; !free(numbered); ++n) {
      numbered = stem + "_" + std::to_string(n);
    }
    for (const std::string& name : openmetrics_names(numbered, suffix)) {
      taken.insert(name);
    }
    names[i] = numbered + suffix;
  }
  return names;
}

TEST(SeriesPlan, GivesPlainNamesWhatTheSimpleRuleGives) {
  std::mt19937 rng(7);
  std::mt19937_64 wide(8);
  const char* pieces[] = {"a",  "_",      ".",      "-", "2",
                          "_2", "_total", ".total", ":", "9"};
  const MetricType types[] = {kCounter, kGauge, kOther};
  for (int round = 0; round < 400; ++round) {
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
    // None; in the given order; any 64-bit numbers; few, with ties.
    std::vector<std::uint64_t> first_seen(metrics.size());
    for (std::size_t i = 0; i < first_seen.size(); ++i) {
      switch (round / 2 % 4) {
        case 1:
          first_seen[i] = 3 * i + 1;
          break;
        case 2:
          first_seen[i] = wide();
          break;
        case 3:
          first_seen[i] = rng() % 5;
          break;
      }
    }
    const auto* positions = round / 2 % 4 == 0 ? nullptr : &first_seen;
    const SeriesPlan plan(metrics, false, positions);
    ASSERT_EQ(family_names(metrics, plan), simple_names(metrics, positions))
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

// Snapshots of a registry that grows, each planned with where its names
// first came: a name keeps its series in every later snapshot.
TEST(SeriesPlan, NeverMergesSeriesNorMixesTypesAndKeepsNamesOnceGiven) {
  std::mt19937 rng(11);
  const MetricType types[] = {kCounter, kGauge, kOther};
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    struct Folded {
      MetricType type;
      std::uint64_t first_seen;
    };
    std::map<std::string, Folded> registry;
    std::uint64_t line = 0;
    std::map<std::string, std::string> given;  // captured name -> series
    for (int step = 0; step < 5; ++step) {
      for (int k = 0; k < 6; ++k) {
        registry.emplace(random_name(rng), Folded{types[rng() % 3], line++});
      }
      std::vector<MetricEvent> metrics;
      std::vector<std::uint64_t> first_seen;
      for (const auto& [name, folded] : registry) {
        metrics.push_back({name, folded.type, 1});
        first_seen.push_back(folded.first_seen);
      }
      if (round % 4 == 3) {
        std::vector<std::size_t> order(metrics.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<MetricEvent> shuffled;
        std::vector<std::uint64_t> shuffled_first_seen;
        for (std::size_t i : order) {
          shuffled.push_back(metrics[i]);
          shuffled_first_seen.push_back(first_seen[i]);
        }
        metrics.swap(shuffled);
        first_seen.swap(shuffled_first_seen);
      }
      const bool self = round % 2 == 1;
      const SeriesPlan plan(metrics, self, &first_seen);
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

// Lines whose names collide, folded by ShardedFold and named from its
// exports: snapshots after every line, after every few lines or only at the
// end, on one thread or several, give every series one name, that of the
// input's first-seen order.
TEST(SeriesPlan, NamesFromAFoldDependOnlyOnItsInput) {
  std::mt19937 rng(13);
  const char* tags[] = {"[metric:counter]", "[metric:gauge]", "[metric:timer]"};
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    lines.push_back(std::string(tags[rng() % 3]) + " " + random_name(rng) +
                    " 1");
  }
  // Every name's series, as the final snapshot of `jobs` threads names it,
  // with snapshots after every `every` lines (0: none) on the way, each
  // checked against `want` unless it is null.
  const auto fold = [&](unsigned jobs, std::size_t every,
                        const std::map<std::string, std::string>* want) {
    ShardedFold tee(jobs);
    std::vector<MetricEvent> metrics;
    std::vector<std::uint64_t> first_seen;
    std::map<std::string, std::string> named;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      tee.add(lines[i]);
      const bool last = i + 1 == lines.size();
      if (!last && (every == 0 || (i + 1) % every != 0)) continue;
      tee.finish();
      tee.export_metrics(metrics, first_seen);
      const SeriesPlan plan(metrics, false, &first_seen);
      named.clear();
      for (std::size_t m = 0; m < metrics.size(); ++m) {
        named[metrics[m].name] = series_key(metrics, plan, m);
        if (want != nullptr) {
          EXPECT_EQ(named[metrics[m].name], want->at(metrics[m].name))
              << "after line " << i << ", " << metrics[m].name;
        }
      }
    }
    return named;
  };
  const std::map<std::string, std::string> want = fold(1, 0, nullptr);
  // Named in export order instead, some series differ: the input's order
  // decides.
  {
    ShardedFold tee(1);
    for (const std::string& line : lines) tee.add(line);
    tee.finish();
    const std::vector<MetricEvent> metrics = tee.export_metrics();
    const SeriesPlan plan(metrics, false, nullptr);
    std::size_t differ = 0;
    for (std::size_t m = 0; m < metrics.size(); ++m) {
      differ += series_key(metrics, plan, m) != want.at(metrics[m].name);
    }
    ASSERT_GT(differ, 0u);
  }
  const struct {
    unsigned jobs;
    std::size_t every;
  } runs[] = {{1, 1}, {1, 37}, {3, 0}, {3, 1}, {8, 0}, {8, 1}, {8, 250}};
  for (const auto& run : runs) {
    SCOPED_TRACE(::testing::Message() << run.jobs << " jobs, snapshots every "
                                      << run.every << " lines");
    EXPECT_EQ(fold(run.jobs, run.every, &want), want);
  }
}

// Many names, then as many newcomers that want their names and stand before
// them in name order: the newcomers take the numbers, and every earlier name
// stays.
TEST(SeriesPlan, KeepsManyNamesWhenNewcomersCollide) {
  std::vector<MetricEvent> metrics;
  for (int i = 0; i < 20000; ++i) {
    metrics.push_back({"n" + std::to_string(i) + ".x", kGauge, 1});
  }
  sort_by_name(metrics);
  std::vector<MetricEvent> more = metrics;
  for (int i = 0; i < 20000; i += 2) {
    more.push_back({"n" + std::to_string(i) + "-x", kGauge, 1});
  }
  sort_by_name(more);
  // The input showed every "." name before any "-" one.
  const auto first_seen_of = [](const std::vector<MetricEvent>& snapshot) {
    std::vector<std::uint64_t> first_seen;
    for (const MetricEvent& metric : snapshot) {
      const bool later = metric.name.find('-') != std::string::npos;
      first_seen.push_back(std::stoul(metric.name.substr(1)) +
                           (later ? 20000 : 0));
    }
    return first_seen;
  };
  const std::vector<std::uint64_t> first_seen = first_seen_of(metrics);
  const std::vector<std::string> first =
      family_names(metrics, SeriesPlan(metrics, false, &first_seen));
  const std::vector<std::uint64_t> more_first_seen = first_seen_of(more);
  const std::vector<std::string> second =
      family_names(more, SeriesPlan(more, false, &more_first_seen));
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

// The plan's tables: payloads up to the largest that still leaves room for
// no hash bits beside them, and hashes that all share one home and most of
// their tag, so that every lookup probes past others.
TEST(IndexTable, FindsEveryPayloadAfterGrowingAndRelabelling) {
  const struct {
    const char* name;
    std::uint64_t max_payload;
    std::uint64_t (*hash)(std::string_view);
  } cases[] = {
      {"spread hashes", 5000,
       [](std::string_view key) { return hash_bytes(key); }},
      {"one home, few tags", 5000,
       [](std::string_view key) { return hash_bytes(key) % 7; }},
      {"32-bit payloads, no tag", UINT32_MAX - 2,
       [](std::string_view key) { return hash_bytes(key) % 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back("key" + std::to_string(i));
    IndexTable table(c.max_payload, 1);
    const auto find = [&](std::size_t k) {
      return table.find(c.hash(keys[k]), [&](std::uint32_t payload) {
        return keys[payload % keys.size()] == keys[k];
      });
    };
    for (std::size_t k = 0; k < keys.size(); ++k) {
      ASSERT_EQ(find(k), nullptr) << keys[k];
      table.insert_new(c.hash(keys[k]), static_cast<std::uint32_t>(k),
                       [&](std::uint32_t payload) {
                         return c.hash(keys[payload % keys.size()]);
                       });
    }
    // A payload of the same key, k + 300 or k + 600, stays found.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::uint32_t* slot = find(k);
      ASSERT_NE(slot, nullptr) << keys[k];
      ASSERT_EQ(table.payload(*slot), k);
      table.set_payload(slot,
                        static_cast<std::uint32_t>(k + keys.size() * (k % 3)));
    }
    std::vector<int> seen(keys.size(), 0);
    table.for_each_payload([&](std::uint32_t payload) {
      ++seen[payload % keys.size()];
      EXPECT_EQ(payload / keys.size(), payload % keys.size() % 3);
    });
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1),
              static_cast<std::ptrdiff_t>(keys.size()));
  }
}

// A label set's place in a chain is its own: sets whose bytes run together
// alike, or that differ by a type or a chain, do not share one.
TEST(FamilyChains, KeepsOneCursorForEachChainAndLabelSet) {
  FamilyChains chains;
  const std::string chain = typed_key("req", kCounter);
  EXPECT_NE(chain, typed_key("req", kGauge));
  EXPECT_NE(chain, typed_key("re", kCounter));
  const std::vector<Label> ab_c = {{"ab", "c"}};
  chains.cursor(chain, ab_c) = 3;
  const struct {
    const char* name;
    std::string chain;
    std::vector<Label> labels;
    std::size_t want;
  } cases[] = {
      {"the same set", chain, ab_c, 3},
      {"a name's byte moved into the value", chain, {{"a", "bc"}}, 0},
      {"a value's byte moved into the name", chain, {{"abc", ""}}, 0},
      {"two labels of the same bytes", chain, {{"a", "b"}, {"", "c"}}, 0},
      {"no labels", chain, {}, 0},
      {"another type's chain", typed_key("req", kGauge), ab_c, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chains.cursor(c.chain, c.labels), c.want);
  }
  FamilyChains::Chain& made = chains.of(chain);
  made.families.push_back("req_2_total");
  EXPECT_EQ(&chains.of(chain), &made);
  EXPECT_EQ(chains.of(typed_key("req", kGauge)).families.size(), 0u);

  std::string family;
  numbered_family("req", 12, "_total", family);
  EXPECT_EQ(family, "req_12_total");
}

}  // namespace
}  // namespace metrics_tee
