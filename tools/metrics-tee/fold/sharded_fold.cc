#include "sharded_fold.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "prometheus_labels.h"
#include "threads.h"

namespace metrics_tee {

namespace {

using vorel::metrics::MetricEvent;

// Lines and bytes of a batch: flush_due() when either is reached. The bytes
// bound memory when lines are long.
constexpr std::size_t kBatchLines = 8192;
constexpr std::size_t kBatchBytes = 512 * 1024;

// With one thread, lines are teed as they come and folded in smaller
// batches, whose events are still in the cache when they are folded.
constexpr std::size_t kSerialBatchLines = 1024;

// Batches in all: one collects while the others are teed and folded.
constexpr std::size_t kBatches = 3;

// A chunk: enough lines to make taking it cheap next to teeing them, few
// enough that the threads finish a batch at about the same time.
constexpr std::size_t kChunkLines = 256;
constexpr std::size_t kChunkBytes = 64 * 1024;

// Buffers grown past these by a few long lines are given back afterwards.
constexpr std::size_t kKeptBatchBytes = 2 * kBatchBytes;
constexpr std::size_t kKeptLineBytes = 64 * 1024;

// Folding an event costs a fraction of teeing its line, and the thread that
// folds a shard reads what others teed: one shard, folded by one thread at a
// time, for every few threads.
constexpr unsigned kJobsPerShard = 4;

using Position = std::pair<std::size_t, std::size_t>;  // chunk, event

void release_if_large(std::string& buffer, std::size_t kept) {
  if (buffer.capacity() > kept) std::string().swap(buffer);
}

// memcpy() for the short lines that most metric lines are, without a call.
void copy_bytes(char* to, const char* from, std::size_t size) {
  if (size > 32) {
    std::memcpy(to, from, size);
  } else if (size >= 16) {
    char head[16];
    char tail[16];
    std::memcpy(head, from, 16);
    std::memcpy(tail, from + size - 16, 16);
    std::memcpy(to, head, 16);
    std::memcpy(to + size - 16, tail, 16);
  } else if (size >= 8) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + size - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + size - 8, &tail, 8);
  } else {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  }
}

// Bytes back to back. Appending is most of what the calling thread does
// with a metric line, so it is kept to a few instructions.
class ByteBuffer {
 public:
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

  // Throws std::bad_alloc, changing nothing.
  void append(std::string_view text) {
    if (capacity_ - size_ < text.size()) grow(text.size());
    copy_bytes(data_.get() + size_, text.data(), text.size());
    size_ += text.size();
  }

