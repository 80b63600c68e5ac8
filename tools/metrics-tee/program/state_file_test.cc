// The state file's text read back: every value bit for bit, names of any
// bytes, the files' positions; and what parse_state() refuses.

#include "program/state_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace metrics_tee {
namespace {

using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

// Builds one state with values and names that are hard to keep exact in text, yet valid in each
// rule parse_state() checks. The other tests edit it or its text by literal value, such as
// first_seen 21 or 42, so changing a number here breaks their needles or their expected results.
SavedState Sample() {
  SavedState state;
  state.fold_signature = "histogram z*=1\nmax-series 10\nexpire 60\n";
  // The negative zero equals 0.0 under ==, so only its bits tell the two apart. The last literal
  // is 2^53 + 1, which a double cannot hold; it is already rounded to 9007199254740992 when stored
  // here.
  const double values[] = {0.1,
                           -0.0,
                           1e-320,  // subnormal
                           std::numeric_limits<double>::max(),
                           std::nan(""),
                           HUGE_VAL,
                           -HUGE_VAL,
                           9007199254740993.0};
  // In name order, as the fold exports them.
  const std::string names[] = {"bad\xff\xfe",
                               "caf\xc3\xa9",
                               std::string("nul\0byte", 8),
                               "plain",
                               "quote\"back\\",
                               "tab\tcontrol\x01",
                               "z1",
                               "z2"};
  // Runs over both arrays by the length of `values`, so `names` needs an entry for each value. The
  // types cycle through the three that i % 3 gives; the histogram type is added separately below.
  for (std::size_t i = 0; i < std::size(values); ++i) {
    state.metrics.emplace_back(names[i], static_cast<MetricType>(i % 3),
                               values[i]);
    // Gives the numbers 0, 7, 14 up to 49, distinct for each metric: "plain" at index 3 gets 21,
    // "z1" gets 42 and "z2" gets 49.
    state.first_seen.push_back(i * 7);
  }
  // Three bounds go with four buckets, the last one counting what lies above the largest bound.
  HistogramState histogram(
      std::make_shared<const HistogramBounds>(HistogramBounds{0.005, 0.1, 1}));
  // 3 + 0 + 1 + 2 = 6, which must equal both the count below and the value of the metric "zh", or
  // the state is refused.
  histogram.buckets = {3, 0, 1, 2};
  // This is what 0.1 + 0.2 gives in doubles. It takes 17 significant digits to write, so a shorter
  // spelling would read back as 0.3, another value.
  histogram.sum = 0.30000000000000004;
  histogram.count = 6;
  // The index is taken before "zh" is appended, so size() is 8, the very place "zh" is about to
  // fill. Swapping the two statements would store 9, past the end.
  state.histograms.push_back({state.metrics.size(), histogram});
  state.metrics.emplace_back("zh", kHistogramType, 6);
  // The highest number allowed with 100 lines, as they are counted from 0; the refusal cases show
  // that 100 is too high.
  state.first_seen.push_back(99);
  // In order: lines, captured, malformed, dropped, expired. 60 captured and 40 malformed use up
  // the 100 lines, so one more captured is already too many. Dropped and expired may be non-zero
  // only because the signature above has max-series and expire.
  state.counts = {100, 60, 40, 2, 3};
  // 2147483648, one more than a signed 32-bit integer holds.
  state.lines_read = 1u << 31;
  FollowedFile open;
  open.path = "/var/log/app.log";
  open.open = true;
  // The first and last numbers are above the signed 64-bit range and need more bits than a double
  // keeps, so they come back right only if read as unsigned 64-bit integers.
  open.identity = {0xffffffffffffffffu, 1234567890123u, 1024,
                   0x8000000000000001u};
  open.offset = 1u << 20;
  FollowedFile waited;
  waited.path = "l\xe4ter.log";  // Latin-1
  state.files = {open, waited};
  return state;
}

TEST(StateFile, ReadsBackWhatItWrote) {
  const SavedState want = Sample();
  SavedState got;
  // Goes through text in memory only, so neither the lock nor the journal takes part.
  const std::optional<std::string> error = parse_state(state_text(want), got);
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(got.fold_signature, want.fold_signature);
  // Stops the test on a mismatch, as the loop below indexes both vectors by the size of `want`.
  ASSERT_EQ(got.metrics.size(), want.metrics.size());
  for (std::size_t i = 0; i < want.metrics.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(want.metrics[i].name));
    EXPECT_EQ(got.metrics[i].name, want.metrics[i].name);
    EXPECT_EQ(got.metrics[i].type, want.metrics[i].type);
    // A NaN is only required to come back as some NaN; its sign and payload bits are not compared.
    if (std::isnan(want.metrics[i].value)) {
      EXPECT_TRUE(std::isnan(got.metrics[i].value));
    } else {
      // Compares bytes, since == would take 0.0 for -0.0.
      EXPECT_EQ(std::memcmp(&got.metrics[i].value, &want.metrics[i].value,
                            sizeof(double)),
                0)
          << got.metrics[i].value;
    }
  }
  EXPECT_EQ(got.first_seen, want.first_seen);
  ASSERT_EQ(got.histograms.size(), 1u);
  EXPECT_EQ(got.histograms[0].metric, want.histograms[0].metric);
  const HistogramState& histogram = got.histograms[0].state;
  // Compares the bounds themselves, not the pointers: the parsed state holds its own copy, so the
  // addresses differ.
  EXPECT_EQ(*histogram.bounds, *want.histograms[0].state.bounds);
  EXPECT_EQ(histogram.buckets, want.histograms[0].state.buckets);
  EXPECT_EQ(histogram.sum, 0.30000000000000004);
  EXPECT_EQ(histogram.count, 6u);
  EXPECT_EQ(got.counts.lines, 100u);
  EXPECT_EQ(got.counts.captured, 60u);
  EXPECT_EQ(got.counts.malformed, 40u);
  EXPECT_EQ(got.counts.dropped, 2u);
  EXPECT_EQ(got.counts.expired, 3u);
  EXPECT_EQ(got.lines_read, want.lines_read);
  ASSERT_EQ(got.files.size(), 2u);
  EXPECT_EQ(got.files[0].path, "/var/log/app.log");
  EXPECT_TRUE(got.files[0].open);
  EXPECT_EQ(got.files[0].identity.device, want.files[0].identity.device);
  EXPECT_EQ(got.files[0].identity.inode, want.files[0].identity.inode);
  EXPECT_EQ(got.files[0].identity.fingerprint_size, 1024u);
  EXPECT_EQ(got.files[0].identity.fingerprint,
            want.files[0].identity.fingerprint);
  EXPECT_EQ(got.files[0].offset, want.files[0].offset);
  EXPECT_EQ(got.files[1].path, "l\xe4ter.log");
  EXPECT_FALSE(got.files[1].open);
}

