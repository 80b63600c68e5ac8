/*
 * Runs both policies over one table of statuses and Retry-After values, then checks the note that
 * goes with a redirect. The time is fixed at `kNow`, so a date in the table gives an exact wait.
 * Each row holds the expectations of both policies side by side, which shows where they part.
 */
#include "net/retry_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace metrics_tee {
namespace {

using std::chrono::seconds;
using When = RetryAdvice::When;

// Thu, 01 Jan 2026 00:00:00 GMT.
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::from_time_t(1767225600);

// Gives the enumerator as text, so that a failed comparison prints a word.
std::string describe(When when) {
  switch (when) {
    case When::now:
      return "now";
    case When::after:
      return "after";
    case When::never:
      return "never";
  }
  return "?";
}

// What one policy should advise; `wait` is compared only when `when` is `after`, so other rows
// leave it out.
struct Want {
  When when;
  long long wait = 0;  // with `after`
};

// The policies part at "500 after seconds": remote write waits the 3 seconds, a push ignores them.
// 00:01:30 is 90 seconds past `kNow`, while 23:00 the day before is already over and gives 0.
// 86401 is one second beyond the longest wait taken, so it counts as no Retry-After, and " 12 "
// needs its blanks trimmed.
TEST(RetryPolicy, EachAnswerIsRetriedAsItsProtocolSays) {
  const struct {
    const char* name;
    unsigned status;
    const char* retry_after;
    Want remote_write;
    Want push;
  } cases[] = {
      {"301 moved", 301, "", {When::never}, {When::never}},
      {"304 not modified", 304, "", {When::never}, {When::never}},
      {"307 with Retry-After", 307, "5", {When::never}, {When::never}},
      {"400 bad request", 400, "", {When::never}, {When::never}},
      {"401 unauthorized", 401, "", {When::never}, {When::never}},
      {"403 forbidden", 403, "", {When::never}, {When::never}},
      {"404 not found", 404, "", {When::never}, {When::never}},
      {"408 request timeout", 408, "", {When::now}, {When::now}},
      {"413 too large", 413, "", {When::never}, {When::never}},
      {"413 with Retry-After", 413, "10", {When::never}, {When::never}},
      {"429", 429, "", {When::now}, {When::now}},
      {"429 after seconds", 429, "7", {When::after, 7}, {When::after, 7}},
      {"429 after a date",
       429,
       "Thu, 01 Jan 2026 00:01:30 GMT",
       {When::after, 90},
       {When::after, 90}},
      {"429 after a date past",
       429,
       "Wed, 31 Dec 2025 23:00:00 GMT",
       {When::after, 0},
       {When::after, 0}},
      {"429 after nonsense", 429, "soon", {When::now}, {When::now}},
      {"429 after a negative count", 429, "-3", {When::now}, {When::now}},
      {"429 after more than a day", 429, "86401", {When::now}, {When::now}},
      {"500", 500, "", {When::now}, {When::now}},
      {"500 after seconds", 500, "3", {When::after, 3}, {When::now}},
      {"502", 502, "", {When::now}, {When::now}},
      {"503", 503, "", {When::now}, {When::now}},
      {"503 after seconds", 503, " 12 ", {When::after, 12}, {When::after, 12}},
      {"503 after a date",
       503,
       "Thu, 01 Jan 2026 00:00:20 GMT",
       {When::after, 20},
       {When::after, 20}},
      {"504", 504, "", {When::now}, {When::now}},
      {"connection reset", 0, "", {When::now}, {When::now}},
      {"timeout, a stray Retry-After ignored",
       0,
       "60",
       {When::now},
       {When::now}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds only a view of the row's literal, which outlives it.
    const TryOutcome outcome{c.status, c.retry_after};
    const RetryAdvice remote = remote_write_retry(outcome, kNow);
    const RetryAdvice push = push_retry(outcome, kNow);
    EXPECT_EQ(describe(remote.when), describe(c.remote_write.when));
    EXPECT_EQ(describe(push.when), describe(c.push.when));
    if (c.remote_write.when == When::after) {
      EXPECT_EQ(remote.wait, seconds(c.remote_write.wait));
    }
    if (c.push.when == When::after) {
      EXPECT_EQ(push.wait, seconds(c.push.wait));
    }
  }
}

TEST(RetryPolicy, ARedirectSaysItIsNotFollowed) {
  for (const unsigned status : {301u, 302u, 304u, 307u, 308u}) {
    SCOPED_TRACE(status);
    const TryOutcome outcome{status, ""};
    // The list holds copies of both results for the whole loop, so the reference stays valid.
    for (const RetryAdvice& advice :
         {remote_write_retry(outcome, kNow), push_retry(outcome, kNow)}) {
      // Ends the test on null, which the std::string below must not be built from.
      ASSERT_NE(advice.note, nullptr);
      EXPECT_EQ(std::string(advice.note), "redirects are not followed");
    }
  }
  // Also `never`, but the note is kept for 3xx.
  EXPECT_EQ(remote_write_retry({404, ""}, kNow).note, nullptr);
}

}  // namespace
}  // namespace metrics_tee
