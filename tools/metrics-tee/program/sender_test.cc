/*
 * Checks the order, merging and threading of a SendingThread's sends, what a MessageHold lets
 * through while holding, and when SaidOnce reports a change. A Log turns the callbacks into a list
 * of strings written on the sending thread and read on the test's, both under one mutex. Its
 * condition variable also lets a test stop the thread inside an asked send, so that further
 * requests arrive at a known moment. The fixture sets up that state; the other tests build what
 * they need themselves.
 */
#include "program/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace metrics_tee {
namespace {

using namespace std::chrono_literals;

// What a SendingThread's callbacks were called for, in order; an asked send
// can be held until released, to ask again while it is under way.
class Log {
 public:
  SendingThread::Callbacks callbacks() {
    // The callbacks keep a pointer to this Log, so it must outlive the SendingThread given them,
    // whose destructor may still make the final send.
    return {[this](SenderClock::time_point) { add("tick"); },
            [this](std::optional<SenderClock::time_point>) {
              // Logged before the wait, so wait_for() can return while this send is still held.
              add("asked");
              std::unique_lock<std::mutex> lock(mutex_);
              changed_.wait(lock, [this] { return !hold_; });
            },
            [this] { add("final"); }};
  }

  void hold(bool on) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      hold_ = on;
    }
    // One condition variable serves both the held send and wait_for(), hence notify_all() here and
    // in add().
    changed_.notify_all();
  }

  // Waits until `count` calls were logged.
  void wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The time limit turns a send that never comes into a failure instead of a hang. ASSERT_TRUE
    // returns from this function only; the calling test goes on.
    ASSERT_TRUE(
        changed_.wait_for(lock, 10s, [&] { return calls_.size() >= count; }));
  }

  std::vector<std::string> calls() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void add(const char* what) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(what);
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  std::vector<std::string> calls_;
};

// A sending thread without an interval, one asked send held under way.
class SendUnderWay : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sending_.start());
    // The hold comes before the ask; the other way round, the send could be over before it was
    // held.
    log_.hold(true);
    sending_.ask();
    log_.wait_for(1);
  }
  // Lets a send held go, should a test end early.
  void TearDown() override { log_.hold(false); }

  // Declared before sending_, so destroyed after it: the thread is joined while the log its
  // callbacks use still exists.
  Log log_;
  SendingThread sending_{"testing", std::nullopt, log_.callbacks()};
};

TEST_F(SendUnderWay, AsksMeanwhileMakeOneMore) {
  for (int i = 0; i < 5; ++i) sending_.ask();
  log_.hold(false);
  // The second asked send must have begun before finish(), since a final send asked for earlier
  // would overtake it. The five asks then show as one more "asked".
  log_.wait_for(2);
  sending_.finish();
  EXPECT_EQ(log_.calls(),
            (std::vector<std::string>{"asked", "asked", "final"}));
}

TEST_F(SendUnderWay, TheFinalSendFollowsItAndNothingElse) {
  sending_.ask();  // overtaken by the final send
  sending_.begin_final();
  EXPECT_TRUE(sending_.final_requested());
  log_.hold(false);
  sending_.finish();
  EXPECT_EQ(log_.calls(), (std::vector<std::string>{"asked", "final"}));
}

TEST(SendingThread, WithoutAThreadTheFinalSendIsMadeByTheCaller) {
  Log log;
  SendingThread sending("testing", 1h, log.callbacks());
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id sender;
  SendingThread here("testing", std::nullopt,
                     {[](SenderClock::time_point) {},
                      [](std::optional<SenderClock::time_point>) {},
                      [&] { sender = std::this_thread::get_id(); }});
  here.finish();
  EXPECT_EQ(sender, caller);
  // This one was given an interval of an hour but never started, so no tick is due yet.
  EXPECT_EQ(sending.next_due(), SenderClock::time_point::max());
}

TEST(SendingThread, IntervalsTickUntilTheEnd) {
  Log log;
  SendingThread sending("testing", 5ms, log.callbacks());
  ASSERT_TRUE(sending.start());
  log.wait_for(3);
  EXPECT_GT(sending.next_due(), SenderClock::now() - 1s);
  sending.finish();
  const std::vector<std::string> calls = log.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.back(), "final");
  // Stops short of the last call, the final send: with 4 calls, indexes 0 to 2 must be ticks.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i], "tick");
  }
}

