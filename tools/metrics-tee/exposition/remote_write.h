// A snapshot as Prometheus remote-write 1.0 requests: protobuf WriteRequest
// messages of at most so many series each, every series with its labels
// sorted by name and one sample.
//
// The protobuf is written by a small encoder of the tool's own rather than
// by the protobuf library: the four messages use three wire types, and an
// encoder of forty lines writes each batch straight into one string, with
// no generated code, no protoc step in the build and no library to link or
// to ship. The tests decode what it writes with the protobuf library.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_REMOTE_WRITE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_REMOTE_WRITE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exposition/exposition.h"

namespace metrics_tee {

// The NaN that marks a series stale: Prometheus ends a series at once when
// it reads it.
double stale_marker();

// A label that every series sent carries, unless the series has a label of
// that name itself.
struct ExtraLabel {
  std::string name;
  std::string value;
};

// Writes the series of one exposition as WriteRequest messages, a batch at
// a time, so that a large snapshot never has to be encoded whole.
class RemoteWriteBatches {
 public:
  // Each series gets `extra` (valid label names, none reserved) beside its
  // own labels, and one sample at `timestamp_ms`: its value, or with
  // `stale`, the stale marker. `batch` is at least 1.
  RemoteWriteBatches(std::shared_ptr<const Exposition> exposition,
                     const std::vector<ExtraLabel>& extra,
                     std::int64_t timestamp_ms, std::size_t batch, bool stale);

  // Sets `body` to the next WriteRequest, of 1 to `batch` series, and
  // returns true; false once every series has been written. A histogram
  // is sent as its samples, each a series named and labelled as the
  // Prometheus text names it (F_bucket with le, F_sum, F_count), all in one
  // body, which may hold up to one histogram's samples beyond `batch`.
  // Throws std::bad_alloc.
  bool next(std::string& body);

  // The series (each of one sample) in the body next() set last.
  std::size_t series() const { return series_in_body_; }

  // A series of the body next() set last, or a histogram's samples
  // together: the body cut at any piece's offset makes WriteRequests of
  // their own, so that a request can be sent in parts.
  struct Piece {
    std::size_t offset;  // where it begins in the body
    std::size_t series;  // how many series it holds
  };
  // The body's pieces, in order.
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  std::size_t append_series(std::string& body);
  void append_one(std::string& body, std::string_view name, const double* le,
                  double value);

  const std::shared_ptr<const Exposition> exposition_;
  const std::vector<ExtraLabel>& extra_;
  const std::int64_t timestamp_ms_;
  const std::size_t batch_;
  const bool stale_;
  Exposition::FamilyCursor cursor_;
  bool in_family_ = false;
  bool done_ = false;
  std::size_t series_in_body_ = 0;
  std::vector<Piece> pieces_;
  // Reused from series to series.
  std::vector<std::pair<std::string, std::string>> labels_;
  std::string series_;
  std::string label_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_REMOTE_WRITE_H_
