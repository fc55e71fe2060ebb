#pragma once

#include <sys/types.h>

#include <quon/env/env.hpp>
#include <quon/env/error.hpp>
#include <quon/env/fd.hpp>
#include <quon/supervisor/settings.hpp>
#include <string>

namespace quon::proc {

/// A started child: its own process group (led by it), a pidfd that cannot be confused with a
/// reused pid, and the read end of the pipe its standard output and error go to.
struct Spawned {
  pid_t pid = 0;
  env::Fd pidfd;
  env::Fd output;
};

/// Starts `s.script` with execve (no shell) in `s.dir`, with `base` plus `s.env` as environment,
/// standard input /dev/null. The child leads a new process group, gets SIGKILL if the thread
/// that started it dies (call from the supervisor's one I/O thread), and starts with default
/// signal dispositions and an empty mask. Errors name the step, e.g. "execve /x: No such file or
/// directory (os error 2)"; a child that failed before execve has been reaped.
[[nodiscard]] env::Result<Spawned> spawn(const supervisor::ActionSettings& s, const env::Environment& base);

/// Reaps the exited child of `pidfd` and describes how it ended: "exit status N" or "killed by
/// SIGNAME". Call once its pidfd is readable.
[[nodiscard]] std::string reap(int pidfd);

/// "SIGTERM" for 15 and so on; "signal N" for the rest.
[[nodiscard]] std::string signal_name(int sig);

}  // namespace quon::proc
