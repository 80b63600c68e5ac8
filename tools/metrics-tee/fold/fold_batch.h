// Batches of the fold: the marked lines collected back to back, cut into
// chunks of consecutive lines, and each chunk teed into records, the few
// facts of each event that folding it needs, sorted by shard. Owns the
// parse of a line and the canonical spelling of the name an event folds
// under; knows nothing of threads or of the shards' tables.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_FOLD_BATCH_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_FOLD_BATCH_H_

#include <metrics/capture.h>
#include <metrics/metric.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fold/metric_table.h"
#include "model/prometheus_labels.h"

namespace metrics_tee {

// A place among a batch's events: a chunk, and an event of it.
using FoldPosition = std::pair<std::size_t, std::size_t>;

// Bytes back to back. Appending is most of what the calling thread does
// with a metric line, so it is kept to a few instructions.
class ByteBuffer {
 public:
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

  // Throws std::bad_alloc, changing nothing.
  void append(std::string_view text);

  // Empties the buffer, and gives its memory back if it holds more than
  // `kept` bytes.
  void clear(std::size_t kept);

 private:
  void grow(std::size_t more);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// What a fold needs of one event, in the place of its shard. The events
// themselves stay with the thread that teed them, and their names are
// copied back to back, so that the threads that fold read little.
struct FoldRecord {
  std::uint64_t hash;         // hash_bytes() of the name
  MetricTable::Entry* entry;  // set once found; null when dropped by the cap
  double value;
  // In the chunk's names, or the event's own name while it is kept.
  const char* name_data;
  std::size_t name_size;
  vorel::metrics::MetricType type;
  std::uint32_t index;  // the event's, in its chunk
};

// Consecutive lines of a batch and what teeing them gave. The vectors are
// sized once, for a full chunk; teeing allocates only for the events and the
// copies of their names. Chunks teed by different threads share no cache
// line.
struct alignas(64) FoldChunk {
  explicit FoldChunk(std::size_t shards);

  std::size_t events() const { return records.size(); }

  static std::string_view name(const FoldRecord& record) {
    return {record.name_data, record.name_size};
  }

  std::size_t first_line = 0;  // in the batch
  std::size_t end_line = 0;
  std::vector<std::size_t> lines;   // the line of each event
  std::vector<FoldRecord> records;  // by shard, in input order within each
  std::string names;                // of the events, back to back
  std::vector<std::uint32_t> shard_begin;  // shard s: [s], [s + 1]
  std::exception_ptr error;  // teeing failed_line failed; later lines untried
  std::size_t failed_line = 0;
};

// The name an event folds under: a labelled name's canonical spelling,
// made in `text`; any other name as it is. Plain names, most of them, cost
// a look at their last byte.
struct CanonicalName {
  LabelledName parts;
  std::string text;

  std::string_view of(std::string_view name) {
    if (name.empty() || name.back() != '}') return name;
    if (!canonical_labelled_name(name, parts, text)) return name;
    return text;
  }
};

// A thread's own buffers for teeing a chunk.
struct TeeScratch {
  std::string line;
  std::optional<vorel::metrics::Capture> capture;
  std::vector<FoldRecord> records;  // in input order
  CanonicalName canonical;
};

// How far the fold of a batch handed out is.
enum class FoldStep { none, beginning, find, fold, done };

// Lines back to back in one buffer, so that a batch costs no allocation per
// line. Each batch has cache lines of its own: the one being filled is
// written at every line while others are read.
struct alignas(64) FoldBatch {
  std::size_t lines() const { return ends.size(); }

  // The bytes of the lines collected, kept or teed.
  std::size_t line_bytes() const { return teed_ ? teed_bytes_ : bytes.size(); }

  // The input position of the line that gave `record`, an event of `chunk`,
  // once the batch is handed out.
  std::uint64_t position(const FoldChunk& chunk,
                         const FoldRecord& record) const {
    return first_position + chunk.lines[record.index];
  }

  // Appends `line`, with a chunk ready for it should cut_chunks() need one.
  // Throws std::bad_alloc, leaving the lines as they were.
  void add(std::string_view line, std::size_t shards);

  // Tees `line` at once into the batch's one chunk, for a fold of one shard
  // without helpers, whose lines are then still in the cache, and are not
  // kept. A batch is collected either way, never both. The events stay in
  // scratch.capture, which must be kept until the fold is over. Throws
  // std::bad_alloc, leaving the batch as it was.
  void add_teed(std::string_view line, TeeScratch& scratch);

  // Cuts the lines into chunks of at most kChunkLines lines, each ending
  // with the line that brings it to kChunkBytes bytes or more; for lines
  // teed as they came, closes their one chunk.
  void cut_chunks();

  // Whether the chunks are teed already: lines came through add_teed().
  bool teed() const { return teed_; }

  // Where the fold stops: a chunk whose tee failed holds the events of the
  // lines before the one that failed, and nothing after them is folded.
  void prepare_fold();

  // Counts the lines before the limit: those whose events were folded, and
  // those that gave none.
  std::pair<std::size_t, std::size_t> count_folded() const;

  // Empties a batch whose fold is over; returns what stopped the fold.
  std::exception_ptr clear();

  std::uint64_t first_position = 0;  // of its first line, once handed out
  std::uint32_t tick = 1;            // when the fold began
  bool cap_reached = false;          // no new series when the fold began
  ByteBuffer bytes;
  std::vector<std::size_t> ends;  // line i is [ends[i - 1], ends[i])
  std::vector<std::unique_ptr<FoldChunk>> chunks;  // kept between batches
  std::size_t chunk_count = 0;                     // in use

  // For the fold: the chunks to look at, the first event not to fold, and
  // what stopped the fold there.
  std::size_t fold_chunks = 0;
  FoldPosition limit;
  std::exception_ptr error;

  // Once handed out, guarded by the pool's mutex: the chunks taken and
  // teed, and how far the fold is.
  std::size_t parse_next = 0;
  std::size_t parse_done = 0;
  FoldStep fold_step = FoldStep::none;
  std::size_t fold_next = 0;
  std::size_t fold_done = 0;

 private:
  bool teed_ = false;
  std::size_t teed_bytes_ = 0;
};

// The shard of a name whose hash_bytes() is `hash`, of `shards`. The high
// bits choose it because each shard's MetricTable places a name by the low
// bits: were both taken from the same bits, a shard's names would share
// them and crowd into a fraction of its slots.
inline std::size_t shard_of(std::uint64_t hash, std::size_t shards) {
  return static_cast<std::size_t>((hash >> 32) % shards);
}

// Tees chunk `index` of `batch` into its records, by shard of `shards`
// and in input order within each. A failure to allocate is kept in the
// chunk, with the line it stopped at.
void tee_chunk(FoldBatch& batch, std::size_t index, std::size_t shards,
               TeeScratch& scratch);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_FOLD_FOLD_BATCH_H_
