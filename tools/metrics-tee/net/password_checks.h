// Where basic auth's passwords are checked: remembered ones at once, the
// others by bcrypt on a few threads of their own, so that a flood of wrong
// passwords costs the scrapes nothing but those threads' share.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_PASSWORD_CHECKS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_PASSWORD_CHECKS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/basic_auth.h"

namespace metrics_tee {

// A token bucket per client address for the passwords it may have checked:
// `burst` at once, then one every `refill`. A check takes a token, and one
// that admits gives it back, so that only failures use the bucket up.
// Remembers at most `max_addresses` addresses; beyond that, an address not
// yet seen is not held back. Safe to call from several threads.
class FailureLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FailureLimit(int burst = 5,
                        Clock::duration refill = std::chrono::seconds(1),
                        std::size_t max_addresses = 4096);

  // Takes a token of `peer`'s at `now`; false, taking none, when it has
  // none left.
  bool take(const std::string& peer, Clock::time_point now);

  // Gives back the token of a check that admitted.
  void give_back(const std::string& peer, Clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  // `bucket` refilled up to `now`.
  void refill(Bucket& bucket, Clock::time_point now) const;
  // Forgets the addresses whose buckets are full again.
  void forget_full(Clock::time_point now);

  const double burst_;
  const Clock::duration refill_;
  const std::size_t max_addresses_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;  // under mutex_
};

// Runs basic auth's checks for the server. A request whose password is
// remembered, or whose header is not Basic credentials at all, is answered
// on the caller's thread; the others wait for bcrypt on a pool of at most
// max(1, CPUs / 4) threads, in a queue of bounded length. A request that
// finds the queue full, or whose address has failed too often lately (see
// FailureLimit), is refused at once, without bcrypt.
class PasswordChecks {
 public:
  // Runs a verdict on the server's own threads.
  using Resume = std::function<void(std::function<void()>)>;
  // What a check found: the credentials admit the request, they do not
  // (or the address failed too often lately), or they could not be
  // checked now because too many checks wait already.
  enum class Outcome { admitted, refused, busy };
  // Told what the check found.
  using Verdict = std::function<void(Outcome)>;

  // Checks against `auth`; verdicts reached by bcrypt are handed to
  // `resume`. `threads` 0: max(1, CPUs / 4).
  PasswordChecks(std::shared_ptr<const BasicAuth> auth, Resume resume,
                 int threads = 0, std::size_t queue = 64);
  ~PasswordChecks();

  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // Tells `verdict` whether `authorization` (the request's one
  // Authorization header) admits a request from `peer`.
  void check(const std::optional<std::string>& authorization,
             const std::string& peer, Verdict verdict);

  // Drops the checks waiting, with their verdicts untold, and ends the
  // threads once the checks under way are done.
  void stop();

  // The threads of the pool, for this machine.
  static int default_threads();

 private:
  struct Job {
    BasicAuth::Credentials credentials;
    std::string peer;
    Verdict verdict;
  };
  void work();

  const std::shared_ptr<const BasicAuth> auth_;
  const Resume resume_;
  const std::size_t queue_limit_;
  FailureLimit failures_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;  // under mutex_
  bool stopping_ = false;  // under mutex_
  std::vector<std::thread> threads_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_PASSWORD_CHECKS_H_
