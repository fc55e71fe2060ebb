#include "listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <quon/env/fd.hpp>
#include <utility>

namespace quon::rpc_server {

namespace {

std::string sys_error(int err) {
  return env::os_error(err);
}

using env::Fd;

// Whether `uid` may own a directory on the way to the socket: this server's user or root.
bool trusted_owner(uid_t uid) {
  return uid == ::geteuid() || uid == 0;
}

ServerError unsafe(const std::string& dir, const std::string& why) {
  return ServerError::with("refusing the socket directory " + dir + ": " + why);
}

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Walks the socket's directory from the top, creating what is missing with mode 0700. Another
// user who controls any directory on the way could swap the socket for their own listener, so:
// every directory is owned by this user or root; one others may write to must be sticky (as
// /tmp), and the socket's own directory no one else may write to at all; a symbolic link is
// followed only when root owns it, and never in the part this server created or in the last step.
Result<void> prepare_dir(const std::string& dir) {
  if (dir.empty()) return {};
  bool created = false;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    const bool last = pos == std::string::npos || dir.find_first_not_of('/', pos) == std::string::npos;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno != ENOENT) return ServerError::with("cannot inspect " + prefix + ": " + sys_error(errno));
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        return ServerError::with("cannot create directory " + prefix + ": " + sys_error(errno));
      }
      created = true;
      // What is there now is checked like the rest: another user may have won a race to it.
      if (::lstat(prefix.c_str(), &st) != 0) {
        return ServerError::with("cannot inspect " + prefix + ": " + sys_error(errno));
      }
    }
    if (S_ISLNK(st.st_mode)) {
      if (created || last) return unsafe(prefix, "it is a symbolic link");
      if (st.st_uid != 0) {
        return unsafe(prefix, "it is a symbolic link owned by uid " + std::to_string(st.st_uid) +
                                  " (only root's links are followed)");
      }
      if (::stat(prefix.c_str(), &st) != 0) {
        return ServerError::with("cannot inspect " + prefix + ": " + sys_error(errno));
      }
    }
    if (!S_ISDIR(st.st_mode)) return ServerError::with(prefix + " exists and is not a directory");
    if (!trusted_owner(st.st_uid)) {
      return unsafe(prefix, "it is owned by uid " + std::to_string(st.st_uid) + "; only uid " +
                                std::to_string(::geteuid()) + " (this server's user) or root may own it");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      if (last) {
        return unsafe(prefix, "other users may write to it (mode " + mode_text(st.st_mode) + ")");
      }
      if ((st.st_mode & S_ISVTX) == 0) {
        return unsafe(
            prefix, "other users may write to it and it is not sticky (mode " + mode_text(st.st_mode) + ")");
      }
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

Result<void> set_socket_mode(const std::string& path, struct stat& st) {
  // Never follows a link: whoever can replace the socket file with one must not get another
  // file's mode changed by a server that may run as root.
  if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 || ::lstat(path.c_str(), &st) != 0) {
    return ServerError::with("cannot set the mode of " + path + ": " + sys_error(errno));
  }
  if (!S_ISSOCK(st.st_mode))
    return ServerError::with("cannot set the mode of " + path + ": it is no longer a socket");
  return {};
}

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
    if (auto r = prepare_dir(path.substr(0, slash)); !r) return r.error();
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
  if (auto r = set_socket_mode(path, st); !r) {
    ::unlink(path.c_str());
    return r.error();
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
