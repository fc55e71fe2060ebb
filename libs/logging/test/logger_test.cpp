/*
 * Checks the text of a log line, the level filter and the choice of level from QUON_LOG.
 * Formatting is tested with fixed times, so whole lines can be compared. The tests that go through
 * a Logger give it the write end of a pipe and read the output back; those lines carry the current
 * time, so the stamp is matched by pattern or skipped. Environments are built in place and passed
 * as arguments.
 */
#include "quon/logging/logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "quon/env/fd.hpp"

namespace {

using quon::logging::LogLevel;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Everything written to a pipe's write end so far (non-blocking read of the other end).
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read_ = quon::env::Fd(fds[0]);
    write_ = quon::env::Fd(fds[1]);
  }
  [[nodiscard]] int fd() const { return write_.get(); }
  // Consumes what it returns, so a second call sees only later output. The write end is still open
  // here, so an empty pipe never reports end of file; the non-blocking read fails instead and ends
  // the loop.
  [[nodiscard]] std::string drain() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  quon::env::Fd read_;
  quon::env::Fd write_;
};

TEST(LogLine, StampIsUtcToTheMillisecondThenLevelAndText) {
  // 2026-01-02T03:04:05Z
  const system_clock::time_point t{seconds(1767323045)};
  struct Case {
    system_clock::time_point t;
    LogLevel level;
    std::string text;
    std::string line;
  };
  // The 7 ms case needs zero padding (.007), the empty text keeps the space after the colon, and a
  // colon inside the text passes through unchanged.
  const Case cases[] = {
      {t + milliseconds(678), LogLevel::info, "listening", "2026-01-02T03:04:05.678Z info: listening\n"},
      {t + milliseconds(7), LogLevel::error, "x", "2026-01-02T03:04:05.007Z error: x\n"},
      {t, LogLevel::warn, "", "2026-01-02T03:04:05.000Z warn: \n"},
      {system_clock::time_point{milliseconds(999)}, LogLevel::debug, "a: b",
       "1970-01-01T00:00:00.999Z debug: a: b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(quon::logging::format_line(c.t, c.level, c.text), c.line);
  }
  EXPECT_EQ(quon::logging::utc_stamp(t + milliseconds(678)), "2026-01-02T03:04:05.678Z");
}

TEST(Logger, WritesWholeLinesAtOrBelowTheFilterAndDropsTheRest) {
  Pipe pipe;
  const quon::logging::Logger log(LogLevel::warn, pipe.fd());
  EXPECT_TRUE(log.enabled(LogLevel::error));
  EXPECT_TRUE(log.enabled(LogLevel::warn));
  EXPECT_FALSE(log.enabled(LogLevel::info));
  log(LogLevel::error, "one");
  log(LogLevel::info, "dropped");
  // The callable from fn() must obey the same filter and write to the same descriptor as the
  // logger.
  log.fn()(LogLevel::warn, "two");
  log.fn()(LogLevel::debug, "dropped too");
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z";
  // MatchesRegex must match the entire output, so a line that slipped through the filter would
  // fail here.
  EXPECT_THAT(pipe.drain(), testing::MatchesRegex(stamp + " error: one\n" + stamp + " warn: two\n"));
}

TEST(LevelFromEnv, NamesALevelOrFallsBackToInfoAndSaysWhy) {
  struct Case {
    const char* name;
    quon::env::Environment env;
    LogLevel level;
    // Holds the rejected text only when the variable is set to something that is no level; an
    // empty value leaves it unset.
    std::optional<std::string> unknown;
  };
  const Case cases[] = {
      {"unset", {}, LogLevel::info, std::nullopt},
      {"debug", {{"QUON_LOG", "debug"}}, LogLevel::debug, std::nullopt},
      {"error", {{"QUON_LOG", "error"}}, LogLevel::error, std::nullopt},
      {"names are lower case", {{"QUON_LOG", "DEBUG"}}, LogLevel::info, "DEBUG"},
      {"empty counts as unset", {{"QUON_LOG", ""}}, LogLevel::info, std::nullopt},
      {"not UTF-8 counts as unset", {{"QUON_LOG", "\xff"}}, LogLevel::info, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto choice = quon::logging::level_from_env(c.env);
    EXPECT_EQ(choice.level, c.level);
    EXPECT_EQ(choice.unknown, c.unknown);
  }
}

// What a program writes at start: the warning when QUON_LOG names no level, nothing otherwise.
std::string start_up_lines(const char* quon_log) {
  Pipe pipe;
  const auto choice = quon::logging::level_from_env({{"QUON_LOG", quon_log}});
  // An unknown name falls back to info, a level that lets the warning itself pass the filter.
  const quon::logging::Logger log(choice.level, pipe.fd());
  quon::logging::warn_if_unknown(log, choice);
  return pipe.drain();
}

TEST(LevelFromEnv, OnlyAnUnknownLevelIsWarnedAbout) {
  EXPECT_THAT(
      start_up_lines("verbose"),
      testing::EndsWith(" warn: QUON_LOG=verbose is not one of error, warn, info, debug; using info\n"));
  EXPECT_EQ(start_up_lines("info"), "");
  EXPECT_EQ(start_up_lines("debug"), "");
}

}  // namespace
