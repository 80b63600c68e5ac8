/*
 * Checks that a stream gives the same lines, the same count and the same metric events however it
 * is cut into blocks and however often a waiting line is compacted. ScanInBlocks feeds one or more
 * inputs to a single scanner and gathers what Collect receives, the line count and the most bytes
 * kept between blocks. Where compaction may have changed a line's bytes, its text is not compared:
 * the scanned lines and the whole ones both go through Tee, and ExpectSameEvents compares the
 * resulting events.
 */
#include "fold/line_scanner.h"

#include <gtest/gtest.h>
#include <metrics/capture.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace metrics_tee {
namespace {

using namespace std::string_literals;
using vorel::metrics::Capture;
using vorel::metrics::MetricEvent;

struct Scan {
  std::vector<std::string> marked;
  std::uint64_t lines = 0;
  std::size_t longest_partial = 0;  // bytes kept of a line not yet ended
};

// Copies the line, since the view ends with the call. `context` must be the vector that was given
// to the scanner together with this function.
void Collect(void* context, std::string_view line) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(line);
}

// Scans `inputs` one after another, each handed over in blocks of
// `block_size` bytes.
Scan ScanInBlocks(const std::vector<std::string>& inputs,
                  std::size_t block_size,
                  std::size_t compact_at = LineScanner::kCompactAt) {
  Scan scan;
  LineScanner scanner(Collect, &scan.marked, /*count_lines=*/true, compact_at);
  for (const std::string& input : inputs) {
    // An empty input makes no feed() call, only the end_of_input() below. `block_size` must not be
    // 0, or the loop would never move on.
    for (std::size_t at = 0; at < input.size(); at += block_size) {
      scanner.feed(input.data() + at, std::min(block_size, input.size() - at));
      // Measured between blocks, so it shows what is left after any compaction in feed(), not a
      // peak inside the call.
      scan.longest_partial =
          std::max(scan.longest_partial, scanner.partial_size());
    }
    // Ending each input here keeps its last line from running on into the next input.
    scanner.end_of_input();
  }
  scan.lines = scanner.lines();
  return scan;
}

// The events that teeing `lines` queues.
std::deque<MetricEvent> Tee(const std::vector<std::string>& lines) {
  // A fresh Capture for every call, so that no event from an earlier comparison is drained with
  // these.
  Capture capture(/*enabled=*/true);
  for (const std::string& line : lines) capture.tee(line);
  return capture.drain();
}

// Same names, types and value bits, NaN payloads included.
void ExpectSameEvents(const std::deque<MetricEvent>& got,
                      const std::deque<MetricEvent>& want) {
  // Stops before the loop could index past the shorter queue. The assertion leaves only this
  // helper; the calling test runs on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, want[i].type);
    // Comparing with == would fail for two equal NaNs and would let 0.0 pass for -0.0.
    EXPECT_EQ(std::memcmp(&got[i].value, &want[i].value, sizeof(double)), 0)
        << got[i].value << " is not " << want[i].value;
  }
}

TEST(LineScanner, FindsMarkedLinesWhereverBlocksEnd) {
  const struct {
    const char* what;
    std::vector<std::string> inputs;
    // The count over all inputs, unmarked and empty lines included: "a\nb\n\n" has 3.
    std::uint64_t lines;
    std::vector<std::string> marked;
  } cases[] = {
      {"empty input", {""}, 0, {}},
      {"ordinary lines", {"a\nb\n\n"}, 3, {}},
      {"marked lines among others",
       {"x\n[metric:counter] a 1\ny\nz [metric:gauge] b 2\n"},
       4,
       {"[metric:counter] a 1", "z [metric:gauge] b 2"}},
      {"a last line without a newline",
       {"x\n[metric:gauge] g 1"},
       2,
       {"[metric:gauge] g 1"}},
      {"bytes kept as they are",
       {"[metric:counter] a\0b 1\r\n\xff[metric:\n"s},
       2,
       {"[metric:counter] a\0b 1\r"s, "\xff[metric:"}},
      {"two markers on one line",
       {"[metric:[metric:x\n"},
       1,
       {"[metric:[metric:x"}},
      {"a marker split by a newline is none", {"[met\nric:\n"}, 2, {}},
      {"each input ends its own last line",
       {"[metric:counter] a", " 1\n[metric:gauge] b 2", "x"},
       4,
       {"[metric:counter] a", "[metric:gauge] b 2"}},
  };
  for (const auto& c : cases) {
    // Starts at 1 so that the empty input still gets one pass.
    std::size_t longest = 1;
    for (const std::string& input : c.inputs) {
      longest = std::max(longest, input.size());
    }
    // Blocks of n bytes put the first break after byte n, so each position within an input, the
    // middle of a marker too, is a block's end at some size.
    for (std::size_t block = 1; block <= longest; ++block) {
      SCOPED_TRACE(::testing::Message() << c.what << ", blocks of " << block);
      const Scan scan = ScanInBlocks(c.inputs, block);
      EXPECT_EQ(scan.lines, c.lines);
      EXPECT_EQ(scan.marked, c.marked);
    }
  }
}