  // Empties the buffer, and gives its memory back if it holds more than
  // `kept` bytes.
  void clear(std::size_t kept) {
    size_ = 0;
    if (capacity_ > kept) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  void grow(std::size_t more) {
    const std::size_t capacity =
        std::max({size_ + more, 2 * capacity_, std::size_t{4096}});
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Ticks of the clock that times writes: tenths of a second.
constexpr double kTicksASecond = 10;

// The name an event folds under: a labelled name's canonical spelling,
// made in `scratch`; any other name as it is. Plain names, most of them,
// cost a look at their last byte.
struct CanonicalName {
  LabelledName parts;
  std::string text;

  std::string_view of(std::string_view name) {
    if (name.empty() || name.back() != '}') return name;
    if (!canonical_labelled_name(name, parts, text)) return name;
    return text;
  }
};

}  // namespace

std::string fold_options_text(const FoldOptions& options) {
  std::string text;
  for (const HistogramRule& rule : options.histograms) {
    text += "histogram " + histogram_rule_text(rule) + "\n";
  }
  if (options.max_series != 0) {
    text += "max-series " + std::to_string(options.max_series) + "\n";
  }
  if (options.expire_seconds) {
    char seconds[64];
    const std::to_chars_result end = std::to_chars(
        seconds, seconds + sizeof seconds, *options.expire_seconds);
    text += "expire " + std::string(seconds, end.ptr) + "\n";
    if (options.expire_counters) text += "expire-counters\n";
  }
  return text;
}

// An entry a shard made for the fold under way, with a cap to keep.
struct ShardedFold::NewEntry {
  std::uint64_t position;
  std::uint64_t hash;
  std::string_view name;  // in the chunk's names
};

// What a fold needs of one event, in the place of its shard. The events
// themselves stay with the thread that teed them, and their names are
// copied back to back, so that the threads that fold read little.
struct ShardedFold::Record {
  std::uint64_t hash;
  MetricTable::Entry* entry;  // set once found; null when dropped by the cap
  double value;
  std::size_t name_begin;  // in the chunk's names
  std::size_t name_size;
  vorel::metrics::MetricType type;
  std::uint32_t index;  // the event's, in its chunk
};

// Consecutive lines of a batch and what teeing them gave. The vectors are
// sized once, for a full chunk; teeing allocates only for the events and the
// copies of their names. Chunks teed by different threads share no cache
// line.
struct alignas(64) ShardedFold::Chunk {
  explicit Chunk(std::size_t shards) : shard_begin(shards + 1) {
    lines.reserve(kChunkLines);
    records.reserve(kChunkLines);
  }

  std::size_t events() const { return records.size(); }

  std::string_view name(const Record& record) const {
    return std::string_view(names).substr(record.name_begin, record.name_size);
  }

  std::size_t first_line = 0;  // in the batch
  std::size_t end_line = 0;
  std::vector<std::size_t> lines;  // the line of each event
  std::vector<Record> records;     // by shard, in input order within each
  std::string names;               // of the events, back to back
  std::vector<std::uint32_t> shard_begin;  // shard s: [s], [s + 1]
  std::exception_ptr error;  // teeing failed_line failed; later lines untried
  std::size_t failed_line = 0;
};

// Lines back to back in one buffer, so that a batch costs no allocation per
// line. Each batch has cache lines of its own: the one being filled is
// written at every line while others are read.
struct alignas(64) ShardedFold::Batch {
  std::size_t lines() const { return ends.size(); }

  // The input position of the line that gave `record`, an event of `chunk`,
  // once the batch is handed out.
  std::uint64_t position(const Chunk& chunk, const Record& record) const {
    return first_position + chunk.lines[record.index];
  }

  std::uint64_t first_position = 0;  // of its first line, once handed out
  std::uint32_t tick = 1;            // when the fold began
  bool cap_reached = false;          // no new series when the fold began
  ByteBuffer bytes;
  std::vector<std::size_t> ends;  // line i is [ends[i - 1], ends[i])
  std::vector<std::unique_ptr<Chunk>> chunks;  // kept between batches
  std::size_t chunk_count = 0;                 // in use

  // For the fold: the chunks to look at, the first event not to fold, and
  // what stopped the fold there.
  std::size_t fold_chunks = 0;
  Position limit;
  std::exception_ptr error;

  // Once handed out, guarded by mutex_: the chunks taken and teed, and how
  // far the fold is.
  std::size_t parse_next = 0;
  std::size_t parse_done = 0;
  FoldStep fold_step = FoldStep::none;
  std::size_t fold_next = 0;
  std::size_t fold_done = 0;
};

struct ShardedFold::ShardFailure {
  Position at{SIZE_MAX, SIZE_MAX};
  std::exception_ptr error;
};

// A thread's own buffers for teeing a chunk.
struct ShardedFold::Scratch {
  std::string line;
  std::optional<vorel::metrics::Capture> capture;
  std::vector<Record> records;  // in input order
  CanonicalName canonical;
};

// The high bits choose the shard because each shard's MetricTable places a
// name by the low bits: were both taken from the same bits, a shard's names
// would share them and crowd into a fraction of its slots.
std::size_t ShardedFold::shard_of(std::uint64_t hash) const {
  return static_cast<std::size_t>((hash >> 32) % shards_.size());
}

struct ShardedFold::Task {
  // A fold by one thread is whole_fold; by several, begin_fold, then find
  // on each, then fold on each.
  enum class Kind { none, parse, whole_fold, begin_fold, find, fold };
  Kind kind = Kind::none;
  Batch* batch = nullptr;
  std::size_t index = 0;  // of the chunk or the shard
};

ShardedFold::ShardedFold(unsigned jobs, FoldOptions options)
    : jobs_(std::max(jobs, 1u)),
      options_(std::move(options)),
      started_(std::chrono::steady_clock::now()),
      serial_(jobs_ == 1),
      shards_((jobs_ + kJobsPerShard - 1) / kJobsPerShard),
      failures_(shards_.size()),
      new_entries_(options_.max_series != 0 ? shards_.size() : 0),
      kept_(new_entries_.size()),
      gate_(std::make_unique<WriterPreferringGate>()),
      export_order_(std::make_unique<ExportOrder>()),
      scratch_(std::make_unique<Scratch>()) {
  if (serial_) {
    event_lines_.reserve(kSerialBatchLines);
  } else {
    for (std::size_t i = 0; i < kBatches; ++i) {
      batches_.push_back(std::make_unique<Batch>());
      idle_batches_.push_back(batches_.back().get());
    }
    filling_ = take_idle_batch();
  }
}

ShardedFold::~ShardedFold() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void ShardedFold::add(std::string_view line) {
  throw_if_failed();
  try {
    if (serial_) {
      add_serial(line);
      return;
    }
    Batch& batch = *filling_;
    // Enough chunks for cut_chunks(), which is then spared allocating.
    if (batch.chunks.size() <=
        (batch.lines() + 1) / kChunkLines +
            (batch.bytes.size() + line.size()) / kChunkBytes) {
      batch.chunks.push_back(std::make_unique<Chunk>(shards_.size()));
    }
    batch.ends.push_back(batch.bytes.size() + line.size());
    try {
      batch.bytes.append(line);
    } catch (...) {
      batch.ends.pop_back();
      throw;
    }
  } catch (...) {
    // Whatever came before this line is still folded.
    const std::exception_ptr error = std::current_exception();
    try {
      finish();
    } catch (...) {
    }
    fail(error);
    throw;
  }
}

void ShardedFold::add_serial(std::string_view line) {
  if (!capture_) capture_.emplace(/*enabled=*/true);
  std::string& copy = scratch_->line;
  copy.assign(line);
  // The slot first, so that an event never lacks its line.
  event_lines_.push_back(serial_lines_);
  const std::size_t queued = capture_->size();
  try {
    capture_->tee(copy);
  } catch (...) {
    event_lines_.pop_back();
    throw;
  }
  if (capture_->size() == queued) event_lines_.pop_back();
  ++serial_lines_;
  serial_bytes_ += line.size();
}

bool ShardedFold::flush_due() const {
  if (serial_) {
    return serial_lines_ >= kSerialBatchLines || serial_bytes_ >= kBatchBytes;
  }
  return filling_->lines() >= kBatchLines ||
         filling_->bytes.size() >= kBatchBytes;
}

void ShardedFold::flush() {
  throw_if_failed();
  try {
    if (serial_) {
      fold_serial();
      return;
    }
    if (filling_->lines() == 0) return;
    if (!helpers_started_) start_helpers();
    hand_out(*filling_);
    filling_ = take_idle_batch();
  } catch (...) {
    fail(std::current_exception());
    throw;
  }
}

void ShardedFold::finish() {
  throw_if_failed();
  try {
    if (serial_) {
      fold_serial();
      return;
    }
    const bool handed_out = filling_->lines() != 0;
    if (handed_out) hand_out(*filling_);
    // Every batch handed out comes back folded.
    while (take_back_folded() != nullptr) {
    }
    if (handed_out) filling_ = take_idle_batch();
  } catch (...) {
    fail(std::current_exception());
    throw;
  }
}

ShardedFold::Counts ShardedFold::counts() const {
  return {lines_before_ + (serial_ ? serial_lines_ : filling_->lines()),
          captured(), malformed(), dropped(), expired()};
}

bool ShardedFold::restore(const std::vector<MetricEvent>& metrics,
                          const std::vector<std::uint64_t>& first_seen,
                          const SnapshotHistograms& histograms,
                          const Counts& counts) {
  throw_if_failed();
  // The bounds each histogram takes: those of the rule that makes it, which
  // must be the bounds it was folded with.
  std::vector<std::shared_ptr<const HistogramBounds>> bounds(histograms.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    const std::shared_ptr<const HistogramBounds>* rule =
        options_.histograms.empty()
            ? nullptr
            : match_histogram(options_.histograms, metrics[i].name);
    const bool histogram =
        next < histograms.size() && histograms[next].metric == i;
    if (histogram != (metrics[i].type == kHistogramType) ||
        histogram != (rule != nullptr)) {
      return false;
    }
    if (!histogram) continue;
    const HistogramState& state = histograms[next].state;
    if (**rule != *state.bounds ||
        state.buckets.size() != state.bounds->size() + 1) {
      return false;
    }
    bounds[next++] = *rule;
  }
  if (next != histograms.size()) return false;
  const std::uint32_t now = tick();
  gate_->begin_write();
  try {
    next = 0;
    for (std::size_t i = 0; i < metrics.size(); ++i) {
      const MetricEvent& metric = metrics[i];
      std::optional<HistogramState> state;
      if (next < histograms.size() && histograms[next].metric == i) {
        state.emplace(histograms[next].state);
        state->bounds = bounds[next++];
      }
      const std::uint64_t hash = hash_bytes(metric.name);
      shards_[shard_of(hash)].add_folded(hash, metric.name, first_seen[i],
                                         metric.type, metric.value, now,
                                         state ? &*state : nullptr);
    }
  } catch (...) {
    gate_->end_write();
    fail(std::current_exception());
    throw;
  }
  lines_before_ = counts.lines;
  captured_.store(counts.captured, std::memory_order_relaxed);
  malformed_.store(counts.malformed, std::memory_order_relaxed);
  dropped_.store(counts.dropped, std::memory_order_relaxed);
  expired_.store(counts.expired, std::memory_order_relaxed);
  gate_->end_write();
  return true;
}

std::vector<MetricEvent> ShardedFold::export_metrics() const {
  std::vector<MetricEvent> out;
  export_into(out, nullptr, nullptr);
  return out;
}

void ShardedFold::export_metrics(std::vector<MetricEvent>& metrics,
                                 std::vector<std::uint64_t>& first_seen) const {
  export_into(metrics, &first_seen, nullptr);
}

void ShardedFold::export_metrics(std::vector<MetricEvent>& metrics,
                                 std::vector<std::uint64_t>& first_seen,
                                 SnapshotHistograms& histograms) const {
  export_into(metrics, &first_seen, &histograms);
}

void ShardedFold::export_into(std::vector<MetricEvent>& metrics,
                              std::vector<std::uint64_t>* first_seen,
                              SnapshotHistograms* histograms) const {
  // Folding waits while the gate is held for reading, so the copy made
  // inside it takes no names: an event's name is filled in after the gate is
  // let go, from its entry's node, which no fold changes, and which only
  // expire_stale() removes, under export_mutex_. The order of the nodes by
  // name is kept from one export to the next, so that while the entries
  // stay the same the copy walks an array rather than the shards' trees.
  const std::lock_guard<std::mutex> exporting(export_mutex_);
  ExportOrder& order = *export_order_;
  std::vector<MetricEvent> out;
  std::vector<std::uint64_t> positions;
  SnapshotHistograms states;
  // Places in order.nodes of the entries no event has reached, which the
  // copy leaves out.
  std::vector<std::size_t> unfolded;
  gate_->begin_read();
  try {
    std::uint64_t entries_made = 0;
    std::size_t entries = 0;
    for (const MetricTable& shard : shards_) {
      entries_made += shard.entries_made();
      entries += shard.size();
    }
    out.reserve(entries);
    if (first_seen != nullptr) positions.reserve(entries);
    // Entries are only ever made or erased: the same count made and the
    // same number left, the same entries.
    if (order.entries_made != entries_made || order.nodes.size() != entries) {
      order.nodes.clear();
      order.shards.clear();
      order.entries_made = ~std::uint64_t{0};  // until it is whole
      merge_shards(order);
      order.entries_made = entries_made;
    }
    constexpr std::size_t kAhead = 8;  // nodes fetched before they are read
    const std::size_t count = order.nodes.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) {
        __builtin_prefetch(&order.nodes[i + kAhead]->second);
      }
      const MetricTable::Entry& entry = order.nodes[i]->second;
      if (!entry.folded()) {
        unfolded.push_back(i);
        continue;
      }
      out.emplace_back(std::string(), entry.type, entry.value);
      if (first_seen != nullptr) positions.push_back(entry.first_seen);
      if (histograms != nullptr && entry.type == kHistogramType) {
        states.push_back(
            {out.size() - 1, *shards_[order.shards[i]].histogram(entry)});
      }
    }
  } catch (...) {
    gate_->end_read();
    throw;
  }
  gate_->end_read();
  auto skip = unfolded.begin();
  std::size_t i = 0;
  for (MetricEvent& event : out) {
    while (skip != unfolded.end() && *skip == i) {
      ++skip;
      ++i;
    }
    event.name = order.nodes[i++]->first;
  }
  metrics = std::move(out);
  if (first_seen != nullptr) *first_seen = std::move(positions);
  if (histograms != nullptr) *histograms = std::move(states);
}

