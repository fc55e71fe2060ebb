#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace quon::logging {

/// How much an event matters; a filter keeps the events at or above its level.
enum class LogLevel { error, warn, info, debug };

/// "error", "warn", "info" or "debug".
[[nodiscard]] std::string_view level_name(LogLevel level);

/// "error", "warn", "info", "debug" (a program's log filter, e.g. QUON_LOG); nothing for any other text.
[[nodiscard]] std::optional<LogLevel> parse_log_level(std::string_view text);

/// Receives one line per event, without a trailing newline. Called from I/O threads.
using LogFn = std::function<void(LogLevel, std::string_view)>;

}  // namespace quon::logging
