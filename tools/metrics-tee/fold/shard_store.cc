// The shard store: making entries and keeping the cap, folding a batch's
// records shard by shard, expiry, export and restore.

#include "fold/shard_store.h"

#include <algorithm>
#include <cmath>

#include "base/hashing.h"

namespace metrics_tee {

namespace {

using vorel::metrics::MetricEvent;

// Ticks of the clock that times writes: tenths of a second.
constexpr double kTicksASecond = 10;

}  // namespace

// An entry a shard made for the fold under way, with a cap to keep.
struct ShardStore::NewEntry {
  std::uint64_t position;
  std::uint64_t hash;
  std::string_view name;  // in the chunk's names
};

struct ShardStore::ShardFailure {
  FoldPosition at{SIZE_MAX, SIZE_MAX};
  std::exception_ptr error;
};

// The entries of every shard in name order, as the last export found them,
// and the shard of each.
struct ShardStore::ExportOrder {
  using Node = MetricTable::Entries::value_type;
  std::vector<const Node*> nodes;
  std::vector<std::uint16_t> shards;
  std::uint64_t entries_made = 0;  // by all shards when it was taken
};

ShardStore::ShardStore(std::size_t shards, const FoldOptions& options)
    : options_(options),
      started_(std::chrono::steady_clock::now()),
      tables_(std::max<std::size_t>(shards, 1)),
      failures_(tables_.size()),
      new_entries_(options_.max_series != 0 ? tables_.size() : 0),
      kept_(new_entries_.size()),
      gate_(std::make_unique<WriterPreferringGate>()),
      export_order_(std::make_unique<ExportOrder>()) {}

ShardStore::~ShardStore() = default;

double ShardStore::seconds() const {
  return options_.clock ? options_.clock()
                        : std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - started_)
                              .count();
}

std::uint32_t ShardStore::tick() const {
  const double ticks = std::floor(seconds() * kTicksASecond) + 1;
  // A clock that starts elsewhere than 0 is taken from where it starts.
  if (!(ticks >= 1)) return 1;
  return ticks >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(ticks);
}

std::size_t ShardStore::series() const {
  std::size_t series = 0;
  for (const MetricTable& table : tables_) series += table.size();
  return series;
}

// Where every entry is made: a histogram if a rule makes the name one.
MetricTable::Entry& ShardStore::make_entry(std::size_t shard,
                                           std::uint64_t hash,
                                           std::string_view name,
                                           std::uint64_t position) {
  return tables_[shard].add(hash, name, position,
                            options_.histograms.empty()
                                ? nullptr
                                : match_histogram(options_.histograms, name));
}

void ShardStore::begin_fold(FoldBatch& batch) {
  batch.prepare_fold();
  std::fill(failures_.begin(), failures_.end(), ShardFailure{});
  gate_->begin_write();
  batch.tick = tick();
  // Expiry waits for no export: should one be reading names, a later fold
  // or finish() looks again.
  if (expiry_due() && export_mutex_.try_lock()) {
    const std::lock_guard<std::mutex> exporting(export_mutex_, std::adopt_lock);
    if (expiry_tick_.exchange(batch.tick, std::memory_order_relaxed) !=
        batch.tick) {
      expired.fetch_add(erase_stale(batch.tick), std::memory_order_relaxed);
    }
  }
  // A cap already reached admits no new series: the shards then make no
  // entries only to drop them.
  batch.cap_reached =
      options_.max_series != 0 && series() >= options_.max_series;
}

