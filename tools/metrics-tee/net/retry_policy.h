// Whether a request that a server did not accept is worth sending again,
// and when: one pure function for each protocol the tool sends with, from
// what the reply (or its absence) said. Safe on any thread.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_RETRY_POLICY_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_RETRY_POLICY_H_

#include <chrono>
#include <string_view>

namespace metrics_tee {

// What a try that was not accepted came to.
struct TryOutcome {
  // The reply's status; 0 when none came (no connection, the connection
  // reset or closed, no answer in time).
  unsigned status = 0;
  // The reply's Retry-After field as sent, empty without one.
  std::string_view retry_after;
};

// What to do with the request after a try that was not accepted.
struct RetryAdvice {
  enum class When {
    now,    // after the sender's own backoff
    after,  // not before `wait` has passed, the server asked so
    never,  // the same request would fare the same
  };
  When when = When::never;
  // With `after`: the least wait (may be 0 for a date already past).
  std::chrono::seconds wait{0};
  // With `never`, unless null: why, for the message (a static string).
  const char* note = nullptr;
};

// The wait a Retry-After value asks for, given in seconds or as an
// HTTP-date (RFC 9110: IMF-fixdate); a date in the past asks for none.
// False for an empty or unreadable value, or more than a day.
bool retry_after_wait(std::string_view value,
                      std::chrono::system_clock::time_point now,
                      std::chrono::seconds& wait);

// Remote write: 5xx, 408, 429 and no reply may pass, and are tried again,
// after Retry-After when a 429 or a 5xx carries one; every other answer is
// final (a 4xx: the receiver will not take these samples; a 3xx: redirects
// are not followed).
RetryAdvice remote_write_retry(const TryOutcome& outcome,
                               std::chrono::system_clock::time_point now);

// A push to a Pushgateway: 5xx, 408, 429 and no reply may pass; a 429 or
// 503 with Retry-After asks the pusher to hold off until then; other
// answers are final (3xx: redirects are not followed). The next interval's
// push is made whatever the advice: it carries newer values and the
// gateway's configuration may have changed.
RetryAdvice push_retry(const TryOutcome& outcome,
                       std::chrono::system_clock::time_point now);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_RETRY_POLICY_H_