std::uint32_t ShardedFold::tick() const {
  const double seconds = options_.clock
                             ? options_.clock()
                             : std::chrono::duration<double>(
                                   std::chrono::steady_clock::now() - started_)
                                   .count();
  const double ticks = std::floor(seconds * kTicksASecond) + 1;
  // A clock that starts elsewhere than 0 is taken from where it starts.
  if (!(ticks >= 1)) return 1;
  return ticks >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(ticks);
}

std::size_t ShardedFold::series() const {
  std::size_t series = 0;
  for (const MetricTable& shard : shards_) series += shard.size();
  return series;
}

// The entry of `name` in `table`, the only shard, made if it is new and the
// cap leaves room (made a histogram if a rule says so), or null when the cap
// drops it.
MetricTable::Entry* ShardedFold::entry_for(MetricTable& table,
                                           std::uint64_t hash,
                                           std::string_view name,
                                           std::uint64_t position) {
  if (MetricTable::Entry* entry = table.find(hash, name)) return entry;
  if (options_.max_series != 0 && table.size() >= options_.max_series) {
    return nullptr;
  }
  MetricTable::Entry& made = table.add(
      hash, name, position,
      options_.histograms.empty() ? nullptr
                                  : match_histogram(options_.histograms, name));
  return &made;
}

