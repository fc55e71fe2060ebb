#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <quon/env/error.hpp>
#include <quon/rpc_server/method_table.hpp>
#include <quon/rpc_server/server.hpp>
#include <string>
#include <string_view>

namespace quon::rpc_server {

/// A certificate chain and its private key, both PEM files.
struct TlsFiles {
  std::string cert;
  std::string key;
};

struct TcpDoorOptions {
  /// "HOST:PORT": an IPv4 address, "[IPv6]" or a name; port 0 lets the system choose.
  std::string listen;
  /// Checks each request's bearer key. Required: a network door never opens without keys.
  std::shared_ptr<const KeyCheck> keys;
  /// TLS (1.2 and later) on this door; plain HTTP without.
  std::optional<TlsFiles> tls;
};

/// The host and port of "HOST:PORT" ("[::1]:8080" for IPv6). Errors say what is wrong.
[[nodiscard]] env::Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);

/// JSON-RPC over HTTP/1.1 on a TCP port, optionally in TLS, for `Server::add_door`. Every request
/// shows a bearer key (see `handle_request`); the session code is the Unix socket's.
class TcpDoor final : public Door {
 public:
  /// Binds and listens now, so an unusable address, certificate or key fails the start.
  [[nodiscard]] static env::Result<std::unique_ptr<TcpDoor>> open(boost::asio::any_io_executor ex,
                                                                  TcpDoorOptions options);
  ~TcpDoor() override;

  [[nodiscard]] boost::asio::awaitable<void> accept(detail::DoorHost& host) override;
  void close() override;
  [[nodiscard]] std::string where() const override;
  /// The address bound (with the port the system chose for port 0).
  [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const;

 private:
  struct Impl;
  explicit TcpDoor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quon::rpc_server
