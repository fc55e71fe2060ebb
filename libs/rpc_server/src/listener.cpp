#include "listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <quon/env/fd.hpp>
#include <cstring>
#include <utility>

namespace quon::rpc_server {

namespace {

std::string sys_error(int err) {
  return env::os_error(err);
}

using env::Fd;

// Creates each missing directory of `dir` with mode 0700; existing ones are left as they are.
Result<void> make_parents(const std::string& dir) {
  if (dir.empty()) return {};
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ServerError::with(prefix + " exists and is not a directory");
      continue;
    }
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return ServerError::with("cannot create directory " + prefix + ": " + sys_error(errno));
    }
  }
  return {};
}

sockaddr_un make_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// What answers at an existing socket file.
enum class Probe { live, stale };

Result<Probe> probe(const std::string& path) {
  Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.get() < 0) return ServerError::with("cannot create a socket: " + sys_error(errno));
  // A live server with a full backlog would block the probe; treat a slow answer as live.
  timeval tv{2, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_un addr = make_address(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Probe::live;
  const int err = errno;
  if (err == ECONNREFUSED || err == ENOENT) return Probe::stale;
  if (err == EAGAIN || err == ETIMEDOUT || err == EINPROGRESS) return Probe::live;
  return ServerError::with("cannot check the existing socket " + path + ": " + sys_error(err));
}

}  // namespace

bool another_server_listening(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  auto p = probe(path);
  return p && *p == Probe::live;
}

namespace detail {

void remove_socket_file(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino) {
    ::unlink(path.c_str());
  }
}

Result<BoundSocket> bind_socket(const std::string& path, const LogFn& log) {
  sockaddr_un probe_addr{};
  if (path.empty()) return ServerError::with("the socket path is empty");
  if (path.size() >= sizeof probe_addr.sun_path) {
    return ServerError::with("socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
                             std::to_string(sizeof probe_addr.sun_path - 1) + "): " + path);
  }
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = make_parents(path.substr(0, slash)); !r) return r.error();
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return ServerError::with(path + " exists and is not a socket; not touching it");
    auto p = probe(path);
    if (!p) return p.error();
    if (*p == Probe::live) return ServerError::with("another server is already listening on " + path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return ServerError::with("cannot remove the stale socket " + path + ": " + sys_error(errno));
    }
    if (log) log(LogLevel::info, "replaced the stale socket " + path);
  } else if (errno != ENOENT) {
    return ServerError::with("cannot inspect " + path + ": " + sys_error(errno));
  }

  Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.get() < 0) return ServerError::with("cannot create a socket: " + sys_error(errno));
  // The mode of the socket inode becomes the mode of the file bind creates: no window with 0777.
  (void)::fchmod(fd.get(), 0600);
  const sockaddr_un addr = make_address(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return ServerError::with("cannot bind " + path + ": " + sys_error(errno));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return ServerError::with("cannot set the mode of " + path + ": " + sys_error(err));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return ServerError::with("cannot listen on " + path + ": " + sys_error(err));
  }
  return BoundSocket{fd.release(), st.st_dev, st.st_ino};
}

}  // namespace detail
}  // namespace quon::rpc_server
