// Entry of quon_indexer_ctl: parses the command line, opens the server client, runs one command
// on a one-thread runtime, and turns the outcome into output and an exit status.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <quon/env/env.hpp>
#include <quon/env/error.hpp>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "grammar.hpp"
#include "output.hpp"
#include "status.hpp"

namespace {

namespace asio = boost::asio;
namespace ctl = quon::ctl;

// The command decides how much gets connected: status and logs run without the server transport,
// while the other commands fail here with describe_call_error's text if the socket cannot be
// opened.
asio::awaitable<ctl::Result<int>> main_task(ctl::Cli cli) {
  // status and logs reach the supervisor first; the server may well be down.
  if (auto* s = std::get_if<ctl::Status>(&cli.command))
    co_return co_await ctl::run_status(cli.socket, std::move(*s));
  if (auto* l = std::get_if<ctl::Logs>(&cli.command)) co_return co_await ctl::run_logs(std::move(*l));
  auto transport = co_await quon::openrpc::OpenRpcTransport::unix_socket(cli.socket);
  if (!transport) co_return ctl::Error::with(ctl::describe_call_error(transport.error()));
  const quon::index_sdk::QuonIndexAPIClient client(std::move(*transport));
  // Tests standard error, so sending standard output to a file or pipe does not change the flag.
  ctl::Terminal terminal{::isatty(STDERR_FILENO) == 1};
  co_return co_await ctl::run_command(client, cli.command, terminal);
}

using quon::env::describe;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const auto env = quon::env::process_environment({"QUON_SOCKET_DIR", "QUON_PROC_SOCKET", "HOME"});
  const ctl::Defaults defaults{quon::env::server_socket(env),
                               {quon::env::proc_socket(env), quon::env::ui_socket(env)}};
  auto parsed = ctl::parse(args, defaults);
  // The std::get<ctl::Cli> below needs the other alternative, so execution must not pass this line
  // with an Exit.
  if (auto* exit = std::get_if<quon::args::Exit>(&parsed)) quon::args::exit_with(*exit);

  // Stays empty until the completion handler has run, which is how the check after run()
  // recognises an unfinished command.
  std::optional<ctl::Result<int>> outcome;
  try {
    asio::io_context runtime(1);
    asio::co_spawn(runtime, main_task(std::move(std::get<ctl::Cli>(parsed))),
                   [&outcome, &runtime](std::exception_ptr e, ctl::Result<int> r) {
                     // After a throw, r is just a default-constructed value, so it is replaced
                     // before being stored.
                     if (e) r = ctl::Error::with(describe(e));
                     outcome = std::move(r);
                     runtime.stop();
                   });
    runtime.run();
  } catch (const std::exception& e) {
    outcome = ctl::Error::with(e.what());
  }
  if (!outcome) outcome = ctl::Error::with("the command did not finish");
  // Two layers: *outcome is the Result and **outcome the int inside it. An unhealthy status comes
  // back as the value 1, so it exits with 1 but prints no Error line.
  if (!*outcome) {
    ctl::write_stderr("Error: " + outcome->error().message + "\n");
    return 1;
  }
  return **outcome;
}
