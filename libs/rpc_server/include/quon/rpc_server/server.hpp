#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <quon/env/error.hpp>
#include <quon/rpc_server/connection.hpp>
#include <quon/rpc_server/dispatch.hpp>
#include <quon/rpc_server/method_table.hpp>
#include <string>
#include <string_view>

namespace quon::rpc_server {

struct ServerOptions {
  Limits limits;
  /// Time allowed to receive one whole request, and to wait for the next one on a kept-alive connection.
  std::chrono::milliseconds read_timeout{30'000};
  /// Time allowed to write one reply to a client that does not read.
  std::chrono::milliseconds write_timeout{30'000};
  /// Connections beyond this many are accepted and closed at once.
  std::size_t max_connections = 1024;
  /// Peers with another user id are closed; root is always served. Default: the effective uid.
  std::optional<uid_t> allowed_uid;
  /// Request-body bytes all connections together may hold; a request past it gets 503 with
  /// Retry-After (each body is still capped by `limits.body_limit`).
  std::uint64_t body_budget = 256 * 1024 * 1024;
  LogFn log;
};

/// A failure to set up the listening socket; `message` is the whole text shown to users.
using ServerError = env::Error;

template <class T>
using Result = env::Result<T>;

namespace detail {
class DoorHost;
}

/// A way in besides the Unix socket (a TCP port, say). The server runs its accept loop beside its
/// own and serves what it hands over like a socket connection: the same limits, time-outs,
/// connection cap and stop.
class Door {
 public:
  virtual ~Door() = default;
  /// Accepts and hands connections to `host` until `close` or the server's stop. Runs on the
  /// server's accept strand.
  [[nodiscard]] virtual boost::asio::awaitable<void> accept(detail::DoorHost& host) = 0;
  /// Stops accepting. Called on the accept strand.
  virtual void close() = 0;
  /// Where it listens, as the log shows it ("127.0.0.1:8443 (TLS)").
  [[nodiscard]] virtual std::string where() const = 0;
};

/// True when something accepts connections on the Unix socket `path` (a live server). Lets a
/// program refuse to start before it opens resources that server holds; `Server::listen` checks again.
[[nodiscard]] bool another_server_listening(const std::string& path);

/// JSON-RPC 2.0 over HTTP/1.1 on a Unix stream socket. Each connection is one coroutine on `ex`;
/// handlers run there too and offload blocking work themselves (see offload.hpp). Connections have
/// no strand (one costs more than the rest of a small request): besides a connection's own steps
/// only its time-out and the stop touch it, and both merely cancel its socket. Run the context on
/// one thread: with several, a time-out could fire between two of a connection's steps, where its
/// cancel finds nothing to cancel (the next wait checks for it, but not atomically).
class Server {
 public:
  Server(boost::asio::any_io_executor ex, MethodTable table, ServerOptions options = {});
  /// Closes the socket and removes its file if this server still owns it.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds `path` with mode 0600 and listens, creating missing parent directories with mode 0700.
  /// An existing socket nobody answers on is replaced. Errors: "another server is already listening
  /// on PATH", "PATH exists and is not a socket", path too long, and system errors naming the step.
  [[nodiscard]] Result<void> listen(const std::string& path);

  /// Adds a door that `run` serves too. Call before `run`.
  void add_door(std::unique_ptr<Door> door);

  /// Accepts and serves until `stop`; then waits until every open connection has finished the
  /// request it is handling, and returns. Call once, after a successful `listen`.
  [[nodiscard]] boost::asio::awaitable<void> run();

  /// Stops accepting, removes the socket file, closes idle connections and lets requests in flight
  /// finish (their connections close after the reply). Thread-safe; repeated calls do nothing.
  void stop();

  /// Connections open right now.
  [[nodiscard]] std::size_t open_connections() const;

  /// Request-body bytes the connections hold right now (see `ServerOptions::body_budget`).
  [[nodiscard]] std::uint64_t buffered_body_bytes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quon::rpc_server