std::uint64_t ShardedFold::expire_stale() {
  if (!options_.expire_seconds) return 0;
  const std::uint32_t now = tick();
  // Ages are told in ticks: one look a tick is enough.
  if (expiry_tick_.exchange(now, std::memory_order_relaxed) == now) return 0;
  const double limit = *options_.expire_seconds * kTicksASecond;
  const bool counters = options_.expire_counters;
  std::uint64_t expired = 0;
  // Not while an export reads the names of the entries it copied.
  const std::lock_guard<std::mutex> exporting(export_mutex_);
  gate_->begin_write();
  for (MetricTable& shard : shards_) {
    expired += shard.erase_if([&](const MetricTable::Entry& entry) {
      return entry.folded() &&
             (counters || entry.type != vorel::metrics::MetricType::counter) &&
             static_cast<double>(now - std::min(now, entry.written)) >= limit;
    });
  }
  gate_->end_write();
  expired_.fetch_add(expired, std::memory_order_relaxed);
  return expired;
}

// Every entry of every shard, in name order: the shards share no name, so
// merging their trees by name sorts the whole.
void ShardedFold::merge_shards(ExportOrder& order) const {
  using Entries = MetricTable::Entries;
  struct Run {
    Entries::const_iterator next;
    Entries::const_iterator end;
    std::uint16_t shard;
  };
  // A heap of runs whose top holds the least name.
  const auto after = [](const Run& a, const Run& b) {
    return b.next->first < a.next->first;
  };
  std::vector<Run> runs;
  runs.reserve(shards_.size());
  std::size_t entries = 0;
  for (std::size_t s = 0; s < shards_.size(); ++s) {
    const MetricTable& shard = shards_[s];
    entries += shard.size();
    if (shard.size() != 0) {
      runs.push_back({shard.entries().begin(), shard.entries().end(),
                      static_cast<std::uint16_t>(s)});
    }
  }
  order.nodes.reserve(entries);
  order.shards.reserve(entries);
  std::make_heap(runs.begin(), runs.end(), after);
  while (!runs.empty()) {
    std::pop_heap(runs.begin(), runs.end(), after);
    Run& run = runs.back();
    order.nodes.push_back(&*run.next);
    order.shards.push_back(run.shard);
    if (++run.next != run.end) {
      std::push_heap(runs.begin(), runs.end(), after);
    } else {
      runs.pop_back();
    }
  }
}

