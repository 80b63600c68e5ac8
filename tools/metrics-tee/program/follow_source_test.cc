// FollowSource on files of a temporary folder: what read() gives, whole
// lines from one file at a time, and the positions it reports, through a
// partial line, a rotation, a truncation and a line longer than the buffer;
// the spellings of one file.

#include "program/follow_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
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

  // All that read() gives now, piece by piece, and the stream of each.
  static std::vector<std::string> ReadAll(
      FollowSource& source, std::size_t size = 4096,
      std::vector<std::size_t>* streams = nullptr) {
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
      if (streams != nullptr) streams->push_back(source.stream());
    }
  }

  // Polling, and a file rotated away ends at once.
  static FollowSettings Settings() {
    FollowSettings settings;
    settings.poll_only = true;
    settings.rotate_grace = std::chrono::milliseconds(0);
    settings.report = false;
    return settings;
  }

  std::string folder_;
  std::vector<std::string> made_;
};

TEST_F(FollowSourceTest, GivesWholeLinesAndTheirEnds) {
  const std::string log = Path("app.log");
  const std::string other = Path("other.log");
  const std::string rotated = Path("app.log.1");
  FollowSource source({log, other}, Settings(), {});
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
  FollowSource again({log}, Settings(), {{log, left}});
  EXPECT_EQ(ReadAll(again), (std::vector<std::string>{"5\n"}));
  // Another file at the path: from its start.
  ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
  Append(log, "6\n");
  FollowSource elsewhere({log}, Settings(), {{log, left}});
  EXPECT_EQ(ReadAll(elsewhere), (std::vector<std::string>{"6\n"}));
}

TEST_F(FollowSourceTest, ALongLineHoldsNoOtherFileBack) {
  const std::string a = Path("a.log");
  const std::string b = Path("b.log");
  const std::string line(300 * 1024, 'L');
  Append(a, line);
  Append(b, "b\n");
  FollowSource source({a, b}, Settings(), {});
  // The line comes in pieces of its own stream; b's lines come meanwhile,
  // whole, and the position stays at the start of the unended line.
  std::map<std::size_t, std::string> by_stream;
  std::vector<std::size_t> streams;
  std::vector<std::string> pieces = ReadAll(source, 64 * 1024, &streams);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    by_stream[streams[i]] += pieces[i];
  }
  Append(b, "b2\n");
  EXPECT_EQ(source.positions()[0].offset, 0u);
  Append(a, "\n");
  streams.clear();
  pieces = ReadAll(source, 64 * 1024, &streams);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    by_stream[streams[i]] += pieces[i];
  }
  ASSERT_EQ(by_stream.size(), 2u);
  std::vector<std::string> texts;
  for (const auto& [stream, text] : by_stream) texts.push_back(text);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{line + "\n", "b\nb2\n"}));
  EXPECT_EQ(source.positions()[0].offset, line.size() + 1);
}

TEST_F(FollowSourceTest, ALongLineHandedInPartEndsWithItsFile) {
  // Its pieces are out before the rotation: the newline that ends it comes
  // on its own, in its stream, before that stream is used again.
  const std::string log = Path("app.log");
  const std::string rotated = Path("app.log.1");
  const std::string line(128 * 1024, 'L');  // two whole pieces
  Append(log, line);
  FollowSource source({log}, Settings(), {});
  std::string first;
  std::vector<std::size_t> streams;
  for (const std::string& piece : ReadAll(source, 64 * 1024, &streams)) {
    first += piece;
  }
  ASSERT_TRUE(first == line) << first.size() << " bytes given";
  ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
  Append(log, "n\n");
  std::vector<std::size_t> after;
  const std::vector<std::string> pieces = ReadAll(source, 64 * 1024, &after);
  ASSERT_EQ(pieces, (std::vector<std::string>{"\n", "n\n"}));
  EXPECT_EQ(after[0], streams.back());
}

TEST_F(FollowSourceTest, ARefilledFileIsReadFromItsStart) {
  // Truncated and written again past the offset read before the next
  // look: the bytes before the offset differ, so the file is read again.
  const std::string log = Path("app.log");
  Append(log, "first line\n");
  FollowSource source({log}, Settings(), {});
  EXPECT_EQ(ReadAll(source), (std::vector<std::string>{"first line\n"}));
  ASSERT_EQ(truncate(log.c_str(), 0), 0);
  Append(log, "another one\nand more\n");
  std::string joined;
  for (const std::string& piece : ReadAll(source)) joined += piece;
  EXPECT_EQ(joined, "another one\nand more\n");
}

TEST_F(FollowSourceTest, ARotatedFileIsReadOnWithinItsGrace) {
  const std::string log = Path("app.log");
  const std::string rotated = Path("app.log.1");
  Append(log, "a\n");
  FollowSettings settings = Settings();
  settings.rotate_grace = std::chrono::milliseconds(60000);
  FollowSource source({log}, settings, {});
  EXPECT_EQ(ReadAll(source), (std::vector<std::string>{"a\n"}));
  ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
  Append(log, "new\n");
  EXPECT_EQ(ReadAll(source), (std::vector<std::string>{"new\n"}));
  // A late writer's line in the old file still comes.
  Append(rotated, "late\n");
  EXPECT_EQ(ReadAll(source), (std::vector<std::string>{"late\n"}));
}

TEST_F(FollowSourceTest, SpellingsOfOneFileAreFoundOut) {
  const std::string log = Path("app.log");
  const std::string link = Path("current.log");
  const std::string hard = Path("hard.log");
  Append(log, "x\n");
  ASSERT_EQ(symlink(log.c_str(), link.c_str()), 0);
  ASSERT_EQ(::link(log.c_str(), hard.c_str()), 0);
  const std::string dotted = folder_ + "/./app.log";
  for (const std::string& other : {link, hard, dotted}) {
    SCOPED_TRACE(other);
    const std::optional<std::string> same =
        same_file_named_twice({log, Path("missing.log"), other});
    ASSERT_TRUE(same.has_value());
    EXPECT_NE(same->find(log), std::string::npos);
    EXPECT_NE(same->find(other), std::string::npos);
  }
  EXPECT_FALSE(same_file_named_twice({log, folder_ + "/*.log"}).has_value());
  EXPECT_EQ(absolute_path(dotted), log);
  EXPECT_EQ(absolute_path("/a//b/./c/"), "/a/b/c");
}

TEST_F(FollowSourceTest, WhatCannotBeFollowedIsAnError) {
  FollowSource source({folder_}, Settings(), {});
  char byte;
  EXPECT_EQ(source.wait(0), Wake::readable);
  EXPECT_EQ(source.read(&byte, 1), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(source.name(), folder_);
}

}  // namespace
}  // namespace metrics_tee
