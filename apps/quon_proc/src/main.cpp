/*
 * Runs the supervisor: main parses the command line and sets up logging, and serve ties the state
 * store, the supervisor and the JSON-RPC server to one event loop. Control stays in that loop
 * until SIGTERM or SIGINT starts a shutdown, whose completion stops it. Start-up failures return 1
 * and usage errors found here 2.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <quon/args/args.hpp>
#include <quon/env/env.hpp>
#include <quon/logging/logger.hpp>
#include <quon/rpc_server/server.hpp>
#include <string>
#include <variant>

#include "grammar.hpp"
#include "state_store.hpp"
#include "supervisor.hpp"

namespace asio = boost::asio;
using quon::logging::LogLevel;

namespace {

int serve(const std::string& socket_path, const std::string& state_dir, std::uint64_t log_max,
          const quon::logging::Logger& log) {
  // One thread runs this loop. Children are tied to the thread that forked them through their
  // parent-death signal, so it must live as long as they do.
  asio::io_context ioc{1};
  auto store = quon::proc::StateStore::open(state_dir);
  if (!store) {
    log(LogLevel::error, store.error().message);
    return 1;
  }
  quon::proc::Options options;
  options.socket = socket_path;
  options.log_max_bytes = log_max;
  quon::proc::Supervisor sup(ioc, std::move(*store), options, log);

  quon::rpc_server::ServerOptions server_options;
  server_options.log = log.fn();
  quon::rpc_server::Server server(ioc.get_executor(), sup.methods(), server_options);
  // Listening comes before boot, so a refused socket ends the start before boot has run.
  if (auto r = server.listen(socket_path); !r) {
    log(LogLevel::error, r.error().message);
    return 1;
  }

  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  // The wait is not renewed: a second signal during the shutdown is caught but changes nothing.
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log(LogLevel::info, std::string("received ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                            ", stopping every supervised process");
    server.stop();
    sup.shutdown([&] {
      log(LogLevel::info, "every supervised process has ended");
      // Called once the last process has been reaped; without it ioc.run could go on waiting.
      ioc.stop();
    });
  });
  asio::co_spawn(ioc, server.run(), [&](std::exception_ptr e) {
    if (e) log(LogLevel::error, "the server loop failed");
  });
  log(LogLevel::info, "quon_proc " + std::string(quon::proc::kVersion) + " listening on " + socket_path +
                          ", state in " + state_dir);
  sup.boot();
  ioc.run();
  log(LogLevel::info, "stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a client that went away must fail with EPIPE, not end the supervisor.
  std::signal(SIGPIPE, SIG_IGN);
  const auto env = quon::env::process_environment();
  const auto parsed = quon::args::parse(quon::proc::grammar(env), argc, argv);
  if (const auto* exit = std::get_if<quon::args::Exit>(&parsed)) quon::args::exit_with(*exit);
  const auto& matches = std::get<quon::args::Matches>(parsed);

  const auto level = quon::logging::level_from_env(env);
  const quon::logging::Logger log(level.level);
  quon::logging::warn_if_unknown(log, level);
  // The grammar's default normally supplies the value. The lower limit is checked here, before
  // serve touches the state directory.
  const std::int64_t log_max = matches.i64("log-max-bytes").value_or(8388608);
  if (log_max < 1024) {
    std::fputs("error: --log-max-bytes must be at least 1024\n", stderr);
    return 2;
  }
  try {
    return serve(matches.value("socket").value_or(quon::env::proc_socket(env)),
                 matches.value("state-dir").value_or(quon::env::proc_state_dir(env)),
                 static_cast<std::uint64_t>(log_max), log);
  } catch (const std::exception& e) {
    log(LogLevel::error, std::string("fatal: ") + e.what());
    return 1;
  }
}