void ShardedFold::fold_serial() {
  if (serial_lines_ == 0) return;
  std::exception_ptr error;
  std::size_t folded = 0;
  std::size_t dropped = 0;
  const std::uint32_t now = tick();
  gate_->begin_write();
  const std::deque<MetricEvent>& events = capture_->events();
  try {
    MetricTable& shard = shards_[0];
    CanonicalName& canonical = scratch_->canonical;
    for (; folded < events.size(); ++folded) {
      const MetricEvent& event = events[folded];
      const std::string_view name = canonical.of(event.name);
      MetricTable::Entry* const entry = entry_for(
          shard, hash_bytes(name), name, lines_before_ + event_lines_[folded]);
      if (entry == nullptr) {
        ++dropped;
        continue;
      }
      shard.fold(*entry, event.type, event.value, now);
    }
  } catch (...) {
    error = std::current_exception();
  }
  const std::size_t lines = error ? event_lines_[folded] : serial_lines_;
  captured_.fetch_add(folded, std::memory_order_relaxed);
  dropped_.fetch_add(dropped, std::memory_order_relaxed);
  malformed_.fetch_add(lines - folded, std::memory_order_relaxed);
  gate_->end_write();
  capture_.reset();
  event_lines_.clear();
  lines_before_ += serial_lines_;
  serial_lines_ = 0;
  serial_bytes_ = 0;
  if (error) std::rethrow_exception(error);
}

// Cuts `batch` into chunks of at most kChunkLines lines, each ending with
// the line that brings it to kChunkBytes bytes or more.
void ShardedFold::cut_chunks(Batch& batch) {
  batch.chunk_count = 0;
  for (std::size_t line = 0; line < batch.lines();) {
    Chunk& chunk = *batch.chunks[batch.chunk_count++];
    chunk.first_line = line;
    const std::size_t start = line == 0 ? 0 : batch.ends[line - 1];
    const std::size_t last = std::min(batch.lines(), line + kChunkLines);
    do {
      ++line;
    } while (line < last && batch.ends[line - 1] - start < kChunkBytes);
    chunk.end_line = line;
  }
}

// Queues `batch`, which has lines, to be teed and then folded.
void ShardedFold::hand_out(Batch& batch) {
  cut_chunks(batch);
  batch.first_position = lines_before_;
  lines_before_ += batch.lines();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.parse_next = batch.parse_done = 0;
    batch.fold_step = FoldStep::none;
    batch.fold_next = batch.fold_done = 0;
    queue_.push_back(&batch);
  }
  changed_.notify_all();
}

// A batch for filling: one never handed out, or else the oldest handed out,
// once folded.
ShardedFold::Batch* ShardedFold::take_idle_batch() {
  if (idle_batches_.empty()) take_back_folded();
  Batch* const batch = idle_batches_.back();
  idle_batches_.pop_back();
  return batch;
}

// Waits, taking tasks meanwhile, until the oldest batch handed out is
// folded, and makes it idle; throws what stopped its fold. Returns it, or
// nullptr when none was handed out.
ShardedFold::Batch* ShardedFold::take_back_folded() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (queue_.empty()) return nullptr;
  while (!folded(*queue_.front())) {
    const Task task = take_task();
    if (task.kind == Task::Kind::none) {
      changed_.wait(lock);
      continue;
    }
    lock.unlock();
    run_task(task, *scratch_);
    lock.lock();
    end_task(task);
  }
  Batch* const batch = queue_.front();
  queue_.pop_front();
  lock.unlock();
  idle_batches_.push_back(batch);
  complete_fold(*batch);
  return batch;
}

// Whether `batch`, handed out, is done with: folded, or teed when no fold
// may come any more; mutex_ is held.
bool ShardedFold::folded(const Batch& batch) const {
  return batch.fold_step == FoldStep::done ||
         (folds_stopped_ && batch.fold_step == FoldStep::none &&
          batch.parse_done == batch.chunk_count);
}

