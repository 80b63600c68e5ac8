// Batches of the fold: collecting lines, cutting chunks, teeing a chunk
// into records sorted by shard, and counting what a fold took.

#include "fold/fold_batch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/hashing.h"

namespace metrics_tee {

namespace {

using vorel::metrics::MetricEvent;

// A chunk: enough lines to make taking it cheap next to teeing them, few
// enough that the threads finish a batch at about the same time.
constexpr std::size_t kChunkLines = 256;
constexpr std::size_t kChunkBytes = 64 * 1024;

// Buffers grown past these by a few long lines are given back afterwards.
constexpr std::size_t kKeptBatchBytes = 1024 * 1024;
constexpr std::size_t kKeptLineBytes = 64 * 1024;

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

// Appends `name` to `names` and returns where it went there; should that
// move the buffer, the records in `found` that point into it follow.
// Throws std::bad_alloc, changing nothing.
const char* append_name(std::string& names, std::vector<FoldRecord>& found,
                        std::string_view name) {
  const auto old_begin = reinterpret_cast<std::uintptr_t>(names.data());
  const std::size_t old_size = names.size();
  names.append(name);
  const auto begin = reinterpret_cast<std::uintptr_t>(names.data());
  if (begin != old_begin) {
    for (FoldRecord& record : found) {
      const auto at = reinterpret_cast<std::uintptr_t>(record.name_data);
      if (at >= old_begin && at < old_begin + old_size) {
        record.name_data = names.data() + (at - old_begin);
      }
    }
  }
  return names.data() + old_size;
}

// Tees `line`, line `index` of the batch, copied into scratch.line: an
// event gives a record in `found`, its name copied into the chunk. Throws
// std::bad_alloc, leaving the chunk and `found` as they were.
void tee_line(FoldChunk& chunk, std::size_t index,
              std::vector<FoldRecord>& found, TeeScratch& scratch,
              bool keep_events) {
  if (!scratch.capture) scratch.capture.emplace(/*enabled=*/true);
  vorel::metrics::Capture& capture = *scratch.capture;
  const std::size_t queued = capture.size();
  capture.tee(scratch.line);
  if (capture.size() == queued) return;
  const MetricEvent& event = capture.events().back();
  const std::string_view name = scratch.canonical.of(event.name);
  chunk.lines.push_back(index);
  const std::size_t names_size = chunk.names.size();
  try {
    // Kept events keep their names: only a canonical spelling is copied.
    const char* data = name.data();
    if (!keep_events || data != event.name.data()) {
      data = append_name(chunk.names, found, name);
    }
    FoldRecord& record = found.emplace_back();
    record.hash = hash_bytes(name);
    record.entry = nullptr;
    record.value = event.value;
    record.name_data = data;
    record.name_size = name.size();
    record.type = event.type;
    record.index = static_cast<std::uint32_t>(found.size() - 1);
  } catch (...) {
    chunk.lines.pop_back();
    chunk.names.resize(names_size);
    throw;
  }
}

// Tees the lines of `chunk` into `found`, in input order; a failure is kept
// in the chunk.
void tee_lines(const FoldBatch& batch, FoldChunk& chunk,
               std::vector<FoldRecord>& found, TeeScratch& scratch) {
  std::size_t line = chunk.first_line;
  try {
    found.reserve(kChunkLines);
    for (; line < chunk.end_line; ++line) {
      const std::size_t begin = line == 0 ? 0 : batch.ends[line - 1];
      scratch.line.clear();
      scratch.line.append(batch.bytes.data() + begin, batch.ends[line] - begin);
      tee_line(chunk, line, found, scratch, /*keep_events=*/false);
    }
  } catch (...) {
    chunk.error = std::current_exception();
    chunk.failed_line = line;
  }
  // The events go back to this thread's allocator while still in its cache.
  scratch.capture.reset();
  release_if_large(scratch.line, kKeptLineBytes);
}

}  // namespace

void ByteBuffer::append(std::string_view text) {
  if (capacity_ - size_ < text.size()) grow(text.size());
  copy_bytes(data_.get() + size_, text.data(), text.size());
  size_ += text.size();
}

void ByteBuffer::clear(std::size_t kept) {
  size_ = 0;
  if (capacity_ > kept) {
    data_.reset();
    capacity_ = 0;
  }
}

void ByteBuffer::grow(std::size_t more) {
  const std::size_t capacity =
      std::max({size_ + more, 2 * capacity_, std::size_t{4096}});
  std::unique_ptr<char[]> grown(new char[capacity]);
  if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = capacity;
}

FoldChunk::FoldChunk(std::size_t shards) : shard_begin(shards + 1) {
  lines.reserve(kChunkLines);
  records.reserve(kChunkLines);
}

void FoldBatch::add(std::string_view line, std::size_t shards) {
  // Enough chunks for cut_chunks(), which is then spared allocating.
  if (chunks.size() <= (lines() + 1) / kChunkLines +
                           (bytes.size() + line.size()) / kChunkBytes) {
    chunks.push_back(std::make_unique<FoldChunk>(shards));
  }
  ends.push_back(bytes.size() + line.size());
  try {
    bytes.append(line);
  } catch (...) {
    ends.pop_back();
    throw;
  }
}

void FoldBatch::add_teed(std::string_view line, TeeScratch& scratch) {
  if (chunks.empty()) chunks.push_back(std::make_unique<FoldChunk>(1));
  FoldChunk& chunk = *chunks[0];
  if (lines() == 0) {
    chunk.records.clear();
    chunk.lines.clear();
    chunk.names.clear();
    release_if_large(chunk.names, kKeptLineBytes);
    chunk.error = nullptr;
    teed_ = true;
    teed_bytes_ = 0;
  }
  ends.push_back(0);  // only counted: the line is not kept
  try {
    scratch.line.assign(line);
    tee_line(chunk, lines() - 1, chunk.records, scratch, /*keep_events=*/true);
  } catch (...) {
    ends.pop_back();
    throw;
  }
  teed_bytes_ += line.size();
}

void FoldBatch::cut_chunks() {
  if (teed_) {
    FoldChunk& chunk = *chunks[0];
    chunk.first_line = 0;
    chunk.end_line = lines();
    chunk.shard_begin[0] = 0;
    chunk.shard_begin[1] = static_cast<std::uint32_t>(chunk.records.size());
    chunk_count = 1;
    return;
  }
  chunk_count = 0;
  for (std::size_t line = 0; line < lines();) {
    FoldChunk& chunk = *chunks[chunk_count++];
    chunk.first_line = line;
    const std::size_t start = line == 0 ? 0 : ends[line - 1];
    const std::size_t last = std::min(lines(), line + kChunkLines);
    do {
      ++line;
    } while (line < last && ends[line - 1] - start < kChunkBytes);
    chunk.end_line = line;
  }
}

void FoldBatch::prepare_fold() {
  fold_chunks = chunk_count;
  limit = {chunk_count, 0};
  error = nullptr;
  for (std::size_t i = 0; i < chunk_count; ++i) {
    const FoldChunk& chunk = *chunks[i];
    if (chunk.error) {
      fold_chunks = i + 1;
      limit = {i, chunk.events()};
      error = chunk.error;
      break;
    }
  }
}

std::pair<std::size_t, std::size_t> FoldBatch::count_folded() const {
  const auto [last, event] = limit;
  std::size_t events = 0;
  for (std::size_t c = 0; c < std::min(last, chunk_count); ++c) {
    events += chunks[c]->events();
  }
  std::size_t folded_lines = lines();
  if (last < chunk_count) {
    const FoldChunk& chunk = *chunks[last];
    events += event;
    folded_lines =
        event < chunk.events() ? chunk.lines[event] : chunk.failed_line;
  }
  return {events, folded_lines - events};
}

std::exception_ptr FoldBatch::clear() {
  if (lines() == 0) return nullptr;
  bytes.clear(kKeptBatchBytes);
  ends.clear();
  chunk_count = 0;
  teed_ = false;
  return std::exchange(error, nullptr);
}

void tee_chunk(FoldBatch& batch, std::size_t index, std::size_t shards,
               TeeScratch& scratch) {
  FoldChunk& chunk = *batch.chunks[index];
  // With one shard the records are in their place as they come.
  std::vector<FoldRecord>& found =
      shards == 1 ? chunk.records : scratch.records;
  found.clear();
  chunk.lines.clear();
  chunk.names.clear();
  release_if_large(chunk.names, kKeptLineBytes);
  chunk.error = nullptr;
  tee_lines(batch, chunk, found, scratch);

  std::vector<std::uint32_t>& begin = chunk.shard_begin;
  if (shards == 1) {
    begin[0] = 0;
    begin[1] = static_cast<std::uint32_t>(found.size());
    return;
  }
  // A counting sort by shard, which keeps input order within each shard.
  std::fill(begin.begin(), begin.end(), 0);
  for (const FoldRecord& record : found) {
    ++begin[shard_of(record.hash, shards) + 1];
  }
  for (std::size_t s = 1; s <= shards; ++s) begin[s] += begin[s - 1];
  chunk.records.resize(found.size());
  for (const FoldRecord& record : found) {
    chunk.records[begin[shard_of(record.hash, shards)]++] = record;
  }
  // Each start has moved on to the next shard's start.
  for (std::size_t s = shards; s > 0; --s) begin[s] = begin[s - 1];
  begin[0] = 0;
}

}  // namespace metrics_tee