TEST(SendingThread, APauseEndsWhenTheFinalSendIsAskedForUnlessItIsForIt) {
  Log log;
  SendingThread sending("testing", std::nullopt, log.callbacks());
  const auto never = [] { return false; };
  std::atomic<bool> interval_pause_ended{false};
  bool final_pause_waited = false;
  std::thread pausing([&] {
    interval_pause_ended.store(
        !sending.pause_until(SenderClock::now() + 10s, never, false));
    // The final send has been asked for by now, so only the last argument, true, lets this pause
    // run its full 50 ms.
    final_pause_waited =
        sending.pause_until(SenderClock::now() + 50ms, never, true);
  });
  std::this_thread::sleep_for(20ms);
  sending.begin_final();
  pausing.join();
  EXPECT_TRUE(interval_pause_ended.load());
  EXPECT_TRUE(final_pause_waited);
  bool asked = false;
  // give_up says false the first time and true the second, so the pause ends early only if it is
  // asked again while waiting.
  EXPECT_FALSE(sending.pause_until(
      SenderClock::now() + 10s, [&] { return std::exchange(asked, true); },
      true));
}

TEST(MessageHold, HeldMessagesAreLoggedAfterTheWriteAtTheirOwnLevel) {
  // Logging settings are global to the process; the test puts info and text back once the output
  // is captured.
  set_logging(LogLevel::warn, LogFormat::json);
  MessageHold messages("tests");
  testing::internal::CaptureStderr();
  messages.say(LogLevel::error, {"at ", "once"});
  messages.hold();
  messages.say(LogLevel::info, {"held ", "below the level"});
  for (std::size_t i = 0; i < MessageHold::kMaxHeld + 2; ++i) {
    messages.say(LogLevel::warn, {"held ", std::to_string(i)});
  }
  const std::string during = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  messages.release();
  messages.say(LogLevel::error, {"after"});
  const std::string after = testing::internal::GetCapturedStderr();
  set_logging(LogLevel::info, LogFormat::text);

  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    // A last line without a newline is kept, and a trailing newline adds no empty line: "a\nb\n"
    // gives "a" and "b".
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  };
  const std::vector<std::string> said = lines_of(during);
  ASSERT_EQ(said.size(), 1u) << during;
  EXPECT_NE(said[0].find(R"("level":"error","msg":"at once"})"),
            std::string::npos);
  // The info message held a place, then was left out by the level: 63 warn
  // messages were held, 3 dropped.
  const std::vector<std::string> released = lines_of(after);
  // 63 held warnings, the line about those dropped and "after" make 65.
  ASSERT_EQ(released.size(), MessageHold::kMaxHeld + 1) << after;
  for (std::size_t i = 0; i + 2 < released.size(); ++i) {
    SCOPED_TRACE(released[i]);
    // The closing quote is part of the match, so "held 1" is not found in "held 10".
    EXPECT_NE(released[i].find(R"("level":"warn","msg":"held )" +
                               std::to_string(i) + "\"}"),
              std::string::npos);
  }
  EXPECT_NE(released[released.size() - 2].find(
                R"("level":"warn","msg":"3 more messages about tests were )"
                R"(dropped while a snapshot was being written"})"),
            std::string::npos);
  EXPECT_NE(released.back().find(R"("level":"error","msg":"after"})"),
            std::string::npos);
}

TEST(SaidOnce, AFailureIsSaidOnceAndItsEndToo) {
  SaidOnce<std::string> said;
  // The empty string is Key{}, success, so a first success is no change.
  EXPECT_FALSE(said.changed(""));
  EXPECT_TRUE(said.changed("status 500"));
  EXPECT_FALSE(said.changed("status 500"));
  EXPECT_TRUE(said.changed("status 503"));
  EXPECT_TRUE(said.changed(""));
  EXPECT_FALSE(said.changed(""));
}

}  // namespace
}  // namespace metrics_tee
