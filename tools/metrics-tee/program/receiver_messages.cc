#include "program/receiver_messages.h"

#include <cstdint>

namespace metrics_tee {

namespace {

// Reads a protobuf varint at `at` in `bytes`, moving past it; false when
// the bytes end first.
bool read_varint(std::string_view bytes, std::size_t& at,
                 std::uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; at < bytes.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The length-delimited fields (key, bytes) of a protobuf message, in order,
// as remote_write.cc writes them: every field of its messages but the
// sample's numbers is one.
template <class Each>
void each_field(std::string_view message, Each&& each) {
  std::size_t at = 0;
  std::uint64_t key = 0;
  std::uint64_t length = 0;
  while (read_varint(message, at, key) && (key & 7) == 2 &&
         read_varint(message, at, length) && length <= message.size() - at) {
    each(key >> 3, message.substr(at, length));
    at += length;
  }
}

}  // namespace

std::string first_series_name(std::string_view request) {
  std::string name;
  std::string labels;
  bool first = true;
  each_field(request, [&](std::uint64_t field, std::string_view series) {
    if (field != 1 || !first) return;
    first = false;
    each_field(series, [&](std::uint64_t part, std::string_view label) {
      if (part != 1) return;
      std::string_view label_name;
      std::string_view value;
      each_field(label, [&](std::uint64_t which, std::string_view bytes) {
        (which == 1 ? label_name : value) = bytes;
      });
      if (label_name == "__name__") {
        name = value;
        return;
      }
      labels += labels.empty() ? "{" : ",";
      labels.append(label_name).append("=\"").append(value).append("\"");
    });
  });
  return name + labels + (labels.empty() ? "" : "}");
}

}  // namespace metrics_tee