// The file as JSON, not as this program lays it out: one line, its keys
// in another order, a key twice (the last one counts, as JSON readers
// take it). Each reads back as the state written.
TEST(StateFile, ReadsTheStateInAnyLayoutOfItsJson) {
  const std::string good = state_text(Sample());
  // ordered_json keeps the keys in the order written, and dump() without an indent puts everything
  // on one line, so only the white space changes. Plain nlohmann::json, used in the second case,
  // sorts the keys too.
  const std::string one_line = nlohmann::ordered_json::parse(good).dump();
  // The last two cases cut off the opening brace of `good` and put another "metrics" key in front
  // of the real one. The entry for "other" has nothing but a name, so it would be refused if the
  // earlier array counted.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"one line", one_line},
      {"keys sorted, the metrics before the counts",
       nlohmann::json::parse(good).dump()},
      {"the metrics twice, first empty", "{\"metrics\": []," + good.substr(1)},
      {"the metrics twice, first of other series",
       "{\"metrics\": [{\"name\": \"other\"}]," + good.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SavedState got;
    const std::optional<std::string> error = parse_state(c.text, got);
    ASSERT_FALSE(error) << *error;
    // Writing the state again compares every written field at once, the NaN included, which == on
    // the values could not do.
    EXPECT_EQ(state_text(got), good);
  }
}

