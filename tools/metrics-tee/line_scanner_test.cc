/*
 * Checks LineScanner by cutting the same inputs into blocks of different sizes, from one byte up
 * to the longest input, so that markers and newlines fall on block edges in some of the runs.
 * ScanInBlocks drives one scanner through a case's inputs with feed() and end_of_input(), while
 * Collect gathers the marked lines through the context pointer. Separate tests cover a partial
 * line that is dropped and a line much longer than a block.
 */
#include "line_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace metrics_tee {
namespace {

using namespace std::string_literals;

struct Scan {
  std::vector<std::string> marked;
  std::uint64_t lines = 0;
};

// `context` must point at a vector of strings. The line is copied into it because the reference
// ends with the call.
void Collect(void* context, const std::string& line) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// Scans `inputs` one after another, each handed over in blocks of
// `block_size` bytes.
Scan ScanInBlocks(const std::vector<std::string>& inputs,
                  std::size_t block_size) {
  Scan scan;
  // One scanner serves all inputs, so a partial line left over from one would show up in the next.
  LineScanner scanner(Collect, &scan.marked, /*count_lines=*/true);
  for (const std::string& input : inputs) {
    // Ten bytes in blocks of 4 arrive as 4, 4 and 2; an empty input is never fed and only ended.
    for (std::size_t at = 0; at < input.size(); at += block_size) {
      scanner.feed(input.data() + at, std::min(block_size, input.size() - at));
    }
    scanner.end_of_input();
  }
  scan.lines = scanner.lines();
  return scan;
}

TEST(LineScanner, FindsMarkedLinesWhereverBlocksEnd) {
  const struct {
    const char* what;
    std::vector<std::string> inputs;
    // In the last case the three inputs give 1, 2 and 1 lines, so 4: " 1" is a line of its own,
    // not the rest of "[metric:counter] a".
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
    // Starts at 1 so that the empty input still gets one run.
    std::size_t longest = 1;
    for (const std::string& input : c.inputs) {
      longest = std::max(longest, input.size());
    }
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
  // The second line is still waiting for its '\n' here; once dropped, it leaves end_of_input()
  // nothing to count.
  scanner.discard_partial_line();
  scanner.end_of_input();
  EXPECT_EQ(scanner.lines(), 1u);
  EXPECT_EQ(marked, std::vector<std::string>{"[metric:counter] a 1"});
}

TEST(LineScanner, JoinsALongLineAcrossManyBlocks) {
  std::vector<std::string> marked;
  LineScanner scanner(Collect, &marked, /*count_lines=*/true);
  const std::string block(4096, 'x');
  // These 409600 bytes hold no marker, yet they must be kept, because the marker comes only in the
  // block that ends the line.
  for (int i = 0; i < 100; ++i) scanner.feed(block.data(), block.size());
  const std::string end = "[metric:gauge] g 1\n";
  scanner.feed(end.data(), end.size());
  EXPECT_EQ(scanner.lines(), 1u);
  ASSERT_EQ(marked.size(), 1u);
  // The 1 taken off is the '\n': 409600 + 19 - 1 = 409618 bytes.
  EXPECT_EQ(marked[0].size(), 100 * block.size() + end.size() - 1);
}

}  // namespace
}  // namespace metrics_tee