// The fold of the oldest batch not yet folded, as soon as it is teed, so
// that the gate is held briefly; otherwise the tee of the oldest batch with
// chunks left. mutex_ is held.
ShardedFold::Task ShardedFold::take_task() {
  const auto unfolded = std::find_if(
      queue_.begin(), queue_.end(),
      [](const Batch* batch) { return batch->fold_step != FoldStep::done; });
  if (unfolded != queue_.end() && !folds_stopped_) {
    Batch& batch = **unfolded;
    if (batch.fold_step == FoldStep::none &&
        batch.parse_done == batch.chunk_count) {
      batch.fold_step = FoldStep::beginning;
      return {
          shards_.size() == 1 ? Task::Kind::whole_fold : Task::Kind::begin_fold,
          &batch, 0};
    }
    if ((batch.fold_step == FoldStep::find ||
         batch.fold_step == FoldStep::fold) &&
        batch.fold_next < shards_.size()) {
      return {batch.fold_step == FoldStep::find ? Task::Kind::find
                                                : Task::Kind::fold,
              &batch, batch.fold_next++};
    }
  }
  for (Batch* batch : queue_) {
    if (batch->parse_next < batch->chunk_count) {
      return {Task::Kind::parse, batch, batch->parse_next++};
    }
  }
  return {};
}

void ShardedFold::run_task(const Task& task, Scratch& scratch) {
  Batch& batch = *task.batch;
  switch (task.kind) {
    case Task::Kind::parse:
      parse_chunk(batch, task.index, scratch);
      break;
    case Task::Kind::whole_fold:
      prepare_fold(batch);
      gate_->begin_write();
      fold_in_order(batch);
      count_folded(batch);
      gate_->end_write();
      break;
    case Task::Kind::begin_fold:
      prepare_fold(batch);
      gate_->begin_write();
      // A cap already reached admits no new series: the shards then make
      // no entries only to drop them.
      batch.cap_reached =
          options_.max_series != 0 && series() >= options_.max_series;
      break;
    case Task::Kind::find:
      find_entries(batch, task.index);
      break;
    case Task::Kind::fold:
      fold_entries(batch, task.index);
      break;
    case Task::Kind::none:
      break;
  }
}

// Records a task as done; mutex_ is held.
void ShardedFold::end_task(const Task& task) {
  Batch& batch = *task.batch;
  bool changed = false;
  switch (task.kind) {
    case Task::Kind::parse:
      changed = ++batch.parse_done == batch.chunk_count;
      break;
    case Task::Kind::whole_fold:
      batch.fold_step = FoldStep::done;
      changed = true;
      break;
    case Task::Kind::begin_fold:
      batch.fold_step = FoldStep::find;
      changed = true;
      break;
    case Task::Kind::find:
      if (++batch.fold_done == shards_.size()) {
        // Every entry the batch needs was made before any event is folded,
        // so that a name that could not be added stops all shards at the
        // same line.
        cap_new_entries(batch);
        limit_fold(batch);
        batch.fold_step = FoldStep::fold;
        batch.fold_next = batch.fold_done = 0;
        changed = true;
      }
      break;
    case Task::Kind::fold:
      if (++batch.fold_done == shards_.size()) {
        count_folded(batch);
        gate_->end_write();
        batch.fold_step = FoldStep::done;
        changed = true;
      }
      break;
    case Task::Kind::none:
      break;
  }
  // Lines after the first that could not be folded never are.
  if (batch.fold_step == FoldStep::done && batch.error) folds_stopped_ = true;
  if (changed) changed_.notify_all();
}

// Where the fold of `batch`, just teed, stops: a chunk whose tee failed
// holds the events of the lines before the one that failed, and nothing
// after them is folded.
void ShardedFold::prepare_fold(Batch& batch) {
  batch.tick = tick();
  batch.fold_chunks = batch.chunk_count;
  batch.limit = {batch.chunk_count, 0};
  batch.error = nullptr;
  for (std::size_t i = 0; i < batch.chunk_count; ++i) {
    const Chunk& chunk = *batch.chunks[i];
    if (chunk.error) {
      batch.fold_chunks = i + 1;
      batch.limit = {i, chunk.events()};
      batch.error = chunk.error;
      break;
    }
  }
  std::fill(failures_.begin(), failures_.end(), ShardFailure{});
}