TEST(LineScanner, DiscardsALineCutOffBySignal) {
  std::vector<std::string> marked;
  LineScanner scanner(Collect, &marked, /*count_lines=*/true);
  const std::string input = "[metric:counter] a 1\n[metric:counter] a 2";
  scanner.feed(input.data(), input.size());
  // At this point the first line has been handed on and "[metric:counter] a 2" is waiting. Once it
  // is discarded, end_of_input() must find nothing to end, so the count stays at 1.
  scanner.discard_partial_line();
  scanner.end_of_input();
  EXPECT_EQ(scanner.lines(), 1u);
  EXPECT_EQ(marked, std::vector<std::string>{"[metric:counter] a 1"});
}

// Lines cut down while they wait for their end must tee exactly as the whole
// lines would, and be counted and passed on as often. Random lines made of
// the pieces that decide a parse, scanned with compaction at every few bytes.
TEST(LineScanner, ALineCutDownTeesAsTheWholeLine) {
  // Some pieces only matter when joined: "[met" and "ric:" make a marker, "inf" and "ity" a longer
  // number. None holds a newline, so a generated line always stays one line.
  const std::vector<std::string> pieces = {" ",
                                           "   ",
                                           "\t",
                                           "\r",
                                           "\v",
                                           "\0"s,
                                           "x",
                                           "e",
                                           "E",
                                           "p",
                                           "1",
                                           "25",
                                           ".",
                                           "-",
                                           "+",
                                           "(",
                                           ")",
                                           "nan",
                                           "inf",
                                           "ity",
                                           "0x1",
                                           "_",
                                           "#",
                                           "[",
                                           "[met",
                                           "ric:",
                                           ":",
                                           "[metric:",
                                           "[metric:counter]",
                                           "[metric:gauge]",
                                           "counter]",
                                           "9999999999",
                                           "##########",
                                           "\t\t\t\t\t\t\t\t\t\t"};
  // The fixed seed gives the same rounds on every run, so a failure can be repeated.
  std::mt19937 rng(12);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> lines(1 + rng() % 4);
    std::string input;
    for (std::string& line : lines) {
      for (int n = rng() % 16; n > 0; --n)
        line += pieces[rng() % pieces.size()];
      // The newline of the last line may be dropped below, but not when that line is empty:
      // nothing would be left to count, and `lines` would hold one too many.
      input += line + "\n";
    }
    // The last line may end with the input instead.
    if (!lines.back().empty() && rng() % 2 == 0) input.pop_back();
    // The reference is a plain search of each whole line, with no blocks or compaction involved.
    std::vector<std::string> want_marked;
    for (const std::string& line : lines) {
      if (line.find("[metric:") != std::string::npos) {
        want_marked.push_back(line);
      }
    }
    // Limits of 1 to 24 bytes and blocks of 1 to 16 are small beside lines of up to 15 pieces, so
    // one line can be cut down several times, at awkward places.
    const std::size_t compact_at = 1 + rng() % 24;
    const std::size_t block = 1 + rng() % 16;
    SCOPED_TRACE(::testing::Message()
                 << ::testing::PrintToString(input) << ", compacted at "
                 << compact_at << ", blocks of " << block);
    const Scan scan = ScanInBlocks({input}, block, compact_at);
    EXPECT_EQ(scan.lines, lines.size());
    ASSERT_EQ(scan.marked.size(), want_marked.size());
    ExpectSameEvents(Tee(scan.marked), Tee(want_marked));
    // Ends at the first bad round, also when the failure came from inside ExpectSameEvents, which
    // cannot leave this loop itself.
    if (HasFailure()) return;
  }
}

