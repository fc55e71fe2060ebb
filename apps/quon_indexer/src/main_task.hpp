#pragma once

#include <optional>
#include <quon/args/args.hpp>
#include <string>
#include <variant>

#include "error.hpp"

namespace quon::cli {

/// The run succeeded after the routine printed its result (status 0).
struct Finished {};

/// A --start or --stop failure: `line` is printed as it is, on standard error, with status 1.
struct SelfManageFailed {
  std::string line;
};

/// The I/O runtime --start and --stop run on could not be built: "Failed building the Runtime: "
/// + `cause` on standard error, status 101.
struct RuntimeFailed {
  std::string cause;
};

/// What the entry turns into output and an exit status: a finished run, the parser's exit
/// (help, version, usage error), a --start/--stop failure, a runtime that could not be built, or
/// an error to print as "Error: " + message with status 1.
using Outcome = std::variant<Finished, args::Exit, SelfManageFailed, RuntimeFailed, Error>;

/// Why the process could not build the I/O runtime, checked before anything else runs: every run
/// fails alike without the descriptors it takes, whichever command it was given.
[[nodiscard]] std::optional<RuntimeFailed> runtime_unavailable();

/// The program: parse, then exactly one of --start, --stop, the top-level help or one index
/// subcommand. The index subcommands block on their calls; only --start and --stop build an I/O
/// runtime, which the supervisor's client needs.
[[nodiscard]] Outcome main_task(int argc, const char* const* argv);

}  // namespace quon::cli
