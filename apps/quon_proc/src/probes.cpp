/*
 * Runs one health check as a coroutine and turns its outcome into a ProbeResult. run_probe races
 * dispatch_probe against a timer, and dispatch_probe picks the routine for the probe's kind:
 * JSON-RPC over a Unix socket or a URL, a plain HTTP GET, or a bare TCP connect. The routines
 * share no state and open a new connection for each check. Expected failures, such as a refused
 * connection or a bad status, travel back as ordinary return values with a reason, and the race in
 * run_probe depends on that.
 */
#include "probes.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <quon/env/error.hpp>
#include <quon/json/json.hpp>
#include <quon/openrpc/transport.hpp>
#include <variant>

namespace quon::proc {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
// Makes an operation yield its error code in a tuple instead of throwing, so that a refused or
// cancelled operation becomes a ProbeResult at the place where the reason is known.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// System codes are errno values and get the same wording as the errno failures reported here;
// codes of other categories, such as HTTP parse errors, are not errno values and keep their own
// message.
std::string os_reason(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? env::os_error(ec.value()) : ec.message();
}

// rpc.health on the server's socket, spoken here rather than through the RPC transport: a check
// cut short by its time-out is cancelled mid-read, and the transport reports every read that
// fails on standard error, which is the supervisor's log. The time-out is reported once, as the
// check's own failure, when the service's health changes.
asio::awaitable<ProbeResult> rpc_health_socket(const std::string& path) {
  using stream_protocol = asio::local::stream_protocol;
  const std::string failed_to_connect = "Connection error: Failed to connect to " + path + ": ";
  // sun_path must also hold the terminating NUL, so with an array of 108 bytes a path of 107 fits
  // and one of 108 is refused. Without this test the endpoint constructor below would throw.
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    co_return ProbeResult{false, failed_to_connect + env::os_error(ENAMETOOLONG)};
  stream_protocol::socket sock(co_await asio::this_coro::executor);
  // Close-on-exec: a service launched meanwhile must not inherit the check's connection.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return ProbeResult{false, failed_to_connect + env::os_error(errno)};
  boost::system::error_code aec;
  sock.assign(stream_protocol(), fd, aec);
  // The socket owns the descriptor only once assign succeeds; until then it must be closed by
  // hand, or each failed check would leak one.
  if (aec) {
    ::close(fd);
    co_return ProbeResult{false, failed_to_connect + os_reason(aec)};
  }
  if (auto [ec] = co_await sock.async_connect(stream_protocol::endpoint(path), as_result); ec)
    co_return ProbeResult{false, failed_to_connect + os_reason(ec)};
  http::request<http::string_body> req{http::verb::post, "/rpc", 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"jsonrpc":"2.0","id":1,"method":"rpc.health","params":{}})";
  // Sets Content-Length from the body, so it must come after the body is filled in.
  req.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(sock, req, as_result); ec)
    co_return ProbeResult{false, "request to " + path + " failed: " + os_reason(ec)};
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (auto [ec, n] = co_await http::async_read(sock, buf, res, as_result); ec)
    co_return ProbeResult{false, "reply from " + path + ": " + os_reason(ec)};
  const unsigned status = res.result_int();
  // The status is judged before the body, so an error page is reported as, say, "HTTP 503 from
  // ..." and not as bad JSON.
  if (status < 200 || status >= 300)
    co_return ProbeResult{false, "HTTP " + std::to_string(status) + " from " + path};
  auto reply = json::parse(res.body());
  if (!reply || !reply->is_object())
    co_return ProbeResult{false, "the reply from " + path + " is not JSON-RPC"};
  // The presence of "result" is enough: its value is not looked at, so even a null result counts
  // as healthy.
  if (reply->contains("result")) co_return ProbeResult{true, {}};
  const auto error = reply->find("error");
  // The code is dumped as JSON, whatever its type: code -32601 with message "Method not found"
  // gives "RPC error -32601: Method not found". A missing code shows as 0 and a missing message as
  // empty text.
  if (error != reply->end() && error->is_object())
    co_return ProbeResult{false, "RPC error " + error->value("code", json::Value(0)).dump() + ": " +
                                     error->value("message", std::string())};
  co_return ProbeResult{false, "the reply from " + path + " has no result"};
}

