// The tool's own messages on standard error, one line each, at a level and
// in a format chosen once at the start (--log-level, --log-format). Safe
// from any thread: each line is one write(2), so lines of two threads never
// mix.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_BASE_LOG_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_BASE_LOG_H_

#include <initializer_list>
#include <optional>
#include <string_view>

namespace metrics_tee {

// How much is said: error says only errors, warn also warnings, info
// everything.
enum class LogLevel { error, warn, info };

// text: "metrics-tee: MESSAGE" (the default). logfmt:
// `ts=... level=warn msg="..."`. json: one object a line with the keys ts,
// level and msg.
enum class LogFormat { text, logfmt, json };

// "error", "warn" or "info"; nothing for another word.
std::optional<LogLevel> parse_log_level(std::string_view text);

// "text", "logfmt" or "json"; nothing for another word.
std::optional<LogFormat> parse_log_format(std::string_view text);

// Sets what log() says and how. Call it before the threads start; until
// then, info in text.
void set_logging(LogLevel level, LogFormat format);

// Whether a message at `level` would be written.
bool log_enabled(LogLevel level);

// Writes `message` (without its newline) to standard error as one line, if
// `level` is enabled. A failed write is not retried or reported.
void log(LogLevel level, std::string_view message);

// log() of the concatenated `parts`, for callers that must not throw (a
// sending thread, a handler of std::bad_alloc): when memory for the line
// cannot be found, the parts are written as text, the frame included, in
// one locked run of standard error's stream.
void log_parts(LogLevel level,
               std::initializer_list<std::string_view> parts) noexcept;

// log() at each level.
inline void log_error(std::string_view message) {
  log(LogLevel::error, message);
}
inline void log_warn(std::string_view message) { log(LogLevel::warn, message); }
inline void log_info(std::string_view message) { log(LogLevel::info, message); }

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_BASE_LOG_H_
