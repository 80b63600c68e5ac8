#include "program/remote_writer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "base/log.h"
#include "net/push_client.h"
#include "net/retry_policy.h"
#include "net/snappy_block.h"
#include "program/receiver_messages.h"

namespace metrics_tee {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What one receiver has done, as --self-metrics shows it. Written by its
// sending thread, read by whichever thread builds an exposition.
struct RemoteWriteCounts {
  std::string url;  // without user-info
  std::atomic<std::uint64_t> samples{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> retried_out{0};
  std::atomic<std::uint64_t> abandoned{0};
  std::atomic<std::uint64_t> retries{0};
  std::atomic<std::uint64_t> poison{0};  // samples dropped
};

namespace {

struct FailureReason {
  std::atomic<std::uint64_t> RemoteWriteCounts::*count;
  const char* reason;
};
const FailureReason kFailureReasons[] = {
    {&RemoteWriteCounts::refused, "refused"},
    {&RemoteWriteCounts::retried_out, "retried_out"},
    {&RemoteWriteCounts::abandoned, "abandoned"},
};

// Appends `value` to the series of `family` labelled `labels`, which it
// starts when there is none: receivers given the same URL share a series.
void add_to_series(SelfFamily& family,
                   std::vector<std::pair<std::string, std::string>> labels,
                   std::uint64_t value) {
  for (SelfSeries& series : family.series) {
    if (series.labels == labels) {
      series.value += static_cast<double>(value);
      return;
    }
  }
  family.series.push_back({std::move(labels), static_cast<double>(value)});
}

// The families of the remote-write counts of `receivers`, at least one.
void append_families(
    const std::vector<std::shared_ptr<RemoteWriteCounts>>& receivers,
    std::vector<SelfFamily>& out) {
  SelfFamily samples{"metrics_tee_remote_write_samples_total",
                     "Samples a remote-write receiver accepted.",
                     {}};
  SelfFamily failures{
      "metrics_tee_remote_write_failures_total",
      "Remote-write requests that failed for good: refused (a 4xx answer, "
      "not retried), retried_out (given up for the next snapshot or the "
      "end's timeout), abandoned (on a termination signal).",
      {}};
  SelfFamily retries{"metrics_tee_remote_write_retries_total",
                     "Remote-write requests sent again after a failure "
                     "that may pass.",
                     {}};
  SelfFamily dropped{
      "metrics_tee_remote_write_dropped_samples_total",
      "Samples dropped for good: poison (a series the receiver answered 5xx "
      "for on its own, tried as often as a whole request is).",
      {}};
  for (const auto& counts : receivers) {
    add_to_series(samples, {{"url", counts->url}}, counts->samples.load());
    for (const FailureReason& reason : kFailureReasons) {
      add_to_series(failures, {{"url", counts->url}, {"reason", reason.reason}},
                    ((*counts).*reason.count).load());
    }
    add_to_series(retries, {{"url", counts->url}}, counts->retries.load());
    add_to_series(dropped, {{"url", counts->url}, {"reason", "poison"}},
                  counts->poison.load());
  }
  out.push_back(std::move(samples));
  out.push_back(std::move(failures));
  out.push_back(std::move(retries));
  out.push_back(std::move(dropped));
}

// `seconds` as a message shows them: 30, 0.5.
std::string format_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The request every snapshot of a receiver is sent with, but its length.
OutgoingRequest remote_write_request(const RemoteWriteOptions& options,
                                     const std::string& agent) {
  OutgoingRequest request;
  request.post = true;
  request.content_type = "application/x-protobuf";
  request.fields = {{"Content-Encoding", "snappy"},
                    {"X-Prometheus-Remote-Write-Version", "0.1.0"},
                    {"User-Agent", agent}};
  request.fields.insert(request.fields.end(), options.headers.begin(),
                        options.headers.end());
  return request;
}

}  // namespace

// A series the receiver answered 5xx for alone, with that status.
struct PoisonSuspect {
  std::string part;  // its encoded series
  std::size_t series = 0;
  unsigned status = 0;
};

// What sending a request in halves found.
struct SplitFindings {
  std::vector<PoisonSuspect> suspects;
  bool accepted = false;  // some part of it was taken
};

// One receiver: its thread and its state.
class RemoteReceiver {
 public:
  RemoteReceiver(RemoteWriters& owner, LiveRun& run, PushTarget target,
                 const RemoteWriteOptions& options,
                 RemoteWriters::Seconds interval, const std::string& agent,
                 std::shared_ptr<RemoteWriteCounts> counts)
      : owner_(owner),
        counts_(std::move(counts)),
        run_(run),
        target_(std::move(target)),
        options_(options),
        request_(remote_write_request(options, agent)),
        interval_(std::chrono::duration_cast<Clock::duration>(interval)),
        random_(static_cast<std::uint_fast32_t>(
            Clock::now().time_since_epoch().count() ^
            std::hash<std::string>()(target_.url))),
        sending_("remote write to " + target_.url, interval_,
                 {[this](Clock::time_point due) {
                    guarded([this, due] {
                      send_snapshot(/*final=*/false,
                                    tick_state_since(due, interval_));
                    });
                  },
                  [](std::optional<Clock::time_point>) {},
                  [this] { run_final(); }}) {}

