/*
 * Hands the doors to the server, queues a signal wait and the server's coroutine, then runs both
 * on the io_context until no work is left. A signal stops the server, and the end of the server's
 * loop cancels the wait.
 */
#include "serve_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>

namespace quon::server {

using logging::LogLevel;

void run_until_signalled(boost::asio::io_context& ioc, rpc_server::Server& server,
                         std::vector<std::unique_ptr<rpc_server::TcpDoor>> doors, const logging::Logger& log,
                         const ServeLoop& loop) {
  std::vector<std::string> door_names;
  for (auto& door : doors) {
    // The name is copied before the move, which leaves the pointer null.
    door_names.push_back(door->where());
    server.add_door(std::move(door));
  }
  boost::asio::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log(LogLevel::info,
        std::string("received ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", " + loop.on_signal);
    if (loop.before_stop) loop.before_stop();
    server.stop();
  });
  boost::asio::co_spawn(ioc, server.run(), [&](std::exception_ptr e) {
    if (e) log(LogLevel::error, "the server loop failed");
    // Without this a loop that ended with no signal would leave the wait pending, and ioc.run()
    // would not return.
    signals.cancel();
    if (loop.after_run) loop.after_run();
  });
  log(LogLevel::info, loop.listening);
  for (const auto& name : door_names) log(LogLevel::info, "TCP door on " + name);
  ioc.run();
}

}  // namespace quon::server