void ShardedFold::parse_chunk(Batch& batch, std::size_t index,
                              Scratch& scratch) {
  Chunk& chunk = *batch.chunks[index];
  // With one shard the records are in their place as they come.
  const std::size_t shards = shards_.size();
  std::vector<Record>& found = shards == 1 ? chunk.records : scratch.records;
  found.clear();
  chunk.lines.clear();
  chunk.names.clear();
  release_if_large(chunk.names, kKeptLineBytes);
  chunk.error = nullptr;
  std::size_t line = chunk.first_line;
  try {
    found.reserve(kChunkLines);
    if (!scratch.capture) scratch.capture.emplace(/*enabled=*/true);
    vorel::metrics::Capture& capture = *scratch.capture;
    for (; line < chunk.end_line; ++line) {
      const std::size_t begin = line == 0 ? 0 : batch.ends[line - 1];
      scratch.line.clear();
      scratch.line.append(batch.bytes.data() + begin, batch.ends[line] - begin);
      const std::size_t queued = capture.size();
      capture.tee(scratch.line);
      if (capture.size() == queued) continue;
      const MetricEvent& event = capture.events().back();
      const std::string_view name = scratch.canonical.of(event.name);
      Record& record = found.emplace_back();
      record.hash = hash_bytes(name);
      record.entry = nullptr;
      record.value = event.value;
      record.name_begin = chunk.names.size();
      record.name_size = name.size();
      record.type = event.type;
      record.index = static_cast<std::uint32_t>(found.size() - 1);
      try {
        chunk.names.append(name);
      } catch (...) {
        found.pop_back();
        throw;
      }
      chunk.lines.push_back(line);
    }
  } catch (...) {
    chunk.error = std::current_exception();
    chunk.failed_line = line;
  }
  // The events go back to this thread's allocator while still in its cache.
  scratch.capture.reset();
  release_if_large(scratch.line, kKeptLineBytes);

  std::vector<std::uint32_t>& begin = chunk.shard_begin;
  if (shards == 1) {
    begin[0] = 0;
    begin[1] = static_cast<std::uint32_t>(found.size());
    return;
  }
  // A counting sort by shard, which keeps input order within each shard.
  std::fill(begin.begin(), begin.end(), 0);
  for (const Record& record : found) ++begin[shard_of(record.hash) + 1];
  for (std::size_t s = 1; s <= shards; ++s) begin[s] += begin[s - 1];
  chunk.records.resize(found.size());
  for (const Record& record : found) {
    chunk.records[begin[shard_of(record.hash)]++] = record;
  }
  // Each start has moved on to the next shard's start.
  for (std::size_t s = shards; s > 0; --s) begin[s] = begin[s - 1];
  begin[0] = 0;
}

void ShardedFold::find_entries(Batch& batch, std::size_t shard) {
  MetricTable& table = shards_[shard];
  for (std::size_t c = 0; c < batch.fold_chunks; ++c) {
    Chunk& chunk = *batch.chunks[c];
    for (std::size_t k = chunk.shard_begin[shard];
         k < chunk.shard_begin[shard + 1]; ++k) {
      Record& record = chunk.records[k];
      try {
        record.entry = table.find(record.hash, chunk.name(record));
        if (record.entry != nullptr || batch.cap_reached) continue;
        const std::uint64_t position = batch.position(chunk, record);
        record.entry = &table.add(
            record.hash, chunk.name(record), position,
            options_.histograms.empty()
                ? nullptr
                : match_histogram(options_.histograms, chunk.name(record)));
        if (!new_entries_.empty()) {
          new_entries_[shard].push_back(
              {position, record.hash, chunk.name(record)});
        }
      } catch (...) {
        failures_[shard] = {{c, record.index}, std::current_exception()};
        return;
      }
    }
  }
}

