#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <quon/env/fd.hpp>
#include <quon/openrpc/blocking.hpp>

#include "reply_head.hpp"

namespace quon::openrpc {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

error_code os_failure(int e) {
  return {e, boost::system::system_category()};
}

// One connected Unix stream socket, closed with its scope. Reads and writes block; their failures
// are the codes the runtime's socket reports for the same events.
class UnixConnection {
 public:
  // The path is used verbatim (relative paths against the cwd).
  static Result<UnixConnection> connect(std::string_view path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) return detail::connect_failed(path, os_failure(ENAMETOOLONG));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Close-on-exec, so that a program that starts children does not hand them our connections.
    env::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return detail::connect_failed(path, os_failure(errno));
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      if (errno != EINTR) return detail::connect_failed(path, os_failure(errno));
      // An interrupted connect goes on by itself; its outcome comes once the socket is writable.
      if (const int e = finish_interrupted_connect(fd.get()); e != 0) {
        return detail::connect_failed(path, os_failure(e));
      }
    }
    return UnixConnection(std::move(fd));
  }

  /// Writes both pieces whole, in one gathered write when the socket takes it.
  error_code write_all(std::string_view head, std::string_view body) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    iovec* next = parts;
    std::size_t left = 2;
    while (left > 0) {
      msghdr msg{};
      msg.msg_iov = next;
      msg.msg_iovlen = left;
      // A peer that went away is an error of this write, not a signal that ends the process.
      const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      auto done = static_cast<std::size_t>(n);
      while (left > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
    return {};
  }

  /// Some bytes into `to`; the end of the stream is asio's eof, as from the runtime's socket.
  std::size_t read_some(char* to, std::size_t size, error_code& ec) {
    ec = {};
    if (size == 0) return 0;
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), to, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno != EINTR) {
        ec = os_failure(errno);
        return 0;
      }
    }
  }

  /// Exactly `size` bytes into `to`, or the failure that stopped them.
  error_code read_exactly(char* to, std::size_t size) {
    error_code ec;
    while (size > 0) {
      const std::size_t n = read_some(to, size, ec);
      if (ec) return ec;
      to += n;
      size -= n;
    }
    return {};
  }

 private:
  explicit UnixConnection(env::Fd fd) : fd_(std::move(fd)) {}

  static int finish_interrupted_connect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return errno;
    }
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return errno;
    return e;
  }

  env::Fd fd_;
};

// The connection as Beast's synchronous reads want a stream.
struct BeastStream {
  UnixConnection* conn;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return conn->read_some(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }

  // Beast's stream check asks for the throwing form too; the reads here never use it.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace

Result<void> probe_unix_blocking(std::string_view socket_path) {
  // The probe only proves something listens; it is closed at once, nothing sent.
  auto probe = UnixConnection::connect(socket_path);
  if (!probe) return probe.error();
  return {};
}

Result<std::string> http_post_unix_blocking(std::string_view socket_path, std::string_view path,
                                            std::string_view body) {
  auto conn = UnixConnection::connect(socket_path);
  if (!conn) return conn.error();

  if (auto why = detail::invalid_target(path))
    return OpenRpcError::transport("Failed to build request: " + *why);

  const std::string head = detail::request_head(path, body.size());
  if (const auto ec = conn->write_all(head, body)) return detail::request_failed(ec);

  using detail::kFirstRead;
  using detail::Scan;
  const auto first = std::make_unique_for_overwrite<char[]>(kFirstRead);
  std::size_t got = 0;
  detail::PlainHead plain;
  Scan scan = Scan::more;
  while (scan == Scan::more) {
    error_code ec;
    got += conn->read_some(first.get() + got, kFirstRead - got, ec);
    if (ec) {
      // What is here begins a plain reply, which Beast would have taken too and be waiting on.
      if (ec == boost::asio::error::eof)
        ec = got == 0 ? http::error::end_of_stream : http::error::partial_message;
      return detail::request_failed(ec);
    }
    scan = detail::scan_head(std::string_view(first.get(), got), plain);
    if (scan == Scan::more && got >= detail::kPlainHeadLimit) scan = Scan::other;
  }

  unsigned status = 0;
  std::string reply;
  if (scan == Scan::plain && plain.size <= detail::kPlainHeadLimit) {
    status = plain.status;
    const std::size_t here = std::min(got - plain.size, plain.length);
    reply.resize(plain.length);
    std::memcpy(reply.data(), first.get() + plain.size, here);
    if (here < plain.length) {
      if (auto ec = conn->read_exactly(reply.data() + here, plain.length - here)) {
        return detail::body_failed(ec == boost::asio::error::eof ? http::error::partial_message : ec);
      }
    }
  } else {
    boost::beast::flat_buffer buffer;
    const auto seen = buffer.prepare(std::max(got, kFirstRead));
    std::memcpy(seen.data(), first.get(), got);
    buffer.commit(got);
    BeastStream stream{&*conn};
    std::optional<http::response_parser<http::string_body>> parser;
    error_code ec;
    for (;;) {
      parser.emplace();
      parser->body_limit(boost::none);
      http::read_header(stream, buffer, *parser, ec);
      if (ec) return detail::request_failed(ec);
      // Interim 1xx answers precede the real one (101 would switch protocols: treat it as final).
      status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
    }
    http::read(stream, buffer, *parser, ec);
    if (ec) return detail::body_failed(ec);
    reply = std::move(parser->get().body());
  }

  return detail::judge_reply(status, path, std::move(reply));
}

}  // namespace quon::openrpc
