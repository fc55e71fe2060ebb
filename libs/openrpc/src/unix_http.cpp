#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <quon/env/error.hpp>
#include <quon/openrpc/transport.hpp>

#include "status_text.hpp"

namespace quon::openrpc {

namespace {

namespace http = boost::beast::http;
using stream_protocol = asio::local::stream_protocol;
using boost::system::error_code;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

OpenRpcError connect_failed(std::string_view path, const error_code& ec) {
  std::string m = "Failed to connect to ";
  m += path;
  m += ": ";
  // Asio reports OS failures in the system category, whose value is the errno.
  if (ec.category() == boost::system::system_category()) {
    m += env::os_error(ec.value());
  } else {
    m += ec.message();
  }
  return OpenRpcError::connection(std::move(m));
}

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
  if (aec) {
    ::close(fd);
    co_return connect_failed(path, aec);
  }
  auto [ec] = co_await sock.async_connect(stream_protocol::endpoint(path), as_result);
  if (ec) co_return connect_failed(path, ec);
  co_return std::move(sock);
}

// An origin-form request target: '/' then visible ASCII only (no spaces, controls or DEL).
std::optional<std::string> invalid_target(std::string_view target) {
  if (target.empty()) return "empty request target";
  if (target.front() != '/') return "request target must start with '/'";
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return "invalid character in request target";
  }
  return std::nullopt;
}

// Beast's "end of stream" / "partial message" say less than what happened to the exchange.
std::string describe(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return "connection closed before message completed";
  }
  return ec.message();
}

void report_connection_error(const error_code& ec) {
  std::string line = "OpenRPC transport: connection error: ";
  line += describe(ec);
  line += '\n';
  // One write keeps the line whole when other threads print too.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Result<void> check_utf8_body(std::string_view body) {
  std::string e = json::utf8_error(body);
  if (e.empty()) return {};
  return OpenRpcError::deserialization("Response is not valid UTF-8: " + e);
}

asio::awaitable<Result<std::string>> http_post_unix(std::string_view socket_path, std::string_view path,
                                                    std::string body) {
  auto sock = co_await connect_unix(socket_path);
  if (!sock) co_return sock.error();

  if (auto why = invalid_target(path)) co_return OpenRpcError::transport("Failed to build request: " + *why);

  std::string head;
  head.reserve(112 + path.size());
  head += "POST ";
  head += path;
  head += " HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: ";
  head += std::to_string(body.size());
  head += "\r\n\r\n";

  // Head and body leave in one gathered write.
  const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
  if (auto [ec, n] = co_await asio::async_write(*sock, request, as_result); ec) {
    report_connection_error(ec);
    co_return OpenRpcError::transport("Request failed: " + describe(ec));
  }

  boost::beast::flat_buffer buffer;
  // Room for a whole head and a typical reply in the first read (Beast starts at 512 bytes).
  buffer.reserve(8192);
  std::optional<http::response_parser<http::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    if (auto [ec, n] = co_await http::async_read_header(*sock, buffer, *parser, as_result); ec) {
      report_connection_error(ec);
      co_return OpenRpcError::transport("Request failed: " + describe(ec));
    }
    // Interim 1xx answers precede the real one (101 would switch protocols: treat it as final).
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  if (auto [ec, n] = co_await http::async_read(*sock, buffer, *parser, as_result); ec) {
    report_connection_error(ec);
    co_return OpenRpcError::transport("Failed to read response body: " + describe(ec));
  }

  auto& res = parser->get();
  const unsigned status = res.result_int();
  if (status >= 200 && status <= 299) co_return std::move(res.body());

  std::string m = "HTTP ";
  m += detail::status_text(status);
  m += " from ";
  m += path;
  m += ": ";
  m += json::utf8_lossy(res.body());
  co_return OpenRpcError::transport(std::move(m));
}

asio::awaitable<Result<OpenRpcTransport>> OpenRpcTransport::unix_socket(std::string path) {
  {
    // The probe only proves something listens; it is closed at once, nothing sent.
    auto probe = co_await connect_unix(path);
    if (!probe) co_return probe.error();
  }
  co_return OpenRpcTransport(UnixSocket{std::move(path), "/rpc"}, nullptr);
}

}  // namespace quon::openrpc