void ShardedFold::fold_entries(Batch& batch, std::size_t shard) {
  MetricTable& table = shards_[shard];
  const auto [last, limit] = batch.limit;
  std::uint64_t dropped = 0;
  for (std::size_t c = 0; c < std::min(batch.fold_chunks, last + 1); ++c) {
    const Chunk& chunk = *batch.chunks[c];
    for (std::size_t k = chunk.shard_begin[shard];
         k < chunk.shard_begin[shard + 1]; ++k) {
      const Record& record = chunk.records[k];
      if (c == last && record.index >= limit) break;
      if (record.entry == nullptr) {
        ++dropped;
        continue;
      }
      table.fold(*record.entry, record.type, record.value, batch.tick);
    }
  }
  if (dropped != 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
}

// With a cap: once every shard has made the entries the batch needs, keeps
// the new ones that the input showed first, as many as the cap leaves room
// for, and erases the others, whose events are then dropped. The same
// names are kept for any number of shards. Allocates nothing: it runs
// where a failure could not be reported.
void ShardedFold::cap_new_entries(Batch& batch) {
  if (new_entries_.empty()) return;
  std::size_t made = 0;
  for (const std::vector<NewEntry>& shard : new_entries_) made += shard.size();
  const std::size_t total = series();
  if (total > options_.max_series) {
    const std::size_t room = options_.max_series > total - made
                                 ? options_.max_series - (total - made)
                                 : 0;
    // Each shard made its entries in input order: merging the lists finds
    // the first new entry beyond the room, and every later one.
    std::fill(kept_.begin(), kept_.end(), 0);
    std::uint64_t cut = UINT64_MAX;
    for (std::size_t k = 0; k <= room; ++k) {
      std::size_t next = new_entries_.size();
      for (std::size_t s = 0; s < new_entries_.size(); ++s) {
        if (kept_[s] < new_entries_[s].size() &&
            (next == new_entries_.size() ||
             new_entries_[s][kept_[s]].position <
                 new_entries_[next][kept_[next]].position)) {
          next = s;
        }
      }
      if (next == new_entries_.size()) break;  // none beyond the room
      if (k == room) {
        cut = new_entries_[next][kept_[next]].position;
        break;
      }
      ++kept_[next];
    }
    // Entries first seen from the cut on are new in this batch, as every
    // older one was first seen before it.
    for (std::size_t c = 0; c < batch.fold_chunks; ++c) {
      for (Record& record : batch.chunks[c]->records) {
        if (record.entry != nullptr && record.entry->first_seen >= cut) {
          record.entry = nullptr;
        }
      }
    }
    for (std::size_t s = 0; s < new_entries_.size(); ++s) {
      for (std::size_t j = kept_[s]; j < new_entries_[s].size(); ++j) {
        shards_[s].erase(new_entries_[s][j].hash, new_entries_[s][j].name);
      }
    }
  }
  for (std::vector<NewEntry>& shard : new_entries_) shard.clear();
}

// The fold of the only shard, whose records are in input order: each is
// folded as soon as its entry is found, and a name that cannot be added stops
// the fold right there, with every line before it folded. (A chunk whose tee
// failed is the last one looked at, and holds only lines before that.)
void ShardedFold::fold_in_order(Batch& batch) {
  MetricTable& table = shards_[0];
  std::uint64_t dropped = 0;
  for (std::size_t c = 0; c < batch.fold_chunks; ++c) {
    const Chunk& chunk = *batch.chunks[c];
    for (const Record& record : chunk.records) {
      MetricTable::Entry* entry;
      try {
        entry = entry_for(table, record.hash, chunk.name(record),
                          batch.position(chunk, record));
      } catch (...) {
        batch.limit = {c, record.index};
        batch.error = std::current_exception();
        dropped_.fetch_add(dropped, std::memory_order_relaxed);
        return;
      }
      if (entry == nullptr) {
        ++dropped;
        continue;
      }
      table.fold(*entry, record.type, record.value, batch.tick);
    }
  }
  dropped_.fetch_add(dropped, std::memory_order_relaxed);
}

// Moves the limit of `batch` back to the first entry that could not be made.
void ShardedFold::limit_fold(Batch& batch) {
  for (const ShardFailure& failure : failures_) {
    if (failure.error && failure.at < batch.limit) {
      batch.limit = failure.at;
      batch.error = failure.error;
    }
  }
}

// Counts the lines folded: those before the limit.
void ShardedFold::count_folded(Batch& batch) {
  const auto [last, event] = batch.limit;
  std::size_t events = 0;
  for (std::size_t c = 0; c < std::min(last, batch.chunk_count); ++c) {
    events += batch.chunks[c]->events();
  }
  std::size_t lines = batch.lines();
  if (last < batch.chunk_count) {
    const Chunk& chunk = *batch.chunks[last];
    events += event;
    lines = event < chunk.events() ? chunk.lines[event] : chunk.failed_line;
  }
  captured_.fetch_add(events, std::memory_order_relaxed);
  malformed_.fetch_add(lines - events, std::memory_order_relaxed);
}

// Empties a batch whose fold is over, and throws what stopped the fold.
void ShardedFold::complete_fold(Batch& batch) {
  if (batch.lines() == 0) return;
  const std::exception_ptr error = std::exchange(batch.error, nullptr);
  batch.bytes.clear(kKeptBatchBytes);
  batch.ends.clear();
  batch.chunk_count = 0;
  if (error) std::rethrow_exception(error);
}

void ShardedFold::start_helpers() {
  helpers_started_ = true;
  try {
    helpers_.reserve(jobs_ - 1);
    for (unsigned i = 1; i < jobs_; ++i) {
      helpers_.push_back(start_thread(&ShardedFold::helper_loop, this));
    }
  } catch (...) {
    // Fewer threads than asked for: the work is shared among those there
    // are, and with none the calling thread does it all.
  }
}

void ShardedFold::helper_loop() {
  Scratch scratch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Task task;
    while (!stopping_ && (task = take_task()).kind == Task::Kind::none) {
      changed_.wait(lock);
    }
    if (stopping_) return;
    lock.unlock();
    run_task(task, scratch);
    lock.lock();
    end_task(task);
  }
}

void ShardedFold::fail(std::exception_ptr error) {
  if (!error_) error_ = std::move(error);
}

void ShardedFold::throw_if_failed() const {
  if (error_) std::rethrow_exception(error_);
}

unsigned default_jobs() {
  // On input made only of metric lines the calling thread's share, finding
  // and copying each line, is what limits a run at about 8 threads; past
  // that the helpers mostly wait for it and for each other, and runs get
  // slower (on 15 CPUs -j 12 took 1.8 times as long as -j 8). See
  // bench/jobs_scaling.py and docs/performance.md.
  constexpr int kMostUseful = 8;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 1;
  return static_cast<unsigned>(std::clamp(CPU_COUNT(&cpus), 1, kMostUseful));
}

}  // namespace metrics_tee