// Here the RPC transport does the work: a URL it rejects and a call that fails both end as an
// unhealthy result carrying the transport's own text. As with the socket check, the value returned
// by the call is ignored.
asio::awaitable<ProbeResult> rpc_health_url(const std::string& url) {
  auto t = openrpc::OpenRpcTransport::http(url);
  if (!t) co_return ProbeResult{false, t.error().display()};
  auto r = co_await t->call<json::Value>("rpc.health", json::Value::object());
  if (r) co_return ProbeResult{true, {}};
  co_return ProbeResult{false, r.error().display()};
}

struct UrlParts {
  std::string host;
  std::string port = "80";
  std::string target = "/";
};

std::optional<UrlParts> split_url(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  UrlParts u;
  const auto slash = url.find('/');
  // Without a slash `slash` is npos, so substr takes all that is left and the target stays "/".
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) u.target = std::string(url.substr(slash));
  // An IPv6 address holds colons itself, so the port is looked for after the closing bracket:
  // "[::1]:9000" gives host "::1" and port "9000".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      u.port = std::string(authority.substr(close + 2));
  } else {
    // With no colon this is npos: the whole authority is the host and the port stays "80".
    const auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

asio::awaitable<ProbeResult> http_get(const std::string& url) {
  auto u = split_url(url);
  if (!u) co_return ProbeResult{false, "cannot read the URL " + url};
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // The port is passed on as text, so it is the resolver that rejects one it cannot use.
  auto [rec, endpoints] = co_await resolver.async_resolve(u->host, u->port, as_result);
  if (rec) co_return ProbeResult{false, "resolve " + u->host + ": " + rec.message()};
  tcp::socket sock(ex);
  // Tries the resolved endpoints in turn until one accepts, so a name with several addresses needs
  // just one that answers.
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, as_result);
  if (cec) co_return ProbeResult{false, "connect " + url + ": " + cec.message()};
  http::request<http::empty_body> req{http::verb::get, u->target, 11};
  req.set(http::field::host, u->host);
  // One request per connection: the server is told not to keep it open.
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(sock, req, as_result);
  if (wec) co_return ProbeResult{false, "request " + url + ": " + wec.message()};
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [hec, hn] = co_await http::async_read(sock, buf, res, as_result);
  if (hec) co_return ProbeResult{false, "response " + url + ": " + hec.message()};
  const unsigned status = res.result_int();
  // Redirects are not followed, so a 301 is a failure just as a 500 is.
  if (status >= 200 && status < 300) co_return ProbeResult{true, {}};
  co_return ProbeResult{false, "HTTP " + std::to_string(status) + " from " + url};
}

// An accepted connection is the whole proof: nothing is sent, and the socket closes on return. It
// tries IPv4 loopback alone, so a service listening just on ::1 fails this check.
asio::awaitable<ProbeResult> tcp_connect(std::int64_t port) {
  tcp::socket sock(co_await asio::this_coro::executor);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  auto [ec] = co_await sock.async_connect(ep, as_result);
  if (ec) co_return ProbeResult{false, "connect 127.0.0.1:" + std::to_string(port) + ": " + ec.message()};
  co_return ProbeResult{true, {}};
}

// `p` is held by reference across suspensions, so it must outlive the awaited check. The switch
// has no default, which lets a compiler warn when a new kind is not handled; the last line answers
// for a value outside the enum.
asio::awaitable<ProbeResult> dispatch_probe(const supervisor::Probe& p) {
  switch (p.kind) {
    case supervisor::ProbeKind::openrpc_socket:
      co_return co_await rpc_health_socket(p.target);
    case supervisor::ProbeKind::openrpc_http_url:
      co_return co_await rpc_health_url(p.target);
    case supervisor::ProbeKind::http_url:
      co_return co_await http_get(p.target);
    case supervisor::ProbeKind::tcp_port:
      co_return co_await tcp_connect(p.port);
  }
  co_return ProbeResult{false, "unknown check"};
}

}  // namespace

asio::awaitable<ProbeResult> run_probe(const supervisor::Probe& p) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(p.timing.timeout);
  // The loser is cancelled: a check that hangs ends with the timer.
  auto r = co_await (dispatch_probe(p) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(r);
  // The timer won: a timeout count of 2000 reads "no answer within 2000 ms".
  co_return ProbeResult{false, "no answer within " + std::to_string(p.timing.timeout.count()) + " ms"};
}

}  // namespace quon::proc
