/*
 * Turns histogram options into ascending lists of finite bucket bounds, chooses the list for a
 * metric name, and folds observations into per-bucket counts from which quantiles are estimated. A
 * rule's text is split into a pattern and bounds, which are parsed once and then shared through a
 * const pointer. match_histogram() hands that pointer out, and a HistogramState built on it sizes
 * its buckets to fit. Both observe() and estimate_quantile() rely on what the parser enforces: at
 * least one bound, strictly ascending, none infinite or NaN.
 */
#include "model/histogram.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "model/prometheus_labels.h"

namespace metrics_tee {

namespace {

// The shortest text that reads back as exactly `value`.
std::string shortest(double value) {
  // The shortest form of a double needs at most 24 characters, so the conversion cannot run out of
  // room and its error code is not looked at.
  char buffer[64];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating NUL, so the length comes from the returned end.
  return std::string(buffer, result.ptr);
}

// `text`, all of it, as a number in the "C" locale.
std::optional<double> read_number(std::string_view text) {
  // from_chars takes no sign of its own.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double value = 0;
  const std::from_chars_result result =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the read to end at the end of the text rejects "1x", and the error code rejects
  // values out of range. "inf" and "nan" do pass, which is why callers test isfinite() themselves.
  if (text.empty() || result.ec != std::errc() ||
      result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// There is always at least one part: an empty text gives one empty part, and "1," gives "1" and an
// empty one. The parts point into `text` and own nothing.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

// The bounds of "exp:" or "lin:" after the prefix: START, STEP, COUNT.
// Each bound is made from the one before, as Prometheus's client libraries
// make them, so that the bounds are theirs to the last bit.
std::optional<HistogramBounds> generated_bounds(std::string_view kind,
                                                std::string_view text,
                                                std::string& error) {
  const std::vector<std::string_view> parts = split_commas(text);
  const bool exponential = kind == "exp";
  if (parts.size() != 3) {
    error = std::string(kind) + ": wants " +
            (exponential ? "START,FACTOR,COUNT" : "START,WIDTH,COUNT");
    return std::nullopt;
  }
  const std::optional<double> start = read_number(parts[0]);
  const std::optional<double> step = read_number(parts[1]);
  std::uint64_t count = 0;
  const std::from_chars_result read = std::from_chars(
      parts[2].data(), parts[2].data() + parts[2].size(), count);
  if (!start || !step || !std::isfinite(*start) || !std::isfinite(*step)) {
    error = std::string(kind) + ": START and " +
            (exponential ? "FACTOR" : "WIDTH") + " must be finite numbers";
    return std::nullopt;
  }
  if (parts[2].empty() || read.ec != std::errc() ||
      read.ptr != parts[2].data() + parts[2].size() || count < 1) {
    error = std::string(kind) + ": COUNT must be a whole number, at least 1";
    return std::nullopt;
  }
  constexpr std::uint64_t kMostBounds = 10000;
  // Checked before reserve(), so that a huge COUNT becomes an error message and not a huge
  // allocation.
  if (count > kMostBounds) {
    error = std::string(kind) + ": COUNT may be at most " +
            std::to_string(kMostBounds);
    return std::nullopt;
  }
  if (exponential && (*start <= 0 || *step <= 1)) {
    error = "exp: START must be above 0 and FACTOR above 1";
    return std::nullopt;
  }
  if (!exponential && *step <= 0) {
    error = "lin: WIDTH must be above 0";
    return std::nullopt;
  }
  HistogramBounds bounds;
  bounds.reserve(count);
  double bound = *start;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Tested when a bound is about to be kept, not when it is computed. "exp:1e308,10,1" is
    // therefore accepted: the step after its only bound overflows, but that value is never used.
    if (!std::isfinite(bound)) {
      error = std::string(kind) + ": bound " + std::to_string(i + 1) +
              " is not finite";
      return std::nullopt;
    }
    // A positive WIDTH can still vanish in rounding: in "lin:1e16,1,3", 1e16 + 1 rounds back to
    // 1e16, so the second bound would equal the first.
    if (!bounds.empty() && bound <= bounds.back()) {
      error = std::string(kind) + ": bounds stop ascending at " +
              shortest(bound) + " (WIDTH too small for START)";
      return std::nullopt;
    }
    bounds.push_back(bound);
    bound = exponential ? bound * *step : bound + *step;
  }
  return bounds;
}

}  // namespace

const HistogramBounds& default_histogram_bounds() {
  static const HistogramBounds bounds = {.005, .01, .025, .05, .1, .25,
                                         .5,   1,   2.5,  5,   10};
  return bounds;
}

std::optional<HistogramBounds> parse_histogram_bounds(std::string_view text,
                                                      std::string& error) {
  if (text == "default") return default_histogram_bounds();
  for (const std::string_view kind : {"exp", "lin"}) {
    // The colon is part of the match, so a bare "exp" falls through to the comma list and is
    // refused there as not a number.
    if (text.size() > kind.size() && text.substr(0, kind.size()) == kind &&
        text[kind.size()] == ':') {
      return generated_bounds(kind, text.substr(kind.size() + 1), error);
    }
  }
  HistogramBounds bounds;
  // An empty text fails on its one empty part, so success never yields an empty list;
  // estimate_quantile() takes bounds.back() without a check.
  for (const std::string_view part : split_commas(text)) {
    const std::optional<double> bound = read_number(part);
    if (!bound) {
      error = "\"" + std::string(part) + "\" is not a number";
      return std::nullopt;
    }
    if (!std::isfinite(*bound)) {
      error = "bound " + std::string(part) + " is not finite (+Inf is implied)";
      return std::nullopt;
    }
    // Compares values, not spellings: "1,1.0" is a repeat.
    if (!bounds.empty() && *bound == bounds.back()) {
      error = "bound " + std::string(part) + " is given twice";
      return std::nullopt;
    }
    if (!bounds.empty() && *bound < bounds.back()) {
      error = "bounds are not ascending: " + std::string(part) + " after " +
              shortest(bounds.back());
      return std::nullopt;
    }
    bounds.push_back(*bound);
  }
  return bounds;
}

std::optional<HistogramRule> parse_histogram_rule(std::string_view text,
                                                  std::string& error) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    error = "wants PATTERN=BUCKETS";
    return std::nullopt;
  }
  if (equals == 0) {
    error = "the pattern is empty";
    return std::nullopt;
  }
  std::optional<HistogramBounds> bounds =
      parse_histogram_bounds(text.substr(equals + 1), error);
  if (!bounds) return std::nullopt;
  return HistogramRule{
      std::string(text.substr(0, equals)),
      std::make_shared<const HistogramBounds>(std::move(*bounds))};
}