void ShardStore::find_entries(FoldBatch& batch, std::size_t shard) {
  MetricTable& table = tables_[shard];
  for (std::size_t c = 0; c < batch.fold_chunks; ++c) {
    FoldChunk& chunk = *batch.chunks[c];
    for (std::size_t k = chunk.shard_begin[shard];
         k < chunk.shard_begin[shard + 1]; ++k) {
      FoldRecord& record = chunk.records[k];
      try {
        record.entry = table.find(record.hash, chunk.name(record));
        if (record.entry != nullptr || batch.cap_reached) continue;
        const std::uint64_t position = batch.position(chunk, record);
        record.entry =
            &make_entry(shard, record.hash, chunk.name(record), position);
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

void ShardStore::end_find(FoldBatch& batch) {
  cap_new_entries(batch);
  for (const ShardFailure& failure : failures_) {
    if (failure.error && failure.at < batch.limit) {
      batch.limit = failure.at;
      batch.error = failure.error;
    }
  }
}

void ShardStore::fold_entries(FoldBatch& batch, std::size_t shard) {
  MetricTable& table = tables_[shard];
  const auto [last, limit] = batch.limit;
  std::uint64_t dropped_events = 0;
  for (std::size_t c = 0; c < std::min(batch.fold_chunks, last + 1); ++c) {
    const FoldChunk& chunk = *batch.chunks[c];
    for (std::size_t k = chunk.shard_begin[shard];
         k < chunk.shard_begin[shard + 1]; ++k) {
      const FoldRecord& record = chunk.records[k];
      if (c == last && record.index >= limit) break;
      if (record.entry == nullptr) {
        ++dropped_events;
        continue;
      }
      table.fold(*record.entry, record.type, record.value, batch.tick);
    }
  }
  if (dropped_events != 0) {
    dropped.fetch_add(dropped_events, std::memory_order_relaxed);
  }
}

void ShardStore::end_fold(FoldBatch& batch) {
  const auto [events, empty_lines] = batch.count_folded();
  captured.fetch_add(events, std::memory_order_relaxed);
  malformed.fetch_add(empty_lines, std::memory_order_relaxed);
  if (events != 0) note_written(batch.tick);
  gate_->end_write();
}

// With a cap: once every shard has made the entries the batch needs, keeps
// the new ones that the input showed first, as many as the cap leaves room
// for, and erases the others, whose events are then dropped. The same
// names are kept for any number of shards. Allocates nothing: it runs
// where a failure could not be reported.
void ShardStore::cap_new_entries(FoldBatch& batch) {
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
      for (FoldRecord& record : batch.chunks[c]->records) {
        if (record.entry != nullptr && record.entry->first_seen >= cut) {
          record.entry = nullptr;
        }
      }
    }
    for (std::size_t s = 0; s < new_entries_.size(); ++s) {
      for (std::size_t j = kept_[s]; j < new_entries_[s].size(); ++j) {
        tables_[s].erase(new_entries_[s][j].hash, new_entries_[s][j].name);
      }
    }
  }
  for (std::vector<NewEntry>& shard : new_entries_) shard.clear();
}

bool ShardStore::restore(const std::vector<MetricEvent>& metrics,
                         const std::vector<std::uint64_t>& first_seen,
                         const SnapshotHistograms& histograms) {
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
      tables_[shard_of(hash, tables_.size())].add_folded(
          hash, metric.name, first_seen[i], metric.type, metric.value, now,
          state ? &*state : nullptr);
    }
  } catch (...) {
    gate_->end_write();
    throw;
  }
  if (!metrics.empty()) note_written(now);
  gate_->end_write();
  return true;
}

// Lowers the tick before which no series expires for series written at
// `tick`.
void ShardStore::note_written(std::uint32_t tick) {
  if (!options_.expire_seconds) return;
  const double age =
      std::max(1.0, std::ceil(*options_.expire_seconds * kTicksASecond));
  const double due = static_cast<double>(tick) + age;
  const std::uint32_t at =
      due >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(due);
  std::uint32_t next = next_expiry_.load(std::memory_order_relaxed);
  while (at < next && !next_expiry_.compare_exchange_weak(
                          next, at, std::memory_order_relaxed)) {
  }
}

bool ShardStore::expiry_due() const {
  if (!options_.expire_seconds) return false;
  const std::uint32_t now = tick();
  return now >= next_expiry_.load(std::memory_order_relaxed) &&
         expiry_tick_.load(std::memory_order_relaxed) != now;
}

long long ShardStore::ms_until_expiry() const {
  if (!options_.expire_seconds) return -1;
  const std::uint32_t due = next_expiry_.load(std::memory_order_relaxed);
  if (due == UINT32_MAX) return -1;
  // Tick `due` begins (due - 1) / kTicksASecond seconds in.
  const double ms =
      (static_cast<double>(due - 1) / kTicksASecond - seconds()) * 1000;
  if (!(ms > 0)) return 0;
  return static_cast<long long>(std::ceil(ms));
}

