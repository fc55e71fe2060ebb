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
  /// Time allowed to receive a request head, counted from the connection's start or from the end of
  /// the previous reply: a connection that holds its place without asking is let go soon.
  std::chrono::milliseconds head_timeout{5'000};
  /// Time allowed to receive a request's body, and to write one reply.
  std::chrono::milliseconds read_timeout{30'000};
  /// Open connections at most. When full, a new connection takes the place of the oldest one still
  /// receiving its request (one that never completed a request first, then one idle between
  /// requests); only when every connection is busy with a request is the new one closed.
  std::size_t max_connections = 512;
  std::size_t header_limit = 16 * 1024;
  /// Connections dropped or refused for room, and failed accepts, are logged at most once per
  /// interval, with how many there were.
  std::chrono::milliseconds warn_interval{10'000};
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
