// A stand-in for the admin UI where the real one is not built: it serves "rpc.health" on the UI's
// socket, exactly what the supervisor checks, and stops on SIGTERM. Only for tests.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <quon/env/env.hpp>
#include <quon/rpc_server/server.hpp>
#include <string>

namespace asio = boost::asio;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string socket = quon::env::ui_socket(quon::env::process_environment());
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--socket") socket = argv[i + 1];
  }
  asio::io_context ioc{1};
  quon::rpc_server::MethodTable table;
  table.add("rpc.health",
            [](const quon::json::Value&,
               const quon::rpc_server::RequestContext&) -> asio::awaitable<quon::rpc_server::HandlerResult> {
              co_return quon::json::Value{{"status", "ok"}};
            });
  quon::rpc_server::Server server(ioc.get_executor(), std::move(table));
  if (auto r = server.listen(socket); !r) {
    std::fprintf(stderr, "stand-in ui: %s\n", r.error().message.c_str());
    return 1;
  }
  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) server.stop();
  });
  asio::co_spawn(ioc, server.run(), asio::detached);
  std::fprintf(stderr, "stand-in ui listening on %s\n", socket.c_str());
  ioc.run();
  return 0;
}
