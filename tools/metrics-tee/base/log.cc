/*
 * Formats a message into one complete line and hands it to standard error in one write(). log()
 * checks the level, line_of() adds the frame of the chosen format, and quoted() and timestamp()
 * fill in the fields that logfmt and JSON need. The level and format are process-wide atomics that
 * set_logging() stores and later calls read. log_parts() joins its pieces and goes through log(),
 * falling back to the stdio stream when allocation fails.
 */
#include "base/log.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "base/text_escape.h"

namespace metrics_tee {

namespace {

// Relaxed order is enough, since each value is read by itself and publishes no other data.
std::atomic<LogLevel> g_level{LogLevel::info};
std::atomic<LogFormat> g_format{LogFormat::text};

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "error";
    case LogLevel::warn:
      return "warn";
    default:
      return "info";
  }
}

// RFC 3339 in UTC with milliseconds, as exporters' loggers write it.
std::string timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[40];
  const std::size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Milliseconds are cut rather than rounded: 999999999 ns gives .999, so the field stays three
  // digits wide.
  std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
  return text;
}

// `text` inside double quotes, with the escapes JSON needs, which logfmt's
// readers take as well. Bytes that are not UTF-8 become U+FFFD.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += text[i++];
    } else if (byte == '\n') {
      out += "\\n";
      ++i;
    } else if (byte == '\t') {
      out += "\\t";
      ++i;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\u00";
      append_hex(out, byte);
      ++i;
    } else if (byte < 0x80) {
      out += text[i++];
    } else {
      const Utf8Char c = decode_utf8(text.substr(i));
      if (c.length == 0) {
        out += "\xef\xbf\xbd";
        // Stepping over just one byte lets decoding resume at the next, and keeps the loop from
        // standing still on a length of 0.
        ++i;
      } else {
        out.append(text.substr(i, c.length));
        i += c.length;
      }
    }
  }
  out += '"';
  return out;
}

std::string line_of(LogLevel level, std::string_view message) {
  switch (g_format.load(std::memory_order_relaxed)) {
    case LogFormat::logfmt:
      return "ts=" + timestamp() + " level=" + level_name(level) +
             " msg=" + quoted(message) + "\n";
    case LogFormat::json:
      return "{\"ts\":\"" + timestamp() + "\",\"level\":\"" +
             level_name(level) + "\",\"msg\":" + quoted(message) + "}\n";
    default:
      return "metrics-tee: " + std::string(message) + "\n";
  }
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
  for (const LogLevel level :
       {LogLevel::error, LogLevel::warn, LogLevel::info}) {
    // Matching against level_name() keeps the accepted words the same as the ones printed.
    if (text == level_name(level)) return level;
  }
  return std::nullopt;
}

std::optional<LogFormat> parse_log_format(std::string_view text) {
  if (text == "text") return LogFormat::text;
  if (text == "logfmt") return LogFormat::logfmt;
  if (text == "json") return LogFormat::json;
  return std::nullopt;
}

void set_logging(LogLevel level, LogFormat format) {
  g_level.store(level, std::memory_order_relaxed);
  g_format.store(format, std::memory_order_relaxed);
}

bool log_enabled(LogLevel level) {
  // Relies on the enumerators' order, error < warn < info: with warn chosen, info compares greater
  // and is dropped.
  return level <= g_level.load(std::memory_order_relaxed);
}

void log(LogLevel level, std::string_view message) {
  if (!log_enabled(level)) return;
  const std::string line = line_of(level, message);
  // One write, so that the line is never cut by another thread's; stderr's
  // own buffer is bypassed, and flushed first so that nothing said through
  // it comes after this line.
  std::fflush(stderr);
  const int saved = errno;
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 &&
         errno == EINTR) {
  }
  errno = saved;
}

void log_parts(LogLevel level,
               std::initializer_list<std::string_view> parts) noexcept {
  if (!log_enabled(level)) return;
  try {
    std::string message;
    for (const std::string_view part : parts) message += part;
    // log() builds its whole line before writing, so a std::bad_alloc from it means nothing was
    // written and the fallback cannot repeat the message.
    log(level, message);
    return;
  } catch (const std::bad_alloc&) {
  }
  // Holding the stream's lock across the calls keeps other threads' stdio output from landing
  // between the parts.
  flockfile(stderr);
  std::fputs("metrics-tee: ", stderr);
  for (const std::string_view part : parts) {
    std::fwrite(part.data(), 1, part.size(), stderr);
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

}  // namespace metrics_tee
