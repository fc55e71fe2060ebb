#pragma once

#include <boost/asio/awaitable.hpp>
#include <quon/args/args.hpp>
#include <variant>

#include "error.hpp"

namespace quon::cli {

/// The run ended with this status after the routine printed what it had to say (--start, --stop,
/// or an index subcommand's printed result with status 0).
struct Finished {
  int status = 0;
};

/// What the entry turns into output and an exit status: a finished run, the parser's exit
/// (help, version, usage error), or an error to print as "Error: " + message with status 1.
using Outcome = std::variant<Finished, args::Exit, Error>;

/// The program: parse, then exactly one of --start, --stop, the top-level help or one index
/// subcommand. `argv` must outlive the task.
[[nodiscard]] boost::asio::awaitable<Outcome> main_task(int argc, const char* const* argv);

}  // namespace quon::cli
