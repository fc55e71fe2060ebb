/*
 * Takes one invocation from argv to an Outcome without printing failures itself; the caller turns
 * the Outcome into text and a status. The grammar stays alive through the task because the help
 * for an empty command line is rendered from it.
 */
#include "main_task.hpp"

#include <string>
#include <utility>
#include <vector>

#include "grammar.hpp"
#include "index_commands.hpp"
#include "self_manage.hpp"

namespace quon::cli {

boost::asio::awaitable<Outcome> main_task(int argc, const char* const* argv) {
  const args::Program program = grammar(default_socket());
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  auto parsed = cli::parse(program, arguments);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) co_return std::move(*exit);
  Cli cli = std::move(std::get<Cli>(parsed));

  if (cli.start || cli.stop) {
    Result<void> r;
    // --start wins when both flags are given, and either flag makes a subcommand go unused.
    if (cli.start) {
      r = co_await self_start();
    } else {
      r = co_await self_stop();
    }
    if (!r) co_return SelfManageFailed{std::move(r.error().message)};
    co_return Finished{};
  }
  if (!cli.command) {
    co_return args::Exit{0, top_level_help(program), ""};
  }
  auto r = co_await run_index_command(*cli.command, std::move(cli.socket));
  if (!r) co_return r.error();
  co_return Finished{};
}

}  // namespace quon::cli
