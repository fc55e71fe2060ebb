#pragma once

// One accepted connection on a socket: drives its Connection machine with non-blocking I/O.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <quon/rpc_server/connection.hpp>
#include <quon/rpc_server/method_table.hpp>

namespace quon::rpc_server::detail {

struct Session {
  Session(boost::asio::local::stream_protocol::socket s, ConnectionOptions options, RequestContext c)
      : sock(std::move(s)), timer(sock.get_executor()), ctx(c), conn(std::move(options), c) {}

  boost::asio::local::stream_protocol::socket sock;
  boost::asio::steady_timer timer;
  RequestContext ctx;
  Connection conn;
  // Read by the stop, which runs on the I/O thread while a reply may be written from a pool thread.
  std::atomic<bool> idle{false};
  std::atomic<bool> timed_out{false};
  std::uint64_t deadline_gen = 0;  // I/O thread only
};

/// Serves `s` until its machine closes it. `stopping` is the server's stop flag.
[[nodiscard]] boost::asio::awaitable<void> serve(std::shared_ptr<Session> s, const MethodTable& table,
                                                 const std::atomic<bool>& stopping);

/// Cuts `s` if it is waiting for a request of which nothing has arrived. Call on the I/O executor.
void cut_if_idle(Session& s);

}  // namespace quon::rpc_server::detail
