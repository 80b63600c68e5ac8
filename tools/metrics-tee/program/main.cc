// metrics-tee: copies its input to standard output unchanged, captures the
// metric lines in it, and writes what they add up to: at the end, and while
// the run lasts over HTTP, at intervals and on SIGUSR1.

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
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

#include "follow_source.h"
#include "http_server.h"
#include "input_loop.h"
#include "live_run.h"
#include "options.h"
#include "output.h"
#include "protection.h"
#include "publisher.h"
#include "push_client.h"
#include "remote_writer.h"
#include "routes.h"
#include "sharded_fold.h"
#include "signals.h"
#include "state_file.h"

namespace metrics_tee {
namespace {

std::unique_ptr<HttpServer> start_server(const ListenAddress& address,
                                         int max_connections,
                                         Protection protection, LiveRun& live) {
  const char* const scheme = protection.tls ? "https" : "http";
  auto server = std::make_unique<HttpServer>(live_routes(live), max_connections,
                                             std::move(protection));
  std::string error;
  if (!server->start(address, error)) {
    std::fprintf(stderr, "metrics-tee: cannot listen on %s: %s\n",
                 address_text(address).c_str(), error.c_str());
    return nullptr;
  }
  std::fprintf(stderr, "metrics-tee: listening on %s://%s/metrics\n", scheme,
               address_text(server->bound()).c_str());
  return server;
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
      std::fprintf(stderr, "metrics-tee: cannot verify %s: %s\n",
                   target->url.c_str(), error.c_str());
      return false;
    }
  }
  return true;
}

// Reads the command line. Returns the options, or the exit status when the
// run ends here: a usage error, --help or --version.
std::variant<Options, int> read_command_line(int argc, char** argv) {
  const ParsedOptions parsed = parse_options(argc, argv);
  if (!parsed.options) {
    if (!parsed.error.empty()) {
      std::fprintf(stderr, "metrics-tee: %s\n", parsed.error.c_str());
    }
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
    std::printf("metrics-tee (vorel-metrics) %s\n", VOREL_METRICS_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return options;
}

// Whether --follow waits by looking at its files at intervals, inotify
// left unused: METRICS_TEE_FOLLOW_POLL=1 in the environment, for tests of
// what a system without inotify does.
bool follow_by_polling() {
  const char* const poll = std::getenv("METRICS_TEE_FOLLOW_POLL");
  return poll != nullptr && std::string_view(poll) == "1";
}

// Saves the --state file: the fold, the line counts and, with --follow, how
// far each file's lines are folded. A failure is said once for as long as
// it repeats, and its end too.
class StateSaver {
 public:
  StateSaver(std::string path, std::string signature, ShardedFold& fold,
             const InputLoop& loop)
      : path_(std::move(path)),
        signature_(std::move(signature)),
        fold_(fold),
        loop_(loop) {}

  // The source whose positions are saved, or null.
  void follow(FollowSource* source) { source_ = source; }

  // Saves the state as it is now: every line read folded. Returns whether
  // it was saved.
  bool save() {
    SavedState state;
    state.fold_signature = signature_;
    fold_.export_metrics(state.metrics, state.first_seen, state.histograms);
    state.counts = fold_.counts();
    state.lines_read = loop_.lines();
    if (source_ != nullptr) state.files = source_->positions();
    const int error = save_state(path_, state);
    if (error != error_) {
      if (error != 0) {
        std::fprintf(stderr, "metrics-tee: --state %s: cannot save: %s\n",
                     path_.c_str(), strerror(error));
      } else {
        std::fprintf(stderr, "metrics-tee: --state %s: saved again\n",
                     path_.c_str());
      }
      error_ = error;
    }
    return error == 0;
  }

 private:
  const std::string path_;
  const std::string signature_;
  ShardedFold& fold_;
  const InputLoop& loop_;
  FollowSource* source_ = nullptr;
  int error_ = 0;  // of the last save
};

enum class InputEnd {
  complete,       // every input read, or a signal ended the run
  out_of_memory,  // having folded what it could
  unsaved,        // --state could not be saved (said)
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
        if (!state->save()) return InputEnd::unsaved;
      }
      loop.read(source);
      if (options.summary) {
        for (const std::string& line : source.files_summary()) {
          std::fprintf(stderr, "metrics-tee: %s\n", line.c_str());
        }
      }
      const bool saved = state == nullptr || state->save();
      if (state != nullptr) state->follow(nullptr);
      return saved ? InputEnd::complete : InputEnd::unsaved;
    }
    if (state != nullptr && !state->save()) return InputEnd::unsaved;
    for (const std::string& input : options.inputs) {
      if (!loop.read(input)) break;
    }
    if (state != nullptr && !state->save()) return InputEnd::unsaved;
  } catch (const std::bad_alloc&) {
    std::fputs("metrics-tee: out of memory\n", stderr);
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
    std::fprintf(stderr,
                 "metrics-tee: --state %s: %s (the file is left as it is)\n",
                 options.state->c_str(), error.c_str());
    return false;
  }
  if (found && !fold.restore(saved.metrics, saved.first_seen, saved.histograms,
                             saved.counts)) {
    std::fprintf(stderr,
                 "metrics-tee: --state %s: its histograms do not fit the "
                 "--histogram options (the file is left as it is)\n",
                 options.state->c_str());
    return false;
  }
  return true;
}