TEST(StateFile, RefusesWhatIsNotAWholeState) {
  const std::string good = state_text(Sample());
  // Changes the first match only, so a needle that occurs more than once hits its earliest place.
  // The needles copy the spacing of state_text(), a space after the colon in the counts and none
  // within a metric, so a change of layout there fails here.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Each case makes one change to a valid text, so its message points at one check. With 61
  // captured, 61 + 40 = 101 exceeds the 100 lines; 61 dropped exceeds the 60 captured; a value of
  // 7 disagrees with buckets that add up to 6; and 18446744073709551616 is 2^64, one past what
  // first_seen can hold.
  const struct {
    const char* what;
    std::string text;
    const char* says;
  } cases[] = {
      {"empty", "", "not JSON"},
      {"cut short", good.substr(0, good.size() / 2), "not JSON"},
      {"an array", "[]", "not a metrics-tee state file"},
      {"a later version",
       with("\"metrics-tee-state\": 1", "\"metrics-tee-state\": 2"),
       "format version 2"},
      {"a version as text",
       with("\"metrics-tee-state\": 1", "\"metrics-tee-state\": \"1\""),
       "format version \"1\""},
      {"no fold", with("\"fold\"", "\"folded\""), "no valid fold"},
      {"a negative count", with("\"captured\": 60", "\"captured\": -60"),
       "no valid line counts"},
      {"more captured than added", with("\"captured\": 60", "\"captured\": 61"),
       "no valid line counts"},
      {"an unknown type", with("\"counter\"", "\"timer\""), "no valid metric"},
      {"a value as text", with("\"value\":0.1", "\"value\":\"0.1\""),
       "no valid metric"},
      {"a first line past the lines",
       with("\"first_seen\":0", "\"first_seen\":100"), "no valid metric"},
      {"a name twice", with("\"z2\"", "\"z1\""), "metric 'z1' twice"},
      {"a count with a leading zero",
       with("\"first_seen\":21", "\"first_seen\":021"), "not JSON"},
      {"a value with a leading zero",
       with("1.7976931348623157e+308", "01.7976931348623157e+308"), "not JSON"},
      {"a value without its exponent",
       with("1.7976931348623157e+308", "1.7976931348623157e+"), "not JSON"},
      {"a first line past 2^64",
       with("\"first_seen\":21", "\"first_seen\":18446744073709551616"),
       "no valid metric"},
      {"a gauge's first line past the lines",
       with("\"first_seen\":49", "\"first_seen\":100"), "no valid metric"},
      {"an odd hex name",
       with("\"name_hex\":\"626164fffe\"", "\"name_hex\":\"626164fff\""),
       "no valid metric"},
      {"buckets that do not add up to the count",
       with("\"value\":6.0", "\"value\":7.0"), "no valid histogram: 'zh'"},
      {"bounds out of order", with("0.005", "0.5"), "no valid histogram: 'zh'"},
      {"a histogram without its buckets", with("\"buckets\"", "\"bucket\""),
       "no valid histogram: 'zh'"},
      {"a counter with buckets",
       with("\"type\":\"histogram\"", "\"type\":\"counter\""),
       "no valid metric: 'zh'"},
      {"more dropped than captured", with("\"dropped\": 2", "\"dropped\": 61"),
       "no valid line counts"},
      {"a file without its inode", with("\"inode\"", "\"inodes\""),
       "no valid file: '/var/log/app.log'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SavedState state;
    const std::optional<std::string> error = parse_state(c.text, state);
    // Has to stop the test here, as the next line dereferences `error`.
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(c.says), std::string::npos) << *error;
  }
}

