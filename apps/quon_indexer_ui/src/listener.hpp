#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <quon/rpc_server/server.hpp>

#include "app.hpp"
#include "options.hpp"

namespace quon::ui {

struct ListenerOptions {
  /// Time allowed to receive one request (head and body), and to wait for the next on a kept-alive
  /// connection; also the time allowed to write one reply.
  std::chrono::milliseconds read_timeout{30'000};
  /// Connections beyond this many are accepted and closed at once.
  std::size_t max_connections = 128;
  std::size_t header_limit = 16 * 1024;
  rpc_server::LogFn log;
};

/// HTTP/1.1 on a TCP address for the page: reads each request within the limits (head, body by
/// target, time), lets the App answer and writes the reply, streamed bodies chunked. Runs on one
/// thread, like the rest of the program.
class HttpListener {
 public:
  HttpListener(boost::asio::any_io_executor ex, App& app, ListenerOptions options = {});
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  /// Binds and listens; returns the bound port (the one asked for, or the free one given for 0).
  [[nodiscard]] Result<std::uint16_t> listen(const ListenAddress& address);

  /// Accepts and serves until `stop`, then waits for the requests in flight.
  [[nodiscard]] boost::asio::awaitable<void> run();

  /// Stops accepting, closes idle connections, lets requests in flight finish.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quon::ui
