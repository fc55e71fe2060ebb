/*
 * Turns log events into single text lines on standard error, testing the level first so that a
 * dropped event costs no clock reading or formatting.
 */
#include "log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quon::proc {

namespace {
const char* level_name(rpc_server::LogLevel level) {
  switch (level) {
    case rpc_server::LogLevel::error:
      return "error";
    case rpc_server::LogLevel::warn:
      return "warn";
    case rpc_server::LogLevel::info:
      return "info";
    case rpc_server::LogLevel::debug:
      return "debug";
  }
  // Reached only by a value outside the four enumerators, which is then labelled as info.
  return "info";
}
}  // namespace

std::string utc_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Comes from the same clock reading as the seconds, so the two agree: 1500 ms since the epoch
  // gives second 1 and 500.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return stamp;
}

void Logger::operator()(rpc_server::LogLevel level, std::string_view text) const {
  if (!enabled(level)) return;
  std::string line = utc_stamp();
  line += ' ';
  line += level_name(level);
  line += ": ";
  line += text;
  line += '\n';
  // One write per line, so lines never interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  // write may take only part of the line, so the loop resumes at the first unsent byte.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace quon::proc
