/*
 * Checks which messages are written, how each format frames and escapes them, and which words the
 * parsers take. The fixture points standard error's descriptor at a pipe, so the tests see the
 * bytes that log() really writes; taken() drains that pipe between steps. Messages must stay
 * small, because the same thread writes and then reads, and a full pipe would block the write.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace metrics_tee {
namespace {

// What log() writes while it runs, standard error being a pipe meanwhile.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_GE(::dup2(pipe_[1], STDERR_FILENO), 0);
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    // The settings are global to the process, so a later test would otherwise inherit them.
    set_logging(LogLevel::info, LogFormat::text);
  }
  // What has been written since the last call.
  std::string taken() {
    std::string text;
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    char buffer[4096];
    // The write end stays open, so an empty pipe never reports end of file; non-blocking mode
    // makes read() fail instead, which ends the loop.
    for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  // TearDown() runs even when an assertion in SetUp() fails; descriptors still at -1 then make its
  // calls fail with EBADF rather than touch descriptor 0.
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(CapturedLog, LevelsBelowTheChosenOneAreSilent) {
  set_logging(LogLevel::warn, LogFormat::text);
  log_info("hidden");
  log_warn("shown");
  log_error("also shown");
  EXPECT_EQ(taken(), "metrics-tee: shown\nmetrics-tee: also shown\n");
  set_logging(LogLevel::error, LogFormat::text);
  log_warn("hidden");
  EXPECT_EQ(taken(), "");
}

TEST_F(CapturedLog, LogfmtAndJsonQuoteTheMessage) {
  const struct {
    LogFormat format;
    const char* message;
    const char* want;  // after the time
  } cases[] = {
      {LogFormat::logfmt, "plain", " level=info msg=\"plain\"\n"},
      {LogFormat::logfmt, "a \"b\"\\c",
       " level=info msg=\"a \\\"b\\\"\\\\c\"\n"},
      {LogFormat::json, "two\nlines\x01",
       ",\"level\":\"info\",\"msg\":\"two\\nlines\\u0001\"}\n"},
      {LogFormat::json, "caf\xc3\xa9 \xff",
       ",\"level\":\"info\",\"msg\":\"caf\xc3\xa9 \xef\xbf\xbd\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    set_logging(LogLevel::info, c.format);
    log_info(c.message);
    const std::string line = taken();
    const std::string start =
        c.format == LogFormat::json ? "{\"ts\":\"" : "ts=";
    ASSERT_EQ(line.substr(0, start.size()), start) << line;
    // 2026-01-01T00:00:00.000Z, then the closing quote of JSON's value.
    const std::size_t after = start.size() + 24 + (c.format == LogFormat::json);
    // For logfmt `after` is 3 + 24 = 27, for JSON 7 + 24 + 1 = 32.
    ASSERT_GT(line.size(), after);
    EXPECT_EQ(line[start.size() + 23], 'Z');
    EXPECT_EQ(line.substr(after), c.want);
  }
}

TEST(ParseLog, TakesOnlyTheNamedWords) {
  EXPECT_EQ(parse_log_level("warn"), LogLevel::warn);
  EXPECT_EQ(parse_log_level("debug"), std::nullopt);
  EXPECT_EQ(parse_log_format("logfmt"), LogFormat::logfmt);
  EXPECT_EQ(parse_log_format("JSON"), std::nullopt);
}

}  // namespace
}  // namespace metrics_tee
