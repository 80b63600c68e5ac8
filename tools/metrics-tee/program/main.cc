// metrics-tee: copies its input to standard output unchanged, captures the
// metric lines in it, and writes what they add up to: at the end, and while
// the run lasts over HTTP, at intervals and on SIGUSR1.

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/output.h"
#include "base/signals.h"
#include "fold/sharded_fold.h"
#include "net/http_server.h"
#include "net/protection.h"
#include "net/push_client.h"
#include "program/follow_source.h"
#include "program/input_loop.h"
#include "program/live_run.h"
#include "program/options.h"
#include "program/publisher.h"
#include "program/remote_writer.h"
#include "program/routes.h"
#include "program/sender.h"
#include "program/state_file.h"

namespace metrics_tee {
namespace {

// Whether --follow waits by looking at its files at intervals, inotify
// left unused: METRICS_TEE_FOLLOW_POLL=1 in the environment, for tests of
// what a system without inotify does.
bool follow_by_polling() {
  const char* const poll = std::getenv("METRICS_TEE_FOLLOW_POLL");
  return poll != nullptr && std::string_view(poll) == "1";
}

enum class InputEnd {
  complete,          // every input read, or a signal ended the run
  out_of_memory,     // having folded what it could
  unsaved_at_start,  // --state could not be saved before reading (said)
  unsaved,           // --state could not be saved at the end (said)
};

// Reads every input in turn, or with --follow all of them at once until a
// signal ends the run, `resume` saying where. With `state`, saves it first,
// then whenever the loop has every line read folded, and at the end (not
// when memory ran out: the state saved last stays).
InputEnd read_inputs(InputLoop& loop, LiveRun& live, const Options& options,
                     const FollowSource::Resume& resume, StateSaver* state) {
  try {
    if (options.follow) {
      FollowSettings settings;
      settings.poll_only = follow_by_polling();
      settings.rotate_grace = std::chrono::milliseconds(
          static_cast<long long>(options.rotate_grace * 1000));
      settings.report = !options.quiet_follow;
      FollowSource source(options.inputs, settings, resume);
      live.set_files_json([&source] { return source.files_json(); });
      struct Unset {
        LiveRun& live;
        ~Unset() { live.set_files_json(nullptr); }
      } unset{live};
      if (options.file_label) loop.set_file_label(*options.file_label);
      if (state != nullptr) {
        state->follow(&source);
        if (!state->save()) return InputEnd::unsaved_at_start;
      }
      loop.read(source);
      if (options.summary) {
        for (const std::string& line : source.files_summary()) log_info(line);
      }
      const bool saved = state == nullptr || state->save();
      if (state != nullptr) state->follow(nullptr);
      return saved ? InputEnd::complete : InputEnd::unsaved;
    }
    if (state != nullptr && !state->save()) return InputEnd::unsaved_at_start;
    for (const std::string& input : options.inputs) {
      if (!loop.read(input)) break;
    }
    if (state != nullptr && !state->save()) return InputEnd::unsaved;
  } catch (const std::bad_alloc&) {
    log_error("out of memory");
    return InputEnd::out_of_memory;
  }
  return InputEnd::complete;
}

// Loads the --state file into `fold` and `saved`. Returns false, said, when
// it cannot be used.
bool load_saved_state(const Options& options, ShardedFold& fold,
                      SavedState& saved) {
  bool found = false;
  std::string error;
  if (!load_state(*options.state, fold_options_text(options.fold), saved, found,
                  error)) {
    log_error("--state " + *options.state + ": " + error +
              " (the file is left as it is)");
    return false;
  }
  if (found && !fold.restore(saved.metrics, saved.first_seen, saved.histograms,
                             saved.counts)) {
    log_error("--state " + *options.state +
              ": its histograms do not fit the --histogram options (the "
              "file is left as it is)");
    return false;
  }
  return true;
}

// Reads the command line. Returns the options, or the exit status when the
// run ends here: a usage error, --help or --version.
std::variant<Options, int> read_command_line(int argc, char** argv) {
  const ParsedOptions parsed = parse_options(argc, argv);
  if (!parsed.options) {
    if (!parsed.error.empty()) log_error(parsed.error);
    std::fputs(
        "Usage: metrics-tee [OPTIONS] [FILE...]\n"
        "Try 'metrics-tee --help' for more information.\n",
        stderr);
    return 2;
  }
  const Options& options = *parsed.options;
  if (options.help) {
    std::fputs(help_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (options.version) {
    std::printf(
        "metrics-tee (vorel-metrics) %s\nrevision: %s\nbuild date: %s\n",
        VOREL_METRICS_VERSION, VOREL_METRICS_REVISION,
        VOREL_METRICS_BUILD_DATE);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  set_logging(options.log_level, options.log_format);
  return options;
}

// `address`, with the empty host of ":PORT" made the wildcard of every
// family: [::], which takes IPv4 too, or 0.0.0.0 where the system cannot
// listen on IPv6.
ListenAddress wildcard_resolved(ListenAddress address) {
  if (!address.host.empty()) return address;
  bool ipv6 = false;
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    ipv6 =
        ::bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    ::close(probe);
  }
  address.host = ipv6 ? "::" : "0.0.0.0";
  return address;
}

// Whether the CAs that verify the https:// push and remote-write servers
// load; says why not.
bool tls_targets_ready(const Options& options) {
  std::vector<const PushTarget*> targets;
  if (options.push) targets.push_back(&*options.push);
  for (const PushTarget& receiver : options.remote_write.receivers) {
    targets.push_back(&receiver);
  }
  for (const PushTarget* target : targets) {
    std::string error;
    if (target->tls && !prepare_tls_client(target->ca_file, error)) {
      log_error("cannot verify " + target->url + ": " + error);
      return false;
    }
  }
  return true;
}

// One run, from the checks made before any input is read to the summary:
// the fold, the live state, the endpoint, the writers of snapshots and the
// loop over the inputs, wired together. Each step says what went wrong.
class Run {
 public:
  explicit Run(const Options& options)
      : options_(options),
        fold_(options.jobs, options.fold),
        live_(fold_, options.self_metrics) {}

  // The exit status of the run.
  int execute() {
    if (const std::optional<int> status = prepare()) return *status;
    if (options_.state && !load_saved_state(options_, fold_, saved_)) {
      return 2;
    }
    if (!start_server()) return 1;
    start_senders();
    const int status = read_and_send();
    if (server_) {
      if (options_.linger > 0 && caught_signal() == 0) {
        sleep_unless_terminated(std::chrono::duration<double>(options_.linger));
      }
      server_->stop();
    }
    if (options_.summary) summarize();
    // A signal ends a run as it asks only once the state is saved: a last
    // save that failed is a failure, whatever ended the run.
    if (unsaved_) return 1;
    if (const int signal_number = caught_signal()) return 128 + signal_number;
    return status;
  }

 private:
  // What is checked before anything is served or read: the exit status
  // when the run cannot start.
  std::optional<int> prepare() {
    // Snapshots written into the copy while it flows would cut into its
    // lines; only the final one, after the last byte, can follow it there.
    output_is_copy_ = !options_.quiet && options_.output &&
                      names_standard_output(*options_.output);
    if (output_is_copy_ && options_.interval) {
      log_error("--interval: " + *options_.output +
                " is standard output, which carries the copy (add -q)");
      return 2;
    }
    if (options_.web_config) {
      std::string error;
      std::optional<Protection> read = read_protection(
          *options_.web_config, [](const std::string& what) { log_warn(what); },
          error);
      if (!read) {
        log_error(error);
        return 2;
      }
      protection_ = std::move(*read);
    }
    if (!tls_targets_ready(options_)) return 2;
    if (!catch_termination_signals()) {
      report_error("cannot catch signals", errno);
      return 1;
    }
    return std::nullopt;
  }

  // Before any input is read: a run that cannot serve does not start.
  // Returns false, said, when it cannot listen.
  bool start_server() {
    if (!options_.listen) return true;
    const ListenAddress address = wildcard_resolved(*options_.listen);
    const char* const scheme = protection_.tls ? "https" : "http";
    server_ = std::make_unique<HttpServer>(
        live_routes(live_), options_.max_connections, std::move(protection_));
    std::string error;
    if (!server_->start(address, error)) {
      log_error("cannot listen on " + address_text(address) + ": " + error);
      server_.reset();
      return false;
    }
    log_info(std::string("listening on ") + scheme + "://" +
             address_text(server_->bound()) + "/metrics");
    return true;
  }

  // The file or standard error and the Pushgateway, and the remote-write
  // receivers, each at its interval. Standard error gets the snapshots only
  // when no other output was chosen; otherwise only those SIGUSR1 asks for,
  // and with --summary the last one, once the rest has been sent.
  void start_senders() {
    std::optional<Publisher::Seconds> interval;
    if (options_.interval) interval = Publisher::Seconds(*options_.interval);
    Destinations destinations{options_.format, options_.output,
                              StandardErrorSnapshots::every, options_.push};
    quiet_snapshots_ =
        !options_.output && (options_.listen || options_.push ||
                             !options_.remote_write.receivers.empty());
    if (quiet_snapshots_) {
      destinations.standard_error = StandardErrorSnapshots::asked;
    }
    publisher_.emplace(live_, destinations, interval);
    publisher_->start();
    // Remote write has an interval of its own: without --interval,
    // snapshots are sent every 15 s but written only at the end.
    if (!options_.remote_write.receivers.empty()) {
      remote_ = std::make_unique<RemoteWriters>(
          live_, options_.remote_write,
          RemoteWriters::Seconds(options_.interval.value_or(15)),
          std::string("metrics-tee/") + VOREL_METRICS_VERSION);
      remote_->start();
    }
  }

  // Reads every input, with the state saved as it goes, then has the final
  // snapshot written and sent. Returns 0, or 1 when anything failed.
  int read_and_send() {
    const bool count_lines =
        options_.summary || options_.listen || options_.self_metrics;
    Publisher& publisher = *publisher_;
    const bool output_is_copy = output_is_copy_;
    loop_.emplace(fold_, live_, !options_.quiet, count_lines,
                  [&publisher, output_is_copy] {
                    if (!output_is_copy) publisher.write_now();
                  });
    loop_->continue_counts(saved_.lines_read, saved_.counts.lines);
    FollowSource::Resume resume;
    if (options_.state) {
      state_.emplace(*options_.state, fold_options_text(options_.fold), fold_,
                     *loop_);
      loop_->set_checkpoint([this] { state_->checkpoint(); });
      for (const FollowedFile& file : saved_.files) resume[file.path] = file;
    }
    const InputEnd end = read_inputs(*loop_, live_, options_, resume,
                                     state_ ? &*state_ : nullptr);
    live_.note_input_ended();
    unsaved_ = end == InputEnd::unsaved || end == InputEnd::unsaved_at_start;
    int status = end == InputEnd::complete && loop_->status() == 0 ? 0 : 1;
    // A run that cannot go on writes no table on standard error; the other
    // outputs still get what was folded.
    const bool fatal =
        end == InputEnd::out_of_memory || end == InputEnd::unsaved_at_start;
    if (end == InputEnd::out_of_memory &&
        (options_.output || options_.push || remote_ || server_)) {
      log_warn(
          "the snapshot is incomplete: it holds only what was folded before "
          "memory ran out");
    }
    if (remote_) remote_->begin_final();
    if (!publisher_->finish(fatal ? RunEnd::fatal : RunEnd::complete)) {
      status = 1;
    }
    if (remote_ && !remote_->finish()) status = 1;
    if (quiet_snapshots_ && options_.summary && !fatal &&
        !publisher_->write_summary()) {
      status = 1;
    }
    return status;
  }

  // --summary: the line counts and what the cap and expiry did.
  void summarize() {
    const auto count = [](std::uint64_t n) { return std::to_string(n); };
    log_info(count(loop_->lines()) + " lines read, " + count(fold_.captured()) +
             " metric lines captured, " + count(fold_.malformed()) +
             " marked but malformed");
    if (options_.fold.max_series != 0) {
      log_info(count(fold_.dropped()) +
               " metric lines dropped, of new series beyond --max-series " +
               std::to_string(options_.fold.max_series));
    }
    if (options_.fold.expire_seconds) {
      log_info(count(fold_.expired()) + " series expired");
    }
  }

  const Options& options_;
  bool output_is_copy_ = false;
  bool unsaved_ = false;  // the last save of --state failed
  // Standard error gets only the snapshots asked for: see start_senders.
  bool quiet_snapshots_ = false;
  Protection protection_;
  ShardedFold fold_;
  SavedState saved_;
  LiveRun live_;
  std::unique_ptr<HttpServer> server_;
  std::optional<Publisher> publisher_;
  std::unique_ptr<RemoteWriters> remote_;
  std::optional<InputLoop> loop_;
  std::optional<StateSaver> state_;  // with --state
};

int run_main(int argc, char** argv) {
  if (const int error = reserve_standard_descriptors()) {
    report_error("/dev/null", error);
    return 1;
  }
  std::variant<Options, int> read = read_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&read)) return *status;
  return Run(std::get<Options>(read)).execute();
}

}  // namespace
}  // namespace metrics_tee

int main(int argc, char** argv) {
  try {
    return metrics_tee::run_main(argc, argv);
  } catch (const std::bad_alloc&) {
    metrics_tee::log_error("out of memory");
  } catch (const std::exception& error) {
    metrics_tee::log_error(std::string("unexpected error: ") + error.what());
  } catch (...) {
    metrics_tee::log_error("unexpected error");
  }
  return 1;
}
