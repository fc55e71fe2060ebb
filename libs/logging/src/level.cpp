/*
 * Maps levels to their lower-case names and back; parsing matches the whole text exactly, so
 * "INFO" or "warn " yields nothing.
 */
#include "quon/logging/level.hpp"

namespace quon::logging {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "error";
    case LogLevel::warn:
      return "warn";
    case LogLevel::info:
      return "info";
    case LogLevel::debug:
      return "debug";
  }
  // Reached only when the value is none of the four enumerators, such as a cast integer.
  return "info";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  if (text == "error") return LogLevel::error;
  if (text == "warn") return LogLevel::warn;
  if (text == "info") return LogLevel::info;
  if (text == "debug") return LogLevel::debug;
  return std::nullopt;
}

}  // namespace quon::logging