// States that no run writes: what the loader must not fold in, as a line
// of input would never have made it.
TEST(StateFile, RefusesWhatNoLineCouldHaveFolded) {
  // These edits are made to the state before it is written, so the text is well-formed JSON and
  // only the checks on its meaning can refuse it.
  const struct {
    const char* what;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*change)(SavedState&);
    const char* says;
  } cases[] = {
      {"an empty name", [](SavedState& s) { s.metrics[0].name = ""; },
       "no valid metric: '': name: empty"},
      {"a space in a name", [](SavedState& s) { s.metrics[0].name = "pla in"; },
       "no valid metric: 'pla in': name: a space"},
      {"a newline in a label value",
       [](SavedState& s) { s.metrics[0].name = "p{a=\"x\ny\"}"; },
       "name: a newline"},
      {"labels out of order",
       [](SavedState& s) { s.metrics[0].name = "p{b=\"1\",a=\"2\"}"; },
       "name: labels not in the fold's spelling, 'p{a=\"2\",b=\"1\"}'"},
      {"an empty label value",
       [](SavedState& s) { s.metrics[0].name = "p{a=\"\"}"; },
       "name: labels not in the fold's spelling, 'p'"},
      {"bucket counts that wrap past 2^64",
       [](SavedState& s) {
         // 3 + (2^64 - 1) + 1 + 3 wraps round to exactly 6, the histogram's count, so a check that
         // only compared the sum would accept these buckets.
         s.histograms[0].state.buckets = {
             3, std::numeric_limits<std::uint64_t>::max(), 1, 3};
       },
       "no valid histogram: 'zh'"},
      {"dropped lines without --max-series",
       [](SavedState& s) { s.fold_signature = "expire 60\n"; },
       "no valid line counts: dropped: 2 without --max-series"},
      {"expired series without --expire",
       [](SavedState& s) { s.fold_signature = "max-series 10\n"; },
       "no valid line counts: expired: 3 without --expire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SavedState changed = Sample();
    c.change(changed);
    SavedState state;
    const std::optional<std::string> error =
        parse_state(state_text(changed), state);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(c.says), std::string::npos) << *error;
  }
  // Bytes that a line may carry, control characters in a label value
  // among them, are kept.
  SavedState kept = Sample();
  // Replaces "plain" with a name that still sorts between "nul\0byte" and "quote", so the metrics
  // stay in name order.
  kept.metrics[3].name = "p{a=\"\x01\t\"}";
  SavedState state;
  const std::optional<std::string> error = parse_state(state_text(kept), state);
  EXPECT_FALSE(error) << *error;
}

// A journal's records, applied in order to the snapshot of Sample(): one
// changes "plain", adds "p2" and drops "z1"; the next changes "p2" again.
std::string SampleJournal(std::uint64_t generation) {
  const SavedState sample = Sample();
  // A record holds only the metrics that changed, so this starts empty instead of as a copy of the
  // sample.
  SavedState first;
  first.counts = sample.counts;
  // Makes room for the new metric, whose first_seen of 100 would be out of range with only 100
  // lines.
  first.counts.lines = 101;
  first.lines_read = sample.lines_read + 1;
  first.metrics = {MetricEvent("p2", MetricType::gauge, 5),
                   MetricEvent("plain", MetricType::counter, 2)};
  // 21 is the number "plain" has in Sample(), so the record updates that metric; 100 belongs to
  // none there, so "p2" is new.
  first.first_seen = {100, 21};
  SavedState second = first;
  second.counts.lines = 102;
  second.metrics = {MetricEvent("p2", MetricType::gauge, 6)};
  second.first_seen = {100};
  second.files.clear();
  // The 42 is the first_seen of "z1", 6 * 7, listed as gone. The caller picks the generation, so
  // that it can also make a journal that does not match its snapshot.
  return journal_header(generation) + journal_record(first, {42}) +
         journal_record(second, {});
}

