#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <quon/logging/logger.hpp>
#include <quon/rpc_server/server.hpp>
#include <quon/rpc_server/tcp_door.hpp>
#include <string>
#include <vector>

namespace quon::server {

/// What a mode of the server does around the loop they all share.
struct ServeLoop {
  std::string listening;              // logged once the doors are open
  std::string on_signal;              // what the log says a signal starts ("stopping", ...)
  std::function<void()> before_stop;  // on SIGTERM/SIGINT, before the server stops (may be empty)
  std::function<void()> after_run;    // once the server's loop has ended (may be empty)
};

/// Serves `server` (already listening on its socket) and `doors` on `ioc` until SIGTERM or SIGINT
/// and its requests in flight are done.
void run_until_signalled(boost::asio::io_context& ioc, rpc_server::Server& server,
                         std::vector<std::unique_ptr<rpc_server::TcpDoor>> doors, const logging::Logger& log,
                         const ServeLoop& loop);

}  // namespace quon::server
