#pragma once

// The socket rules: where a server's listening socket may live, how it is made and removed.

#include <sys/stat.h>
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

/// Sets mode 0600 on the socket file `path` without following a symbolic link, and fills `st`
/// with what is there afterwards (a socket, else an error).
[[nodiscard]] Result<void> set_socket_mode(const std::string& path, struct stat& st);

/// Removes `path` only while it is still the socket file (`dev`, `ino`) this server bound.
void remove_socket_file(const std::string& path, dev_t dev, ino_t ino);

}  // namespace quon::rpc_server::detail
