/*
 * Checks how bucket bounds and PATTERN=BUCKETS rules are parsed, how a rule is picked for a
 * captured name, and how a quantile is estimated from bucket counts. Most tests walk a table of
 * cases and print the case's text on failure, so a new case is usually one more row. The parsers
 * report failure through an empty optional plus an error string, and both halves are checked.
 */
#include "model/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace metrics_tee {
namespace {

TEST(HistogramBounds, ReadEveryFormOfBuckets) {
  const struct {
    const char* text;
    std::vector<double> bounds;
  } cases[] = {
      {"0.005,0.01,0.1,1", {0.005, 0.01, 0.1, 1}},
      {"-1,+2,3e2", {-1, 2, 300}},
      {"7", {7}},
      {"default", {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}},
      // Each bound from the one before, as the client libraries make them.
      {"exp:0.001,10,4",
       {0.001, 0.001 * 10, 0.001 * 10 * 10, 0.001 * 10 * 10 * 10}},
      {"lin:0.1,0.1,3", {0.1, 0.1 + 0.1, 0.1 + 0.1 + 0.1}},
      {"lin:-5,5,3", {-5, 0, 5}},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::optional<HistogramBounds> bounds =
        parse_histogram_bounds(c.text, error);
    // An ASSERT, because the next line dereferences the optional; it ends the test at the first
    // form that fails to parse.
    ASSERT_TRUE(bounds.has_value()) << c.text << ": " << error;
    // The doubles are compared exactly, with no tolerance, so the expected bounds repeat the
    // arithmetic step by step: 0.1 + 0.1 + 0.1 is not the same double as 0.3.
    EXPECT_EQ(*bounds, c.bounds) << c.text;
  }
}

TEST(HistogramBounds, RefuseBadBucketsSayingWhy) {
  // Two rows turn on the limits of a double. In exp:1e300,1e10,3 the second bound would be 1e310,
  // which overflows to infinity; in lin:1e300,1,3 adding 1 leaves 1e300 unchanged, so the bounds
  // would repeat. "1, 2" and "Default" show that spaces are not skipped and that the keyword is
  // case-sensitive.
  const struct {
    const char* text;
    const char* reason;  // found in the error
  } cases[] = {
      {"1,0.5", "not ascending"},
      {"0.1,0.1", "given twice"},
      {"1,inf", "not finite"},
      {"1,nan", "not finite"},
      {"", "not a number"},
      {"1,,2", "not a number"},
      {"1,2x", "not a number"},
      {"1, 2", "not a number"},
      {"exp:1,2,0", "COUNT"},
      {"exp:1,2,-1", "COUNT"},
      {"exp:1,2,1.5", "COUNT"},
      {"exp:0,2,3", "START must be above 0"},
      {"exp:1,1,3", "FACTOR above 1"},
      {"exp:1e300,1e10,3", "not finite"},
      {"exp:1,2", "START,FACTOR,COUNT"},
      {"lin:0,0,3", "WIDTH must be above 0"},
      {"lin:1e300,1,3", "stop ascending"},
      {"lin:0,inf,3", "finite"},
      {"Default", "not a number"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_histogram_bounds(c.text, error).has_value()) << c.text;
    // A substring search, so the wording around the reason may change without breaking the test.
    EXPECT_NE(error.find(c.reason), std::string::npos)
        << c.text << ": " << error;
  }
}

TEST(HistogramRule, SplitsAtTheFirstEqualsAndHasOneSpelling) {
  std::string error;
  const std::optional<HistogramRule> rule =
      parse_histogram_rule("render_*=exp:0.5,2,3", error);
  ASSERT_TRUE(rule.has_value()) << error;
  EXPECT_EQ(rule->pattern, "render_*");
  // The rule's text lists the bounds themselves: START 0.5 doubled twice gives 0.5, 1, 2, and the
  // exp: form is gone.
  EXPECT_EQ(histogram_rule_text(*rule), "render_*=0.5,1,2");
  EXPECT_EQ(histogram_rule_text(*parse_histogram_rule("a=1e-7,0.1", error)),
            "a=1e-07,0.1");
  // An empty pattern and a missing '=' are separate failures with separate messages.
  EXPECT_FALSE(parse_histogram_rule("=1,2", error).has_value());
  EXPECT_NE(error.find("pattern is empty"), std::string::npos);
  EXPECT_FALSE(parse_histogram_rule("render_ms", error).has_value());
  EXPECT_NE(error.find("PATTERN=BUCKETS"), std::string::npos);
}

TEST(GlobMatch, StarsAndQuestionMarksMatchAllOfTheText) {
  // A star may match nothing, a question mark takes exactly one character. For "*_ms" against
  // "a_b_ms" the star has to grow past the first '_', since what follows there is not "ms".
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"render_ms", "render_ms", true},
      {"render_ms", "render_ms2", false},
      {"render_*", "render_", true},
      {"render_*", "render_ms", true},
      {"*_ms", "a_b_ms", true},
      {"*_ms", "a_ms_b", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "axxbyybzc", true},
      {"a*b*c", "axxbyyb", false},
      {"**x", "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match)
        << c.pattern << " " << c.text;
  }
  // Matched against the family: the part before '{'.
  const std::vector<HistogramRule> rules = {
      {"a*", std::make_shared<const HistogramBounds>(HistogramBounds{1})},
      {"*", std::make_shared<const HistogramBounds>(HistogramBounds{2})}};
  // "ab" fits both patterns and the earlier rule wins, so the order of the rules matters. The
  // result is compared by address: it points at the bounds inside the caller's vector.
  EXPECT_EQ(match_histogram(rules, "ab{x=\"1\"}"), &rules[0].bounds);
  // The 'a' in the label must not count for "a*"; the family is just "b".
  EXPECT_EQ(match_histogram(rules, "b{a=\"1\"}"), &rules[1].bounds);
  EXPECT_EQ(match_histogram({rules[0]}, "b{a=\"1\"}"), nullptr);
}