TEST(StateFile, JournalRecordsApplyInOrder) {
  SavedState state = Sample();
  // Must equal the generation in the journal's header, or the journal would be passed over without
  // an error and nothing below would have changed.
  state.generation = 7;
  ASSERT_FALSE(apply_journal(SampleJournal(7), state));
  std::vector<std::string> names;
  for (const MetricEvent& metric : state.metrics) names.push_back(metric.name);
  // "p2" goes in at its place in name order, not at the end, and "z1" is gone, which leaves nine
  // metrics as before.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "bad\xff\xfe", "caf\xc3\xa9", std::string("nul\0byte", 8), "p2",
                "plain", "quote\"back\\", "tab\tcontrol\x01", "z2", "zh"}));
  // The 6 of the second record, not the 5 of the first: the later record wins.
  EXPECT_EQ(state.metrics[3].value, 6);
  EXPECT_EQ(state.first_seen[3], 100u);
  EXPECT_EQ(state.metrics[4].value, 2);
  EXPECT_EQ(state.counts.lines, 102u);
  EXPECT_TRUE(state.files.empty());  // as the last record has them
  ASSERT_EQ(state.histograms.size(), 1u);
  // "zh" moves up one for "p2" and down one for "z1", so its index is 8 again. The histogram must
  // still point at it after both shifts.
  EXPECT_EQ(state.histograms[0].metric, 8u);
  EXPECT_EQ(state.histograms[0].state.count, 6u);
}

TEST(StateFile, JournalOfACrashOrAnEditIsTakenOnlyAsFarAsItIsWhole) {
  const std::string journal = SampleJournal(7);
  // Each record opens with this key, so the last match is where the second record starts, and the
  // text before it is the header and the first record.
  const std::size_t second = journal.rfind("{\"lines_read\"");
  const struct {
    const char* what;
    std::string text;
    double p2;  // its value after, or -1 for none; 0 for a refusal
    const char* says;
  } cases[] = {
      {"whole", journal, 6, nullptr},
      {"of an older snapshot", SampleJournal(6), -1, nullptr},
      {"a header alone", journal_header(7), -1, nullptr},
      {"the last record cut short", journal.substr(0, journal.size() - 5), 5,
       nullptr},
      {"the last record garbled", journal.substr(0, second) + "{\"lin\0\n", 5,
       nullptr},
      {"a record garbled before another",
       journal.substr(0, second) + "{\n" + journal.substr(second), 0,
       "journal line 3: not JSON"},
      {"a name no line carries",
       journal.substr(0, second) + journal_record(
                                       [] {
                                         SavedState s = Sample();
                                         s.metrics = {MetricEvent(
                                             "a b", MetricType::gauge, 1)};
                                         // Replaced along with the metrics, as the two vectors
                                         // must stay the same length.
                                         s.first_seen = {1};
                                         // The sample's histogram refers to metric 8, which does
                                         // not exist once only one metric is left.
                                         s.histograms.clear();
                                         return s;
                                       }(),
                                       {}),
       0, "journal line 3: no valid metric: 'a b': name: a space"},
      {"not a journal", "{}\n", 0, "journal: not a metrics-tee journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SavedState state = Sample();
    // Makes SampleJournal(6) the journal of another snapshot, which is skipped without an error
    // and adds no "p2".
    state.generation = 7;
    const std::optional<std::string> error = apply_journal(c.text, state);
    if (c.says != nullptr) {
      ASSERT_TRUE(error);
      EXPECT_NE(error->find(c.says), std::string::npos) << *error;
      EXPECT_EQ(state.metrics.size(), Sample().metrics.size());
      continue;
    }
    ASSERT_FALSE(error) << *error;
    // Stays -1 if no metric has the name; the records give "p2" only 5 or 6, so the two cannot be
    // confused.
    double p2 = -1;
    for (const MetricEvent& metric : state.metrics) {
      if (metric.name == "p2") p2 = metric.value;
    }
    EXPECT_EQ(p2, c.p2);
  }
}

}  // namespace
}  // namespace metrics_tee
