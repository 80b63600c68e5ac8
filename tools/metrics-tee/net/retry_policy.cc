/*
 * Turns the status and Retry-After of a failed try into advice: send again now, after a wait, or
 * never. Both policies share one classification of statuses and differ only in the predicate that
 * says whose Retry-After counts. A value the parser cannot use makes it return false, and the
 * advice then stays at `now`. The clock is not read here: the caller passes the time in.
 */
#include "net/retry_policy.h"

#include <time.h>

#include <cctype>
#include <string>

namespace metrics_tee {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr seconds kLongestAsked{24 * 60 * 60};

const char kRedirects[] = "redirects are not followed";

// Seconds since the epoch of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37
// GMT"), the form every HTTP/1.1 sender must use.
bool parse_http_date(const std::string& text, time_t& at) {
  struct tm parts = {};
  const char* const end =
      strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // Null means a mismatch; otherwise strptime returns where it stopped, so text after GMT is
  // refused too.
  if (end == nullptr || *end != '\0') return false;
  // Reads the fields as UTC, whatever the process's time zone.
  at = timegm(&parts);
  return at != static_cast<time_t>(-1);
}

// The common part of both policies; `after_for` says which statuses'
// Retry-After is honoured.
template <class HonoursRetryAfter>
RetryAdvice advise(const TryOutcome& outcome, system_clock::time_point now,
                   HonoursRetryAfter honours) {
  const unsigned status = outcome.status;
  const bool may_pass =
      status == 0 || status == 408 || status == 429 || status >= 500;
  if (!may_pass) {
    RetryAdvice advice;
    if (status >= 300 && status < 400) advice.note = kRedirects;
    return advice;
  }
  RetryAdvice advice{RetryAdvice::When::now, seconds(0), nullptr};
  seconds wait;
  if (status != 0 && honours(status) &&
      retry_after_wait(outcome.retry_after, now, wait)) {
    advice.when = RetryAdvice::When::after;
    advice.wait = wait;
  }
  return advice;
}

}  // namespace

bool retry_after_wait(std::string_view value, system_clock::time_point now,
                      seconds& wait) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  if (value.empty()) return false;
  // The first character picks the form: "-3" is tried as a date and fails there.
  if (std::isdigit(static_cast<unsigned char>(value.front()))) {
    long long count = 0;
    for (const char c : value) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      count = count * 10 + (c - '0');
      // Tested at each digit, so `count` cannot pass 864009 and a long run of digits cannot
      // overflow. 86400 is still taken, 86401 is not.
      if (count > kLongestAsked.count()) return false;
    }
    wait = seconds(count);
    return true;
  }
  time_t at = 0;
  if (!parse_http_date(std::string(value), at)) return false;
  // Not before the date: a part of a second left is a whole one.
  const seconds left =
      std::chrono::ceil<seconds>(system_clock::from_time_t(at) - now);
  if (left > kLongestAsked) return false;
  // A past date still succeeds, with no wait, so the advice is `after` with 0.
  wait = left.count() > 0 ? left : seconds(0);
  return true;
}

RetryAdvice remote_write_retry(const TryOutcome& outcome,
                               system_clock::time_point now) {
  return advise(outcome, now,
                [](unsigned status) { return status == 429 || status >= 500; });
}

RetryAdvice push_retry(const TryOutcome& outcome,
                       system_clock::time_point now) {
  return advise(outcome, now,
                [](unsigned status) { return status == 429 || status == 503; });
}

}  // namespace metrics_tee
