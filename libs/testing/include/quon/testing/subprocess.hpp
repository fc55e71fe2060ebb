#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <quon/testing/deadline.hpp>
#include <string>
#include <vector>

namespace quon::testing {

/// How to start a child process.
struct ProcessOptions {
  /// Environment of the child: when `inherit_env` is true, this process's environment with these
  /// entries added or replaced; otherwise exactly these entries.
  std::map<std::string, std::string> env;
  bool inherit_env = false;
  /// Names removed from an inherited environment (e.g. "HOME").
  std::vector<std::string> unset;
  /// Bytes fed on standard input (then end of file); standard input is /dev/null when empty.
  std::string stdin_data;
  /// Working directory of the child; this process's when empty.
  std::string cwd;
  /// argv[0] of the child; the executable path when empty.
  std::string argv0;
};

/// How a child ended and what it wrote.
struct ProcessResult {
  int exit_code = -1;      ///< exit status when it exited normally, else -1
  int term_signal = 0;     ///< the signal that ended it, else 0
  bool timed_out = false;  ///< it was killed because the deadline passed
  std::string out;         ///< everything written to standard output
  std::string err;         ///< everything written to standard error

  [[nodiscard]] bool exited() const { return exit_code >= 0; }
};

/// A running child whose standard output and error go to files (so it never blocks on a full
/// pipe, and grandchildren holding them do not delay the result). The destructor kills it
/// (SIGKILL) and reaps it if it still runs. Throws std::runtime_error if it cannot be started.
class Subprocess {
 public:
  Subprocess(const std::string& executable, const std::vector<std::string>& args,
             const ProcessOptions& options = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  [[nodiscard]] pid_t pid() const;
  /// Sends `sig` if still running.
  void signal(int sig) const;
  /// Whether it has not ended yet (reaps it if it has).
  [[nodiscard]] bool running();
  /// Waits for it to end; past the deadline kills it with SIGKILL and sets `timed_out`.
  ProcessResult wait(std::chrono::steady_clock::duration deadline = kMaxTestWaitTime);
  /// Output written so far.
  [[nodiscard]] std::string stdout_so_far() const;
  [[nodiscard]] std::string stderr_so_far() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Runs `executable` with `args` to completion (bounded by `deadline`) and returns its outcome.
ProcessResult run_process(const std::string& executable, const std::vector<std::string>& args,
                          const ProcessOptions& options = {},
                          std::chrono::steady_clock::duration deadline = kMaxTestWaitTime);

}  // namespace quon::testing
