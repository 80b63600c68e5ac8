// Arbitrary bytes as one line, through is_metric, parse_type, parse_line and
// tee, each checked against a plain reference written here from the line
// format's rules; and the library's split checked against both that
// reference and boost::split with is_any_of(" "), the set the format names.

#include <locale.h>
#include <string.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capture/line_parser.h"
#include "fuzz_check.h"
#include "metrics/capture.h"

namespace {

using vorel::metrics::Capture;
using vorel::metrics::MetricEvent;
using vorel::metrics::MetricType;

// The line cut at every run of spaces. A leading or trailing run leaves an
// empty token at that end; an empty line is one empty token.
std::vector<std::string> reference_tokens(const std::string& line) {
  std::vector<std::string> tokens;
  std::string token;
  bool in_run = false;
  for (char c : line) {
    if (c == ' ') {
      if (!in_run) tokens.push_back(token);
      token.clear();
      in_run = true;
    } else {
      token += c;
      in_run = false;
    }
  }
  tokens.push_back(token);
  return tokens;
}

MetricType type_of(const std::string& token) {
  if (token == "[metric:counter]") return MetricType::counter;
  if (token == "[metric:gauge]") return MetricType::gauge;
  return MetricType::unrecognized;
}

struct Expected {
  std::optional<MetricEvent> event;
  bool range_error = false;
};

Expected parse(const std::string& line) {
  Expected expected;
  const std::vector<std::string> tokens = reference_tokens(line);
  if (tokens.size() != 3) return expected;
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  FUZZ_CHECK(c_locale != static_cast<locale_t>(0));
  const std::string value_text = tokens[2];  // stops at an embedded NUL
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(value_text.c_str(), &end, c_locale);
  expected.range_error = errno == ERANGE;
  if (end == value_text.c_str() || expected.range_error) return expected;
  expected.event = MetricEvent(tokens[1], type_of(tokens[0]), value);
  return expected;
}

bool same_event(const MetricEvent& a, const MetricEvent& b) {
  return a.name == b.name && a.type == b.type && same_value(a.value, b.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const Capture capture(true);

  const bool marked =
      memmem(line.data(), line.size(), "[metric:", 8) != nullptr;
  FUZZ_CHECK(capture.is_metric(line) == marked);
  FUZZ_CHECK(capture.parse_type(line) == type_of(line));

  std::vector<std::string> split_by_library;
  vorel::metrics::detail::split_at_spaces(split_by_library, line);
  std::vector<std::string> split_by_any_of;
  boost::split(split_by_any_of, line, boost::is_any_of(" "),
               boost::token_compress_on);
  FUZZ_CHECK(split_by_library == split_by_any_of);
  FUZZ_CHECK(split_by_library == reference_tokens(line));

  const Expected expected = parse(line);
  constexpr int kUntouched = 12345;
  errno = kUntouched;
  const std::optional<MetricEvent> got = capture.parse_line(line);
  FUZZ_CHECK(errno == (expected.range_error ? ERANGE : kUntouched));
  FUZZ_CHECK(got.has_value() == expected.event.has_value());
  if (got) FUZZ_CHECK(same_event(*got, *expected.event));

  Capture enabled(true);
  Capture disabled(false);
  enabled.tee(line);
  disabled.tee(line);
  FUZZ_CHECK(disabled.size() == 0);
  const bool queued = marked && expected.event;
  FUZZ_CHECK(enabled.size() == (queued ? 1u : 0u));
  if (queued) FUZZ_CHECK(same_event(enabled.events().front(), *expected.event));
  return 0;
}