  // Ends the sending at once, unless finish() has.
  ~RemoteReceiver() {
    const std::lock_guard<std::mutex> lock(mutex_);
    final_deadline_ = Clock::now();
  }

  bool start() { return sending_.start(); }

  void begin_final() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      final_deadline_ =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(options_.timeout));
    }
    messages_.hold();
    sending_.begin_final();
  }

  // Joins the thread, or sends the final snapshot here when there is none.
  bool finish() {
    sending_.finish();
    messages_.release();
    if (refused_ != 0 || given_up_ != 0) {
      log_error("remote write to " + target_.url + ": " +
                std::to_string(refused_) + " samples refused, " +
                std::to_string(given_up_) + " snapshots given up");
    }
    // Why has been said already, as it happened.
    if (!final_accepted_) {
      log_error("remote write to " + target_.url +
                ": the final snapshot was not accepted");
    }
    if (stale_refused_) {
      log_error("remote write to " + target_.url +
                ": the stale markers were not accepted");
    }
    return final_accepted_ && !stale_refused_ && refused_ == 0 &&
           given_up_ == 0;
  }

 private:
  enum class Sent {
    accepted,
    refused,   // for good: a 4xx, or a series still answered 5xx alone
    given_up,  // superseded, timed out or abandoned on a signal
    stuck,     // answered 5xx kSplitAfter times in a row
  };

  void run_final() {
    guarded([this] {
      const std::int64_t at = send_snapshot(/*final=*/true);
      final_accepted_ = at >= 0;
      if (final_accepted_ && options_.stale) {
        // After the final samples: a stale marker at the same time would be
        // a second value for one timestamp.
        stale_refused_ = send_series(/*final=*/true, next_time(), true) < 0;
      }
    });
  }

  // Nothing may leave the thread: an exception there would end the process.
  template <class Work>
  void guarded(Work&& work) {
    try {
      work();
    } catch (const std::bad_alloc&) {
      messages_.say_static("out of memory: cannot send the snapshot");
    } catch (const std::exception& error) {
      messages_.say_static("cannot send the snapshot: ", error.what());
    }
  }

  // Sends the current state, or with `since`, the state of an exposition
  // built then or after. The snapshot's time, or -1 unless every request of
  // it was accepted.
  std::int64_t send_snapshot(
      bool final, std::optional<Clock::time_point> since = std::nullopt) {
    return send_series(final, next_time(), false, since);
  }

  // The time of the next samples sent.
  std::int64_t next_time() { return times_.next(now_ms()); }

  std::int64_t send_series(
      bool final, std::int64_t at, bool stale,
      std::optional<Clock::time_point> since = std::nullopt) {
    RemoteWriteBatches batches(run_.exposition(since), options_.labels, at,
                               options_.batch, stale);
    std::string body;
    bool all = true;
    while (batches.next(body)) {
      split_ = {};
      const Sent sent = settle_split(deliver_pieces(
          body, batches.pieces(), 0, batches.pieces().size(), final));
      if (sent == Sent::given_up) {
        // One that the next overtook while its first try was under way
        // has lost nothing: the next carries newer values.
        if (final || failed_before_given_up_) ++given_up_;
        return -1;
      }
      if (sent == Sent::refused) all = false;
    }
    return all ? at : -1;
  }

  // Sends pieces [first, last) of `body`; while the receiver keeps
  // answering 5xx, in halves, down to single pieces (a series, or one
  // histogram's series), the one still answered 5xx dropped and named.
  Sent deliver_pieces(const std::string& body,
                      const std::vector<RemoteWriteBatches::Piece>& pieces,
                      std::size_t first, std::size_t last, bool final) {
    const std::size_t begin = pieces[first].offset;
    const std::size_t end =
        last < pieces.size() ? pieces[last].offset : body.size();
    std::size_t series = 0;
    for (std::size_t i = first; i < last; ++i) series += pieces[i].series;
    const std::string_view part(body.data() + begin, end - begin);
    const Sent sent = deliver(snappy_block(part), final);
    if (sent == Sent::accepted) {
      count(counts_->samples, series);
      split_.accepted = true;
    }
    if (sent == Sent::refused) refused_ += series;
    if (sent != Sent::stuck) return sent;
    if (last - first == 1) {
      // Dropped once the rest of the request is known to have passed:
      // see settle_split().
      split_.suspects.push_back({std::string(part), series, last_status_});
      return Sent::refused;
    }
    // The halves are sent even past the next snapshot's time: that one
    // would be held back by the same series.
    const std::size_t middle = first + (last - first) / 2;
    ++splitting_;
    const Sent front = deliver_pieces(body, pieces, first, middle, final);
    const Sent back = front == Sent::given_up
                          ? front
                          : deliver_pieces(body, pieces, middle, last, final);
    --splitting_;
    if (front == Sent::given_up || back == Sent::given_up) {
      return Sent::given_up;
    }
    return front == Sent::accepted && back == Sent::accepted ? Sent::accepted
                                                             : Sent::refused;
  }

  // A series answered 5xx alone is poison only if the receiver took other
  // parts of its request: when it took none, it fails whatever it is sent
  // (an outage that answers 500), and the request is given up whole,
  // nothing dropped, as a request that timed out is.
  Sent settle_split(Sent sent) {
    if (split_.suspects.empty()) return sent;
    if (!split_.accepted) {
      failed_before_given_up_ = true;
      count(counts_->retried_out);
      return Sent::given_up;
    }
    for (const PoisonSuspect& suspect : split_.suspects) {
      refused_ += suspect.series;
      count(counts_->poison, suspect.series);
      messages_.dropped(suspect.part, suspect.status);
    }
    return sent;
  }

  // Whether a snapshot's sending is to end: a termination signal says so,
  // or the final one is asked for, or the next one is due (unless halves
  // of a request are being sent) or, for the final one, its time has run
  // out.
  bool superseded(bool final) {
    if (owner_.signal_expired()) return true;
    if (final) {
      const std::lock_guard<std::mutex> lock(mutex_);
      return Clock::now() >= final_deadline_;
    }
    if (sending_.final_requested()) return true;
    return splitting_ == 0 && Clock::now() >= sending_.next_due();
  }

  void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
    run_.note_self_changed();
  }

  // Sends one request, trying again while what failed may pass.
  Sent deliver(const std::string& body, bool final) {
    const Sent sent = try_delivering(body, final);
    if (sent == Sent::given_up) {
      count(owner_.signal_expired() ? counts_->abandoned
                                    : counts_->retried_out);
    }
    return sent;
  }

  Sent try_delivering(const std::string& body, bool final) {
    request_.length = body.size();
    Clock::duration backoff = kFirstRetry;
    int answered_5xx = 0;  // in a row
    failed_before_given_up_ = false;
    for (;;) {
      if (superseded(final)) return Sent::given_up;
      RequestResult sent =
          send_request(target_, request_, whole(body),
                       [this, final] { return superseded(final); });
      PushResult& result = sent.result;
      if (result.outcome == PushResult::Outcome::accepted) {
        messages_.accepted();
        return Sent::accepted;
      }
      if (result.outcome == PushResult::Outcome::abandoned) {
        if (owner_.signal_expired()) {
          messages_.failed("abandoned on a termination signal " +
                           result.failure);
        } else if (final) {
          messages_.failed("the " + format_seconds(options_.timeout) +
                           " s timeout passed " + result.failure);
        }
        return Sent::given_up;
      }
      failed_before_given_up_ = true;
      const unsigned status = sent.status;
      const RetryAdvice advice = remote_write_retry(
          {status, sent.retry_after}, std::chrono::system_clock::now());
      messages_.failed(sent, advice);
      if (advice.when == RetryAdvice::When::never) {
        count(counts_->refused);
        return Sent::refused;
      }
      // 502, 503 and 504 tell of the receiver or the way to it, not of
      // what the request holds: an outage is waited out whole.
      const bool about_the_request =
          status >= 500 && status != 502 && status != 503 && status != 504;
      answered_5xx = about_the_request ? answered_5xx + 1 : 0;
      if (answered_5xx >= kSplitAfter) {
        last_status_ = status;
        return Sent::stuck;
      }
      Clock::duration wait = jittered(backoff);
      if (advice.when == RetryAdvice::When::after) {
        wait = std::max<Clock::duration>(wait, advice.wait);
      }
      backoff = std::min<Clock::duration>(backoff * 2, kLongestRetry);
      if (!pause(wait, final)) return Sent::given_up;
      count(counts_->retries);
    }
  }

  // Half to all of `backoff`, so that many senders do not retry in step.
  Clock::duration jittered(Clock::duration backoff) {
    std::uniform_real_distribution<double> share(0.5, 1.0);
    return std::chrono::duration_cast<Clock::duration>(backoff *
                                                       share(random_));
  }

  // Waits `wait` unless the snapshot is superseded first. False when it
  // is superseded.
  bool pause(Clock::duration wait, bool final) {
    return sending_.pause_until(
        Clock::now() + wait, [this, final] { return superseded(final); },
        final);
  }

  RemoteWriters& owner_;
  const std::shared_ptr<RemoteWriteCounts> counts_;
  LiveRun& run_;
  const PushTarget target_;
  const RemoteWriteOptions& options_;
  OutgoingRequest request_;
  const Clock::duration interval_;
  std::minstd_rand random_;
  std::mutex mutex_;
  Clock::time_point final_deadline_;  // guarded by mutex_
  ReceiverMessages messages_{target_.url};

  // Of the sending thread, read by finish() after it has ended.
  unsigned last_status_ = 0;             // of the last request stuck
  TimestampClock times_;                 // of the samples sent
  std::uint64_t refused_ = 0;            // samples refused for good
  std::uint64_t given_up_ = 0;           // snapshots given up
  bool failed_before_given_up_ = false;  // of the last request
  int splitting_ = 0;                    // the depth of halves being sent
  SplitFindings split_;                  // of the request being sent
  bool final_accepted_ = false;
  bool stale_refused_ = false;

  // Last: it ends, the final snapshot sent, before what that uses goes.
  SendingThread sending_;
};