int run(const Options& options) {
  // Snapshots written into the copy while it flows would cut into its lines;
  // only the final one, after the last byte, can follow it there.
  const bool output_is_copy = !options.quiet && options.output &&
                              names_standard_output(*options.output);
  if (output_is_copy && options.interval) {
    std::fprintf(stderr,
                 "metrics-tee: --interval: %s is standard output, which "
                 "carries the copy (add -q)\n",
                 options.output->c_str());
    return 2;
  }
  // Nothing is served, and no input read, unless the file is valid.
  Protection protection;
  if (options.web_config) {
    std::string error;
    std::optional<Protection> read = read_protection(
        *options.web_config,
        [](const std::string& what) {
          std::fprintf(stderr, "metrics-tee: %s\n", what.c_str());
        },
        error);
    if (!read) {
      std::fprintf(stderr, "metrics-tee: %s\n", error.c_str());
      return 2;
    }
    protection = std::move(*read);
  }
  if (!tls_targets_ready(options)) return 2;
  if (!catch_termination_signals()) {
    report_error("cannot catch signals", errno);
    return 1;
  }

  ShardedFold fold(options.jobs, options.fold);
  SavedState saved;
  if (options.state && !load_saved_state(options, fold, saved)) return 2;
  LiveRun live(fold, options.self_metrics);

  // Before any input is read: a run that cannot serve does not start.
  std::unique_ptr<HttpServer> server;
  if (options.listen) {
    server = start_server(*options.listen, options.max_connections,
                          std::move(protection), live);
    if (!server) return 1;
  }

  std::optional<Publisher::Seconds> interval;
  if (options.interval) interval = Publisher::Seconds(*options.interval);
  Publisher publisher(live, {options.format, options.output, options.push},
                      interval);
  publisher.start();
  // Remote write has an interval of its own: without --interval, snapshots
  // are sent every 15 s but written only at the end.
  std::unique_ptr<RemoteWriters> remote;
  if (!options.remote_write.receivers.empty()) {
    remote = std::make_unique<RemoteWriters>(
        live, options.remote_write,
        RemoteWriters::Seconds(options.interval.value_or(15)),
        std::string("metrics-tee/") + VOREL_METRICS_VERSION);
    remote->start();
  }

  const bool count_lines =
      options.summary || options.listen || options.self_metrics;
  InputLoop loop(fold, live, !options.quiet, count_lines,
                 [&publisher, output_is_copy] {
                   if (!output_is_copy) publisher.write_now();
                 });
  loop.continue_counts(saved.lines_read, saved.counts.lines);
  std::optional<StateSaver> state;
  FollowSource::Resume resume;
  if (options.state) {
    state.emplace(*options.state, fold_options_text(options.fold), fold, loop);
    loop.set_checkpoint([&state] { state->save(); });
    for (const FollowedFile& file : saved.files) resume[file.path] = file;
  }
  const InputEnd end =
      read_inputs(loop, live, options, resume, state ? &*state : nullptr);
  const bool complete = end != InputEnd::out_of_memory;
  live.note_input_ended();
  int status = end == InputEnd::complete && loop.status() == 0 ? 0 : 1;
  const char* const note =
      complete ? nullptr
               : "metrics-tee: the snapshot is incomplete: it holds only "
                 "what was folded before memory ran out\n";
  if (remote) remote->begin_final();
  if (!publisher.finish(note)) status = 1;
  if (remote && !remote->finish()) status = 1;

  if (server && options.linger > 0 && caught_signal() == 0) {
    sleep_unless_terminated(std::chrono::duration<double>(options.linger));
  }
  if (server) server->stop();

  if (options.summary) {
    std::fprintf(stderr,
                 "metrics-tee: %llu lines read, %llu metric lines captured, "
                 "%llu marked but malformed\n",
                 static_cast<unsigned long long>(loop.lines()),
                 static_cast<unsigned long long>(fold.captured()),
                 static_cast<unsigned long long>(fold.malformed()));
    if (options.fold.max_series != 0) {
      std::fprintf(stderr,
                   "metrics-tee: %llu metric lines dropped, of new series "
                   "beyond --max-series %zu\n",
                   static_cast<unsigned long long>(fold.dropped()),
                   options.fold.max_series);
    }
    if (options.fold.expire_seconds) {
      std::fprintf(stderr, "metrics-tee: %llu series expired\n",
                   static_cast<unsigned long long>(fold.expired()));
    }
  }
  if (const int signal_number = caught_signal()) return 128 + signal_number;
  return status;
}

int run_main(int argc, char** argv) {
  if (const int error = reserve_standard_descriptors()) {
    report_error("/dev/null", error);
    return 1;
  }
  std::variant<Options, int> read = read_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&read)) return *status;
  return run(std::get<Options>(read));
}

}  // namespace
}  // namespace metrics_tee

int main(int argc, char** argv) {
  try {
    return metrics_tee::run_main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("metrics-tee: out of memory\n", stderr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "metrics-tee: %s\n", error.what());
  } catch (...) {
    std::fputs("metrics-tee: unexpected error\n", stderr);
  }
  return 1;
}
