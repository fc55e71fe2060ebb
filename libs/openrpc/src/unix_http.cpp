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

// The common reply of a well-formed server (a 1.0 or 1.1 status line, plain fields, a body of a
// given length) is read here without Beast's parser: its first use builds a table of every field
// name it knows, 16 KiB and a tenth of a whole CLI run. Anything else (an interim answer, chunked
// or close-delimited bodies, folded or framing fields, any byte out of place) goes with the bytes
// read so far to Beast's parser, so every reply ends exactly as it would there. Hence the scan
// below asks "more" only of bytes that begin a reply it takes whole, where Beast would wait too.
enum class Scan { more, plain, other };

struct PlainHead {
  unsigned status = 0;
  std::size_t length = 0;  ///< of the body
  std::size_t size = 0;    ///< of the head, blank line included
};

// A longer head goes to Beast, which holds heads to 8 KiB; a longer body too, since Beast reserves
// the whole announced length up front and an absurd one fails there.
constexpr std::size_t kPlainHeadLimit = 4096;
constexpr std::uint64_t kPlainBodyLimit = 64 << 20;

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Text of a status line or a field value: no control but the tab.
bool is_text(unsigned char c) {
  return (c >= 0x20 && c != 0x7f) || c == '\t';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Text from `i` to its CRLF; `i` ends past the CRLF and `text` holds the text.
Scan text_line(std::string_view in, std::size_t& i, std::string_view& text) {
  const std::size_t first = i;
  while (i < in.size() && is_text(static_cast<unsigned char>(in[i]))) ++i;
  if (i == in.size()) return Scan::more;
  if (in[i] != '\r') return Scan::other;
  if (i + 1 == in.size()) return Scan::more;
  if (in[i + 1] != '\n') return Scan::other;
  text = in.substr(first, i - first);
  i += 2;
  return Scan::plain;
}

Scan scan_head(std::string_view in, PlainHead& head) {
  std::size_t i = 0;
  // "HTTP/1.0 " or "HTTP/1.1 ", three digits and a space.
  for (const char c : std::string_view("HTTP/1.")) {
    if (i == in.size()) return Scan::more;
    if (in[i++] != c) return Scan::other;
  }
  if (i == in.size()) return Scan::more;
  if (in[i] != '0' && in[i] != '1') return Scan::other;
  if (++i == in.size()) return Scan::more;
  if (in[i++] != ' ') return Scan::other;
  unsigned status = 0;
  for (int k = 0; k < 3; ++k, ++i) {
    if (i == in.size()) return Scan::more;
    if (in[i] < '0' || in[i] > '9') return Scan::other;
    status = status * 10 + static_cast<unsigned>(in[i] - '0');
  }
  if (i == in.size()) return Scan::more;
  if (in[i++] != ' ') return Scan::other;
  std::string_view text;
  if (const Scan s = text_line(in, i, text); s != Scan::plain) return s;

  std::optional<std::uint64_t> length;
  for (;;) {
    if (i == in.size()) return Scan::more;
    if (in[i] == '\r') {
      if (i + 1 == in.size()) return Scan::more;
      if (in[i + 1] != '\n') return Scan::other;
      i += 2;
      break;
    }
    const std::size_t first = i;
    while (i < in.size() && is_tchar(static_cast<unsigned char>(in[i]))) ++i;
    if (i == in.size()) return Scan::more;
    if (in[i] != ':' || i == first) return Scan::other;
    const std::string_view name = in.substr(first, i - first);
    ++i;
    while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
    if (const Scan s = text_line(in, i, text); s != Scan::plain) return s;
    // A line that starts with a space continues the field.
    if (i == in.size()) return Scan::more;
    if (in[i] == ' ' || in[i] == '\t') return Scan::other;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);

    if (iequals(name, "content-length")) {
      if (length || text.empty() || text.size() > 9) return Scan::other;
      std::uint64_t v = 0;
      for (const char c : text) {
        if (c < '0' || c > '9') return Scan::other;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      length = v;
    } else if (iequals(name, "transfer-encoding") || iequals(name, "upgrade")) {
      return Scan::other;
    } else if (iequals(name, "connection") || iequals(name, "proxy-connection")) {
      if (text.empty()) return Scan::other;
      for (const char c : text) {
        if (!is_tchar(static_cast<unsigned char>(c))) return Scan::other;
      }
    }
  }
  // Interim answers, and the answers that never have a body, are Beast's to read.
  if (!length || *length > kPlainBodyLimit || status / 100 == 1 || status == 204 || status == 304) {
    return Scan::other;
  }
  head = PlainHead{status, static_cast<std::size_t>(*length), i};
  return Scan::plain;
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

  const auto head_failed = [](const error_code& ec) {
    report_connection_error(ec);
    return OpenRpcError::transport("Request failed: " + describe(ec));
  };
  const auto body_failed = [](const error_code& ec) {
    report_connection_error(ec);
    return OpenRpcError::transport("Failed to read response body: " + describe(ec));
  };

  // Room for a whole head and a typical reply in the first read.
  constexpr std::size_t kFirstRead = 8192;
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
      co_return head_failed(ec);
    }
    scan = scan_head(std::string_view(first.get(), got), plain);
    if (scan == Scan::more && got >= kPlainHeadLimit) scan = Scan::other;
  }

  unsigned status = 0;
  std::string reply;
  if (scan == Scan::plain && plain.size <= kPlainHeadLimit) {
    status = plain.status;
    const std::size_t here = std::min(got - plain.size, plain.length);
    reply.resize(plain.length);
    std::memcpy(reply.data(), first.get() + plain.size, here);
    if (here < plain.length) {
      auto [ec, n] =
          co_await asio::async_read(*sock, asio::buffer(reply.data() + here, plain.length - here), as_result);
      if (ec) co_return body_failed(ec == asio::error::eof ? http::error::partial_message : ec);
    }
  } else {
    boost::beast::flat_buffer buffer;
    const auto seen = buffer.prepare(std::max(got, kFirstRead));
    std::memcpy(seen.data(), first.get(), got);
    buffer.commit(got);
    std::optional<http::response_parser<http::string_body>> parser;
    for (;;) {
      parser.emplace();
      parser->body_limit(boost::none);
      if (auto [ec, n] = co_await http::async_read_header(*sock, buffer, *parser, as_result); ec) {
        co_return head_failed(ec);
      }
      // Interim 1xx answers precede the real one (101 would switch protocols: treat it as final).
      status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
    }
    if (auto [ec, n] = co_await http::async_read(*sock, buffer, *parser, as_result); ec)
      co_return body_failed(ec);
    reply = std::move(parser->get().body());
  }

  if (status >= 200 && status <= 299) co_return reply;

  std::string m = "HTTP ";
  m += detail::status_text(status);
  m += " from ";
  m += path;
  m += ": ";
  m += json::utf8_lossy(reply);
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
