#pragma once

#include <boost/asio/awaitable.hpp>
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

/// What the entry turns into output and an exit status: a finished run, the parser's exit
/// (help, version, usage error), a --start/--stop failure, or an error to print as
/// "Error: " + message with status 1.
using Outcome = std::variant<Finished, args::Exit, SelfManageFailed, Error>;

/// The program: parse, then exactly one of --start, --stop, the top-level help or one index
/// subcommand. `argv` must outlive the task.
[[nodiscard]] boost::asio::awaitable<Outcome> main_task(int argc, const char* const* argv);

}  // namespace quon::cli
