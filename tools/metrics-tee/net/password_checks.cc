/*
 * Decides whether a request's credentials admit it, doing the cheap checks on the caller's thread
 * and the costly ones on a small pool. A password not yet remembered costs its client address a
 * token before it is queued; a worker then verifies it, returns the token if it admits, and hands
 * the verdict to the resume function. The queue and the stop flag share one mutex, and the token
 * buckets have their own, so neither is held while a password is verified.
 */
#include "net/password_checks.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/threads.h"

namespace metrics_tee {

FailureLimit::FailureLimit(int burst, Clock::duration refill,
                           std::size_t max_addresses)
    : burst_(burst), refill_(refill), max_addresses_(max_addresses) {}

void FailureLimit::refill(Bucket& bucket, Clock::time_point now) const {
  // Callers read the clock before they get the lock, so `now` may lie before the last update;
  // going on would take tokens away and set the bucket's time back.
  if (now <= bucket.updated) return;
  // Fractions count: with a refill of 1 s, 250 ms earn 0.25 of a token.
  const double earned = std::chrono::duration<double>(now - bucket.updated) /
                        std::chrono::duration<double>(refill_);
  bucket.tokens = std::min(burst_, bucket.tokens + earned);
  bucket.updated = now;
}

void FailureLimit::forget_full(Clock::time_point now) {
  for (auto bucket = buckets_.begin(); bucket != buckets_.end();) {
    refill(bucket->second, now);
    // A full bucket says no more than none at all, as an address not in the map starts with a full
    // one.
    if (bucket->second.tokens >= burst_) {
      bucket = buckets_.erase(bucket);
    } else {
      ++bucket;
    }
  }
}

bool FailureLimit::take(const std::string& peer, Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto found = buckets_.find(peer);
  if (found == buckets_.end()) {
    // A sweep at most once each time the map fills, so that adding stays
    // cheap on the average.
    if (buckets_.size() >= max_addresses_) forget_full(now);
    // Every bucket is still in use, so this address passes without one, and its give_back() will
    // find nothing to do.
    if (buckets_.size() >= max_addresses_) return true;
    found = buckets_.emplace(peer, Bucket{burst_, now}).first;
  }
  Bucket& bucket = found->second;
  refill(bucket, now);
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void FailureLimit::give_back(const std::string& peer, Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = buckets_.find(peer);
  if (found == buckets_.end()) return;
  refill(found->second, now);
  found->second.tokens = std::min(burst_, found->second.tokens + 1);
}

int PasswordChecks::default_threads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  // A quarter of the CPUs this process may run on: 8 give 2 threads, and 3 give 0, raised to 1.
  return std::max(1, CPU_COUNT(&cpus) / 4);
}

PasswordChecks::PasswordChecks(std::shared_ptr<const BasicAuth> auth,
                               Resume resume, int threads, std::size_t queue)
    : auth_(std::move(auth)),
      resume_(std::move(resume)),
      queue_limit_(std::max<std::size_t>(1, queue)) {
  const int count = threads > 0 ? threads : default_threads();
  try {
    for (int i = 0; i < count; ++i) {
      threads_.push_back(start_thread([this] { work(); }));
    }
  } catch (const std::system_error&) {
    // With no thread at all, queued checks would never be answered, so the failure goes to the
    // caller.
    if (threads_.empty()) {
      stop();
      throw;
    }
    // Fewer threads than asked: the checks take longer, no more.
  }
}

PasswordChecks::~PasswordChecks() { stop(); }

void PasswordChecks::stop() {
  // Lives until the function returns, so the dropped verdicts, and whatever they hold, are
  // destroyed outside the lock.
  std::deque<Job> dropped;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  // Lets the destructor call stop() again after an explicit call, with nothing left to join.
  threads_.clear();
}

void PasswordChecks::check(const std::optional<std::string>& authorization,
                           const std::string& peer, Verdict verdict) {
  if (!authorization) {
    verdict(Outcome::refused);
    return;
  }
  BasicAuth::Credentials credentials;
  switch (auth_->check_remembered(*authorization, credentials)) {
    case BasicAuth::Check::admitted:
      verdict(Outcome::admitted);
      return;
    case BasicAuth::Check::refused:
      verdict(Outcome::refused);
      return;
    case BasicAuth::Check::unverified:
      break;
  }
  // The token is taken before the check, not after a failure, so guesses sent at the same time
  // count against each other while they wait.
  if (!failures_.take(peer, FailureLimit::Clock::now())) {
    verdict(Outcome::refused);  // failed too often lately
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && queue_.size() < queue_limit_) {
      // The verdict is moved only on this branch, so it can still be called below when the queue
      // is full.
      queue_.push_back({std::move(credentials), peer, std::move(verdict)});
      wake_.notify_one();
      return;
    }
  }
  // Too many waiting: the token is the client's again, as nothing failed.
  failures_.give_back(peer, FailureLimit::Clock::now());
  verdict(Outcome::busy);
}

void PasswordChecks::work() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Tested before the queue is read, so a stopping worker starts no further check.
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const bool admitted = auth_->verify(job.credentials);
    if (admitted) failures_.give_back(job.peer, FailureLimit::Clock::now());
    resume_([verdict = std::move(job.verdict), admitted] {
      verdict(admitted ? Outcome::admitted : Outcome::refused);
    });
  }
}

}  // namespace metrics_tee
