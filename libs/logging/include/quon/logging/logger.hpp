#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <quon/env/env.hpp>
#include <quon/logging/level.hpp>
#include <string>
#include <string_view>

namespace quon::logging {

/// `t` in UTC to the millisecond, as "2026-01-02T03:04:05.678Z".
[[nodiscard]] std::string utc_stamp(
    std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

/// One log line: "<utc_stamp(t)> <level>: <text>\n". The text is written as given.
[[nodiscard]] std::string format_line(std::chrono::system_clock::time_point t, LogLevel level,
                                      std::string_view text);

/// One line per event on standard error: UTC time, level, text. Events above the filter are dropped.
class Logger {
 public:
  /// `fd` is borrowed, not closed; standard error unless a test gives another.
  explicit Logger(LogLevel filter, int fd = STDERR_FILENO) : filter_(filter), fd_(fd) {}

  [[nodiscard]] bool enabled(LogLevel level) const { return level <= filter_; }
  /// Writes the line with one write call where the descriptor takes it whole, so lines from several
  /// threads never interleave; a failed write drops the rest of the line.
  void operator()(LogLevel level, std::string_view text) const;

  /// A callable for the RPC server's options; it refers to this logger, which must outlive it.
  [[nodiscard]] LogFn fn() const {
    return [this](LogLevel l, std::string_view t) { (*this)(l, t); };
  }

 private:
  LogLevel filter_;
  int fd_;
};

/// The filter a program's QUON_LOG asks for.
struct LevelChoice {
  LogLevel level = LogLevel::info;
  std::optional<std::string> unknown;  ///< QUON_LOG's text when it names no level (info is used)
};

/// QUON_LOG read by `parse_log_level`; unset, empty or not UTF-8 (`env::env_text`) means
/// info without a warning.
[[nodiscard]] LevelChoice level_from_env(const env::Environment& env);

/// QUON_LOG as a program's manual page describes it.
inline constexpr std::string_view kLevelVariable =
    "QUON_LOG: how much is logged on standard error, one line per event: error, warn, info (the default) "
    "or debug. Any other value is warned about and info is used.";

/// Warns on `log` that QUON_LOG named no level, when `choice` says so.
void warn_if_unknown(const Logger& log, const LevelChoice& choice);

}  // namespace quon::logging
