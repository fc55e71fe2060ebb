#pragma once

// The socket rules: where a server's listening socket may live, how it is made and removed.

#include <sys/types.h>

#include <quon/rpc_server/server.hpp>
#include <string>

namespace quon::rpc_server::detail {

/// A listening socket bound to a path, and the identity of the file bind created.
struct BoundSocket {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

/// Creates missing parents (0700), replaces a stale socket, binds `path` with mode 0600 and listens.
[[nodiscard]] Result<BoundSocket> bind_socket(const std::string& path, const LogFn& log);

/// Removes `path` only while it is still the socket file (`dev`, `ino`) this server bound.
void remove_socket_file(const std::string& path, dev_t dev, ino_t ino);

}  // namespace quon::rpc_server::detail
