/*
 * Sends one HTTP POST over a fresh Unix socket connection as a coroutine and returns the reply
 * body or an error. The reply's first bytes are collected in a local buffer and scanned; a plain
 * head lets the body be read straight into the result string, and anything else is replayed into
 * Beast's parser. Both ways meet in judge_reply, so the status decides the outcome in one place.
 * The connection is never reused: it closes when the coroutine's socket is destroyed.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <quon/env/error.hpp>
#include <quon/openrpc/transport.hpp>

#include "reply_head.hpp"

namespace quon::openrpc {

namespace {

namespace http = boost::beast::http;
using stream_protocol = asio::local::stream_protocol;
using boost::system::error_code;
// Awaited operations hand back their error code in a tuple instead of throwing, so each failure
// can be worded where it happens.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
using detail::connect_failed;
using detail::PlainHead;
using detail::Scan;

// Opens a connected socket; the path is used verbatim (relative paths against the cwd).
asio::awaitable<Result<stream_protocol::socket>> connect_unix(std::string_view path) {
  stream_protocol::socket sock(co_await asio::this_coro::executor);
  // Asio's endpoint throws on an over-long path; report what connect(2) would.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return connect_failed(path, error_code(ENAMETOOLONG, boost::system::system_category()));
  }
  // Close-on-exec, so that a program that starts children does not hand them our connections.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return connect_failed(path, error_code(errno, boost::system::system_category()));
  error_code aec;
  sock.assign(stream_protocol(), fd, aec);
  // A failed assign leaves the descriptor with us, so it must be closed by hand; after a
  // successful one the socket owns it.
  if (aec) {
    ::close(fd);
    co_return connect_failed(path, aec);
  }
  auto [ec] = co_await sock.async_connect(stream_protocol::endpoint(path), as_result);
  if (ec) co_return connect_failed(path, ec);
  co_return std::move(sock);
}

}  // namespace

// `socket_path` and `path` are views, so the caller's strings must outlive the awaitable; `body`
// is held by the coroutine itself. The connection is opened before the target is checked, so with
// both at fault the connect error is the one reported.
asio::awaitable<Result<std::string>> http_post_unix(std::string_view socket_path, std::string_view path,
                                                    std::string body) {
  auto sock = co_await connect_unix(socket_path);
  if (!sock) co_return sock.error();

  if (auto why = detail::invalid_target(path))
    co_return OpenRpcError::transport("Failed to build request: " + *why);

  const std::string head = detail::request_head(path, body.size());

  // Head and body leave in one gathered write.
  const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
  if (auto [ec, n] = co_await asio::async_write(*sock, request, as_result); ec) {
    co_return detail::request_failed(ec);
  }

  using detail::kFirstRead;
  const auto first = std::make_unique_for_overwrite<char[]>(kFirstRead);
  std::size_t got = 0;
  PlainHead plain;
  Scan scan = Scan::more;
  while (scan == Scan::more) {
    auto [ec, n] =
        co_await sock->async_read_some(asio::buffer(first.get() + got, kFirstRead - got), as_result);
    got += n;
    if (ec) {
      // What is here begins a plain reply, which Beast would have taken too and be waiting on.
      if (ec == asio::error::eof) ec = got == 0 ? http::error::end_of_stream : http::error::partial_message;
      co_return detail::request_failed(ec);
    }
    scan = detail::scan_head(std::string_view(first.get(), got), plain);
    // Going round again means fewer than 4096 bytes are here, so the 8192-byte buffer always has
    // room and the next read is never of size zero.
    if (scan == Scan::more && got >= detail::kPlainHeadLimit) scan = Scan::other;
  }

  unsigned status = 0;
  std::string reply;
  // The size is checked again because a single read can bring a complete head of, say, 5000 bytes,
  // which scans as plain without ever passing the check in the loop.
  if (scan == Scan::plain && plain.size <= detail::kPlainHeadLimit) {
    status = plain.status;
    // With 60 bytes read, a 38-byte head and a length of 100, 22 body bytes are copied and 78 are
    // still to be read. Bytes beyond the announced length are dropped.
    const std::size_t here = std::min(got - plain.size, plain.length);
    reply.resize(plain.length);
    std::memcpy(reply.data(), first.get() + plain.size, here);
    if (here < plain.length) {
      auto [ec, n] =
          co_await asio::async_read(*sock, asio::buffer(reply.data() + here, plain.length - here), as_result);
      if (ec) co_return detail::body_failed(ec == asio::error::eof ? http::error::partial_message : ec);
    }
  } else {
    boost::beast::flat_buffer buffer;
    // These bytes have already left the socket, so Beast must find them in its buffer or it would
    // start in the middle of the reply.
    const auto seen = buffer.prepare(std::max(got, kFirstRead));
    std::memcpy(seen.data(), first.get(), got);
    buffer.commit(got);
    std::optional<http::response_parser<http::string_body>> parser;
    for (;;) {
      // A parser reads one message only, so each interim answer needs a new one. `buffer` stays,
      // as it may already hold the start of the next answer.
      parser.emplace();
      parser->body_limit(boost::none);
      if (auto [ec, n] = co_await http::async_read_header(*sock, buffer, *parser, as_result); ec) {
        co_return detail::request_failed(ec);
      }
      // Interim 1xx answers precede the real one (101 would switch protocols: treat it as final).
      status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
    }
    // The same parser carries on after its header, so only the body is read here.
    if (auto [ec, n] = co_await http::async_read(*sock, buffer, *parser, as_result); ec)
      co_return detail::body_failed(ec);
    reply = std::move(parser->get().body());
  }

  co_return detail::judge_reply(status, path, std::move(reply));
}

asio::awaitable<Result<OpenRpcTransport>> OpenRpcTransport::unix_socket(std::string path) {
  {
    // The probe only proves something listens; it is closed at once, nothing sent.
    auto probe = co_await connect_unix(path);
    if (!probe) co_return probe.error();
  }
  // `path` is moved only now, since the probe above reads it through a view.
  co_return OpenRpcTransport(UnixSocket{std::move(path), "/rpc"}, nullptr);
}

}  // namespace quon::openrpc