// A name that carries the label a histogram's buckets add (`le`), or a
// summary's quantiles (`quantile`), is never made a histogram, whatever
// pattern matches it; other labels, and names that only look labelled, are.
TEST(MatchHistogram, NeverANameThatCarriesLeOrQuantile) {
  // The lone rule matches any name, so a null result below can come from the labels alone.
  const std::vector<HistogramRule> rules = {
      {"*", std::make_shared<const HistogramBounds>(HistogramBounds{1})}};
  const struct {
    const char* name;
    bool histogram;
  } cases[] = {
      {"odd", true},
      {"odd{le=\"7\"}", false},
      {"odd{a=\"1\",le=\"7\"}", false},
      {"odd{quantile=\"0.5\"}", false},
      {"odd{le=\"+Inf\",quantile=\"1\"}", false},
      {"odd{lee=\"7\",ale=\"1\"}", true},
      {"odd{a=\"le\"}", true},
      {"odd{le=7}", true},  // not labelled: a plain name, written as one
      {"odd{le=\"1\",le=\"2\"}", true},  // likewise: named twice
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carries_histogram_label(c.name), !c.histogram);
    EXPECT_EQ(match_histogram(rules, c.name) != nullptr, c.histogram);
  }
}

TEST(EstimateQuantile, InterpolatesInsideTheBucketAsPrometheusDoes) {
  HistogramState h(
      std::make_shared<const HistogramBounds>(HistogramBounds{1, 2, 4}));
  // With nothing observed there is no rank to look up, and the answer is NaN.
  EXPECT_TRUE(std::isnan(estimate_quantile(h, 0.5)));
  for (double v : {0.5, 1.5, 1.5, 3.0, 100.0}) h.observe(v);
  // Three bounds give four counters, the last for values above 4. Each counter holds its own
  // bucket's count, not a running total.
  EXPECT_EQ(h.buckets, (std::vector<std::uint64_t>{1, 2, 1, 1}));
  // One value lies below this bucket and two inside it, so the rank is (2.5 - 1) / 2 = 0.75 of the
  // way from 1 to 2.
  EXPECT_DOUBLE_EQ(estimate_quantile(h, 0.5), 1.75);  // rank 2.5 in (1, 2]
  EXPECT_DOUBLE_EQ(estimate_quantile(h, 0.1), 0.5);   // from 0 in (0, 1]
  EXPECT_DOUBLE_EQ(estimate_quantile(h, 0.7), 3);     // rank 3.5 in (2, 4]
  EXPECT_DOUBLE_EQ(estimate_quantile(h, 0.99), 4);    // in +Inf: the last bound
  HistogramState below(
      std::make_shared<const HistogramBounds>(HistogramBounds{-1, 0}));
  // The value falls in the lowest bucket, whose upper bound is negative, so 0 cannot serve as its
  // lower edge; the estimate is the bound itself, -1.
  below.observe(-3);
  EXPECT_DOUBLE_EQ(estimate_quantile(below, 0.5), -1);
}

}  // namespace
}  // namespace metrics_tee
