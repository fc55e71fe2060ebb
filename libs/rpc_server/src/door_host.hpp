#pragma once

// What a door needs of the server it belongs to.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <quon/rpc_server/connection.hpp>
#include <quon/rpc_server/method_table.hpp>
#include <string_view>

#include "session.hpp"

namespace quon::rpc_server::detail {

class DoorHost {
 public:
  /// Where sessions and their sockets live.
  [[nodiscard]] virtual boost::asio::any_io_executor executor() const = 0;
  /// Counts one more connection in, or false when the server stops or is at its cap (logged, at
  /// most every few seconds). A connection let in is then handed to `spawn`.
  [[nodiscard]] virtual bool admit() = 0;
  [[nodiscard]] virtual ConnectionOptions connection_options() const = 0;
  [[nodiscard]] virtual const MethodTable& table() const = 0;
  [[nodiscard]] virtual const std::atomic<bool>& stopping() const = 0;
  /// Runs `task`, which serves `s`, and stops it with the server.
  virtual void spawn(std::shared_ptr<SessionBase> s, boost::asio::awaitable<void> task) = 0;
  virtual void log(LogLevel level, std::string_view line) const = 0;

 protected:
  ~DoorHost() = default;
};

/// Serves `stream` as one connection of `host`, which has admitted it.
template <class Stream>
void spawn_session(DoorHost& host, Stream stream, RequestContext ctx) {
  auto s = std::make_shared<Session<Stream>>(std::move(stream), host.connection_options(), ctx);
  auto task = serve(s, host.table(), host.stopping());
  host.spawn(std::move(s), std::move(task));
}

}  // namespace quon::rpc_server::detail