// A long value is cut down once its number has ended; every form of number
// strtod() reads must come out the same, to the bit.
TEST(LineScanner, ALongValueKeepsItsNumber) {
  // Several of these stop being a number partway: strtod() reads 1 from "1e+", 0 from "0x" and
  // infinity from "infin".
  const char* const numbers[] = {
      "5",   "\r\t\v\f-25", "+.5",   "-0x1.8p3",  "0x",       "1e",
      "1e+", "1e-5",        "1e400", "inf",       "infinity", "infin",
      "nan", "nan(123)",    "nan(",  "Nan(0x_9)", "#",        ""};
  // '#' belongs to no number, so the number ends where the filler begins. 128 KiB is twice
  // kCompactAt.
  const std::string filler(128 << 10, '#');
  for (const char* number : numbers) {
    SCOPED_TRACE(::testing::PrintToString(std::string(number)));
    // The marker comes last, so the line is still unmarked while it waits and its value may be
    // cut.
    const std::string line = "a n "s + number + filler + "[metric:";
    const Scan scan = ScanInBlocks({line + "\n"}, 64 * 1024);
    EXPECT_LE(scan.longest_partial, 128u << 10);
    ASSERT_EQ(scan.marked.size(), 1u);
    ExpectSameEvents(Tee(scan.marked), Tee({line}));
  }
}

// Input that never ends a line is kept only as far as it still matters, and
// what comes at last still tees as it would after the whole line.
TEST(LineScanner, KeepsLittleOfALineThatDoesNotEnd) {
  const std::string megabyte(1 << 20, '\0');
  std::string words;
  while (words.size() < megabyte.size()) words += "lorem ipsum ";
  const struct {
    const char* what;
    std::string start;
    std::string filler;  // 4 MiB of it follow the start
    std::string end;
    // 128 << 10 is 128 KiB, little beside 4 MiB of filler. The 8 << 20 of the long name exceeds
    // its whole line, so there only the events are checked.
    std::size_t kept;  // at most, before the end
  } cases[] = {
      {"zero bytes, then a marker in the first token", "", megabyte,
       "[metric:counter] n 1", 128 << 10},
      {"zero bytes, then a metric line in the next tokens", "", megabyte,
       " [metric:counter] n 1", 128 << 10},
      {"words", "", words, "[metric:gauge] n 2", 128 << 10},
      {"a value that has ended", "a b 7#", megabyte, "[metric:counter]",
       128 << 10},
      {"white space before a value", "a b ", std::string(1 << 20, '\t'),
       "3[metric:", 128 << 10},
      {"a marked line of four tokens", "[metric:gauge] a 1 ", megabyte, "",
       128 << 10},
      // A name may still become a metric's: it is kept whole.
      {"a long name", "a ", std::string(1 << 20, 'n'), " 5[metric:", 8 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line = c.start;
    for (int i = 0; i < 4; ++i) line += c.filler;
    line += c.end;
    // 4 MiB in blocks of 64 KiB is 64 calls of feed(), so the line outgrows the compaction limit
    // again and again.
    const Scan scan = ScanInBlocks({line + "\n"}, 64 * 1024);
    EXPECT_LE(scan.longest_partial, c.kept);
    EXPECT_EQ(scan.lines, 1u);
    ASSERT_EQ(scan.marked.size(), 1u);
    ExpectSameEvents(Tee(scan.marked), Tee({line}));
  }
}

}  // namespace
}  // namespace metrics_tee