std::uint64_t ShardStore::expire_stale() {
  if (!options_.expire_seconds) return 0;
  const std::uint32_t now = tick();
  // Ages are told in ticks: one look a tick is enough.
  if (expiry_tick_.exchange(now, std::memory_order_relaxed) == now) return 0;
  // Not while an export reads the names of the entries it copied.
  const std::lock_guard<std::mutex> exporting(export_mutex_);
  gate_->begin_write();
  const std::uint64_t erased = erase_stale(now);
  gate_->end_write();
  expired.fetch_add(erased, std::memory_order_relaxed);
  return erased;
}

// Erases what has expired at `now`, and notes when the next series may;
// inside the gate, with export_mutex_ held.
std::uint64_t ShardStore::erase_stale(std::uint32_t now) {
  const double limit = *options_.expire_seconds * kTicksASecond;
  const bool counters = options_.expire_counters;
  std::uint32_t oldest = UINT32_MAX;  // written, of those kept that may expire
  std::uint64_t erased = 0;
  for (MetricTable& table : tables_) {
    erased += table.erase_if([&](const MetricTable::Entry& entry) {
      if (!entry.folded() ||
          (!counters && entry.type == vorel::metrics::MetricType::counter)) {
        return false;
      }
      if (static_cast<double>(now - std::min(now, entry.written)) >= limit) {
        return true;
      }
      oldest = std::min(oldest, entry.written);
      return false;
    });
  }
  next_expiry_.store(UINT32_MAX, std::memory_order_relaxed);
  if (oldest != UINT32_MAX) note_written(oldest);
  return erased;
}

void ShardStore::export_into(std::vector<MetricEvent>& metrics,
                             std::vector<std::uint64_t>* first_seen,
                             SnapshotHistograms* histograms) const {
  // Folding waits while the gate is held for reading, so the copy made
  // inside it takes no names: an event's name is filled in after the gate is
  // let go, from its entry's node, which no fold changes, and which only
  // expiry removes, under export_mutex_. The order of the nodes by name is
  // kept from one export to the next, so that while the entries stay the
  // same the copy walks an array rather than the shards' trees.
  const std::lock_guard<std::mutex> exporting(export_mutex_);
  std::vector<MetricEvent> out;
  std::vector<std::uint64_t> positions;
  SnapshotHistograms states;
  // Places in the order of the entries no event has reached, which the copy
  // leaves out.
  std::vector<std::size_t> unfolded;
  gate_->begin_read();
  try {
    copy_entries(out, first_seen != nullptr ? &positions : nullptr,
                 histograms != nullptr ? &states : nullptr, unfolded);
  } catch (...) {
    gate_->end_read();
    throw;
  }
  gate_->end_read();
  const ExportOrder& order = *export_order_;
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

// The copy made inside the gate: every value, without names.
void ShardStore::copy_entries(std::vector<MetricEvent>& out,
                              std::vector<std::uint64_t>* first_seen,
                              SnapshotHistograms* histograms,
                              std::vector<std::size_t>& unfolded) const {
  ExportOrder& order = *export_order_;
  std::uint64_t entries_made = 0;
  std::size_t entries = 0;
  for (const MetricTable& table : tables_) {
    entries_made += table.entries_made();
    entries += table.size();
  }
  out.reserve(entries);
  if (first_seen != nullptr) first_seen->reserve(entries);
  // Entries are only ever made or erased: the same count made and the same
  // number left, the same entries.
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
    if (first_seen != nullptr) first_seen->push_back(entry.first_seen);
    if (histograms != nullptr && entry.type == kHistogramType) {
      histograms->push_back(
          {out.size() - 1, *tables_[order.shards[i]].histogram(entry)});
    }
  }
}

// Every entry of every shard, in name order: the shards share no name, so
// merging their trees by name sorts the whole.
void ShardStore::merge_shards(ExportOrder& order) const {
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
  runs.reserve(tables_.size());
  std::size_t entries = 0;
  for (std::size_t s = 0; s < tables_.size(); ++s) {
    const MetricTable& table = tables_[s];
    entries += table.size();
    if (table.size() != 0) {
      runs.push_back({table.entries().begin(), table.entries().end(),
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

}  // namespace metrics_tee