// Generated bounds are written out one by one: "a=exp:1,2,3" becomes "a=1,2,4".
std::string histogram_rule_text(const HistogramRule& rule) {
  std::string text = rule.pattern;
  char separator = '=';
  for (const double bound : *rule.bounds) {
    text += separator;
    text += shortest(bound);
    separator = ',';
  }
  return text;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Not fnmatch(3): it wants NUL-terminated copies, took 1.7 times as long
  // (bench/glob_bench), and reads '[' as a set and, in a multibyte locale,
  // '?' as one character rather than one byte.
  //
  // Greedy with one point to come back to: the last '*' seen, and where in
  // the text it has matched up to. Linear in practice, never exponential.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (star != std::string_view::npos) {
      // Lets the last '*' take one more byte and retries the pattern after it. With "a*bc" on
      // "abbc", 'c' fails against the second 'b', so the star takes the first 'b' and "bc" matches
      // the rest.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over once the text is used up means no match, as with "ab?" on "ab".
  return p == pattern.size();
}

std::string_view histogram_family(std::string_view name) {
  return name.substr(0, name.find('{'));
}

bool carries_histogram_label(std::string_view name) {
  // Spares names without labels the full parse.
  if (name.find('{') == std::string_view::npos) return false;
  LabelledName parts;
  // A name that does not parse counts as carrying neither label, so match_histogram() still tries
  // the rules on the part before its '{'.
  if (!parse_labelled_name(name, parts)) return false;
  return std::any_of(parts.labels.begin(), parts.labels.end(),
                     [](const Label& label) {
                       return label.name == "le" || label.name == "quantile";
                     });
}

const std::shared_ptr<const HistogramBounds>* match_histogram(
    const std::vector<HistogramRule>& rules, std::string_view name) {
  if (rules.empty() || carries_histogram_label(name)) return nullptr;
  const std::string_view family = histogram_family(name);
  for (const HistogramRule& rule : rules) {
    // Order decides when several patterns match. The pointer returned leads into `rules`, so it
    // holds only while that vector lives and is not changed.
    if (glob_match(rule.pattern, family)) return &rule.bounds;
  }
  return nullptr;
}

// `bounds` is declared before `buckets` and so is set first; the size must be read from the
// member, because `b` has been moved from by then.
HistogramState::HistogramState(std::shared_ptr<const HistogramBounds> b)
    : bounds(std::move(b)), buckets(bounds->size() + 1, 0) {}

void HistogramState::observe(double value) noexcept {
  const HistogramBounds& b = *bounds;
  // lower_bound finds the first bound not below the value, so a value equal to a bound belongs to
  // that bound's bucket. With bounds 1 and 2, the value 1 goes to bucket 0, 1.5 to bucket 1 and 3
  // to bucket 2, the +Inf one. NaN needs its own case: it compares false with every bound, and the
  // search would put it in bucket 0.
  const std::size_t bucket =
      std::isnan(value)
          ? b.size()
          : static_cast<std::size_t>(
                std::lower_bound(b.begin(), b.end(), value) - b.begin());
  ++buckets[bucket];
  ++count;
  sum += value;
}

// With bounds 1 and 2, buckets 2, 2, 0 and q = 0.75, the rank is 3. The first bucket reaches only
// 2, the second reaches 4, and the result is 1 + (2 - 1) * (3 - 2) / 2 = 1.5.
double estimate_quantile(const HistogramState& histogram, double q) {
  if (histogram.count == 0) return std::nan("");
  const HistogramBounds& bounds = *histogram.bounds;
  const double rank = q * static_cast<double>(histogram.count);
  std::uint64_t below = 0;  // observations in the buckets before
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const std::uint64_t in = histogram.buckets[i];
    // Empty buckets are passed over even when the rank is already reached, as it is from the start
    // for q = 0; otherwise the division by `in` would be by zero.
    if (static_cast<double>(below + in) >= rank && in != 0) {
      const double end = bounds[i];
      double start = i == 0 ? 0 : bounds[i - 1];
      // Interpolating up from 0 makes no sense when the first bound is not above 0.
      if (i == 0 && end <= 0) return end;
      return start + (end - start) * (rank - static_cast<double>(below)) /
                         static_cast<double>(in);
    }
    below += in;
  }
  // The rank lies beyond the finite buckets. The +Inf bucket has no upper end to interpolate
  // towards.
  return bounds.back();
}

}  // namespace metrics_tee
