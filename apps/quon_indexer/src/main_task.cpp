#include "main_task.hpp"

#include <utility>

#include "grammar.hpp"
#include "index_commands.hpp"
#include "self_manage.hpp"

namespace quon::cli {

boost::asio::awaitable<Outcome> main_task(int argc, const char* const* argv) {
  auto parsed = parse(argc, argv);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) co_return std::move(*exit);
  Cli cli = std::move(std::get<Cli>(parsed));

  if (cli.start || cli.stop) {
    Result<void> r;
    if (cli.start) {
      r = co_await self_start();
    } else {
      r = co_await self_stop();
    }
    if (!r) co_return SelfManageFailed{std::move(r.error().message)};
    co_return Finished{};
  }
  if (!cli.command) {
    auto help = parse_from({"quon_indexer", "--help"});
    if (auto* exit = std::get_if<args::Exit>(&help)) co_return std::move(*exit);
    co_return Error::with("the top-level help could not be rendered");
  }
  auto r = co_await run_index_command(*cli.command, std::move(cli.socket));
  if (!r) co_return r.error();
  co_return Finished{};
}

}  // namespace quon::cli
