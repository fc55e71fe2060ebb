#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <quon/testing/deadline.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace quon::testing {

/// A blocking Unix-socket client whose every read and write gives up after `timeout`.
class RawClient {
 public:
  explicit RawClient(const std::string& path, std::chrono::seconds timeout = kMaxTestWaitTime) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected_) error_ = errno;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int connect_error() const { return error_; }

  /// Writes all of `bytes`; false when the peer stopped reading or closed.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Everything until the peer closes (or the timeout passes; then `timed_out()` is true).
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  /// Reads one response with a Content-Length (or none: 204) and returns head plus body.
  std::string read_response() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) return out;
      out += c;
    }
    std::size_t len = 0;
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      if (auto p = out.find(key); p != std::string::npos) len = std::stoul(out.substr(p + std::strlen(key)));
    }
    std::string body(len, '\0');
    std::size_t got = 0;
    while (got < len) {
      const ssize_t n = ::recv(fd_, body.data() + got, len - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    return out + body;
  }

  [[nodiscard]] bool timed_out() const { return timed_out_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
  int error_ = 0;
};

/// The request exactly as the CLI sends it.
inline std::string cli_request(std::string_view body) {
  std::string req =
      "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: ";
  req += std::to_string(body.size());
  req += "\r\n\r\n";
  req += body;
  return req;
}

}  // namespace quon::testing
