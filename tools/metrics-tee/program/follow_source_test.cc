// FollowSource on files of a temporary folder: what read() gives, whole
// lines from one file at a time, and the positions it reports, through a
// partial line, a rotation, a truncation and a line longer than the buffer.

#include "follow_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace metrics_tee {
namespace {

class FollowSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/follow_source_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    for (const std::string& name : made_) unlink(name.c_str());
    rmdir(folder_.c_str());
  }

  std::string Path(const std::string& name) {
    made_.push_back(folder_ + "/" + name);
    return made_.back();
  }

  static void Append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
  }

  // All that read() gives now, piece by piece.
  static std::vector<std::string> ReadAll(FollowSource& source,
                                          std::size_t size = 4096) {
    std::vector<std::string> pieces;
    std::string buffer(size, '\0');
    source.wait(0);
    for (;;) {
      const ssize_t got = source.read(buffer.data(), buffer.size());
      if (got < 0) {
        EXPECT_EQ(errno, EAGAIN);
        return pieces;
      }
      EXPECT_GT(got, 0);
      pieces.emplace_back(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  std::string folder_;
  std::vector<std::string> made_;
};

TEST_F(FollowSourceTest, GivesWholeLinesAndTheirEnds) {
  const std::string log = Path("app.log");
  const std::string other = Path("other.log");
  const std::string rotated = Path("app.log.1");
  FollowSource source({log, other}, /*poll_only=*/true);
  EXPECT_TRUE(ReadAll(source).empty());
  EXPECT_FALSE(source.positions()[0].open);

  Append(log, "one\ntw");
  Append(other, "x\n");
  std::vector<std::string> got = ReadAll(source);
  EXPECT_EQ(got, (std::vector<std::string>{"one\n", "x\n"}));
  std::vector<FollowedFile> at = source.positions();
  EXPECT_TRUE(at[0].open);
  EXPECT_EQ(at[0].offset, 4u);  // "tw" is held
  EXPECT_EQ(at[0].identity.fingerprint_size, 4u);
  EXPECT_EQ(at[1].offset, 2u);

  // Rotated away with its last line unended: that line comes whole, with a
  // newline of its own, then the new file from its start.
  Append(log, "o");
  ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
  Append(log, "three\n");
  got = ReadAll(source);
  EXPECT_EQ(got, (std::vector<std::string>{"two\n", "three\n"}));
  at = source.positions();
  EXPECT_EQ(at[0].offset, 6u);

  // Truncated: read from the start again.
  ASSERT_EQ(truncate(log.c_str(), 0), 0);
  Append(log, "4\n");
  EXPECT_EQ(ReadAll(source), (std::vector<std::string>{"4\n"}));
  EXPECT_EQ(source.positions()[0].offset, 2u);

  // Resumed where it was left: only what came after.
  const FollowedFile left = source.positions()[0];
  Append(log, "5\n");
  FollowSource again({log}, /*poll_only=*/true, {{log, left}});
  EXPECT_EQ(ReadAll(again), (std::vector<std::string>{"5\n"}));
  // Another file at the path: from its start.
  ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
  Append(log, "6\n");
  FollowSource elsewhere({log}, /*poll_only=*/true, {{log, left}});
  EXPECT_EQ(ReadAll(elsewhere), (std::vector<std::string>{"6\n"}));
}

TEST_F(FollowSourceTest, ALongLineComesInPiecesOfOneFile) {
  const std::string a = Path("a.log");
  const std::string b = Path("b.log");
  const std::string line(300 * 1024, 'L');
  Append(a, line);
  Append(b, "b\n");
  FollowSource source({a, b}, /*poll_only=*/true);
  // The start of the line, then b's line, or the other way round; once the
  // line has begun, nothing else comes until it ends.
  std::string joined;
  for (const std::string& piece : ReadAll(source, 64 * 1024)) joined += piece;
  Append(a, "\n");
  for (const std::string& piece : ReadAll(source, 64 * 1024)) joined += piece;
  const bool b_first = joined.rfind("b\n", 0) == 0;
  EXPECT_EQ(joined, b_first ? "b\n" + line + "\n" : line + "\nb\n");
  EXPECT_EQ(source.positions()[0].offset, line.size() + 1);
}

TEST_F(FollowSourceTest, WhatCannotBeFollowedIsAnError) {
  FollowSource source({folder_}, /*poll_only=*/true);
  char byte;
  EXPECT_EQ(source.wait(0), Wake::readable);
  EXPECT_EQ(source.read(&byte, 1), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(source.name(), folder_);
}

}  // namespace
}  // namespace metrics_tee