RemoteWriters::RemoteWriters(LiveRun& run, const RemoteWriteOptions& options,
                             Seconds interval, std::string user_agent) {
  std::vector<std::shared_ptr<RemoteWriteCounts>> counts;
  for (const PushTarget& target : options.receivers) {
    counts.push_back(std::make_shared<RemoteWriteCounts>());
    counts.back()->url = target.url;  // without user-info
    receivers_.push_back(std::make_unique<RemoteReceiver>(
        *this, run, target, options, interval, user_agent, counts.back()));
  }
  // The counts, not the receivers, are shared: an exposition may be built
  // after the receivers have gone.
  run.add_self_families(
      [counts = std::move(counts)](std::vector<SelfFamily>& out) {
        append_families(counts, out);
      });
}

RemoteWriters::~RemoteWriters() = default;

bool RemoteWriters::start() {
  bool all = true;
  for (auto& receiver : receivers_) all = receiver->start() && all;
  return all;
}

void RemoteWriters::begin_final() {
  // From here the grace a signal leaves the sending is counted.
  signal_expired();
  for (auto& receiver : receivers_) receiver->begin_final();
}

bool RemoteWriters::finish() {
  bool all = true;
  for (auto& receiver : receivers_) all = receiver->finish() && all;
  return all;
}

bool RemoteWriters::signal_expired() { return signal_.expired(); }

}  // namespace metrics_tee
