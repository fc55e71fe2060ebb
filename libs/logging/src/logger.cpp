/*
 * Formats each event as a UTC-stamped line, writes it straight to a file descriptor, and reads the
 * filter from the environment. The filter is checked before anything is formatted, so a dropped
 * event costs no clock read or string. A setting that names no level travels in the LevelChoice
 * until a logger can report it.
 */
#include "quon/logging/logger.hpp"

#include <cstdio>
#include <ctime>

namespace quon::logging {

std::string utc_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return stamp;
}

std::string format_line(std::chrono::system_clock::time_point t, LogLevel level, std::string_view text) {
  std::string line = utc_stamp(t);
  line += ' ';
  line += level_name(level);
  line += ": ";
  line += text;
  line += '\n';
  return line;
}

void Logger::operator()(LogLevel level, std::string_view text) const {
  if (!enabled(level)) return;
  const std::string line = format_line(std::chrono::system_clock::now(), level, text);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    // Zero ends the loop as an error does, since retrying without progress could spin forever.
    if (n <= 0) return;
    // After a partial write, say 20 of 50 bytes, the next call starts at byte 20 with 30 left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

LevelChoice level_from_env(const env::Environment& env) {
  LevelChoice choice;
  if (auto text = env::env_text(env, "QUON_LOG"); text && !text->empty()) {
    if (auto l = parse_log_level(*text)) {
      choice.level = *l;
    } else {
      // The level keeps its info default here, so a logger built from this choice lets the later
      // warning through.
      choice.unknown = std::move(*text);
    }
  }
  return choice;
}

void warn_if_unknown(const Logger& log, const LevelChoice& choice) {
  if (choice.unknown) {
    log(LogLevel::warn,
        "QUON_LOG=" + *choice.unknown + " is not one of error, warn, info, debug; using info");
  }
}

}  // namespace quon::logging
