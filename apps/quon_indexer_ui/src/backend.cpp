/*
 * Reaches the search server over its Unix socket in two ways. JSON-RPC calls share one lazily made
 * SDK client, which call and add_batch both get from client(), while metrics opens a socket of its
 * own for a plain HTTP GET and bounds it with a timer. Failed steps come back as error results for
 * the caller to check. The shared client has no lock, hence the single thread.
 */
#include "backend.hpp"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

namespace quon::ui {

// Only db is escaped; items goes in verbatim, so the caller must have joined whole JSON texts with
// commas. With db a and items 1,2 the text is {"db":"a","documents":[1,2]}; empty items give an
// empty array. On an error, out keeps what was already appended.
json::Result<void> RawBatchInput::write_json(std::string& out) const {
  out += R"({"db":)";
  if (auto r = json::write_string(out, db); !r) return r;
  out += R"(,"documents":[)";
  out += items;
  out += "]}";
  return {};
}

boost::asio::awaitable<openrpc::Result<const index_sdk::QuonIndexAPIClient*>> SearchBackend::client() {
  if (!client_) {
    auto t = co_await openrpc::OpenRpcTransport::unix_socket(socket_);
    if (!t) co_return t.error();
    // Another request may have made it while this one waited.
    if (!client_) client_.emplace(std::move(*t));
  }
  // The pointer stays valid for this object's lifetime, as client_ is never reset once set.
  co_return &*client_;
}

boost::asio::awaitable<openrpc::Result<json::Value>> SearchBackend::call(std::string_view method,
                                                                         json::Value params) {
  auto c = co_await client();
  if (!c) co_return c.error();
  co_return co_await (*c)->transport().call<json::Value>(method, std::move(params));
}

boost::asio::awaitable<openrpc::Result<std::string>> SearchBackend::metrics(
    std::chrono::steady_clock::duration deadline) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  using stream_protocol = asio::local::stream_protocol;
  constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
  using openrpc::OpenRpcError;

  // The path needs room for its terminating null: where sun_path has 108 bytes, as on Linux, 107
  // is the longest accepted.
  if (socket_.size() >= sizeof(sockaddr_un::sun_path))
    co_return OpenRpcError::connection("the socket path is too long: " + socket_);
  const auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<stream_protocol::socket>(ex);
  // A server that accepts and never answers must not hold the sampler: the socket closes at the deadline.
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  // The handler shares ownership of the socket because it may run after this coroutine has ended.
  timer->async_wait([sock](const boost::system::error_code& ec) {
    if (!ec) sock->close();
  });
  // Cancels on every co_return; otherwise the pending wait would keep the socket alive until the
  // deadline.
  struct Cancel {
    std::shared_ptr<asio::steady_timer> t;
    ~Cancel() { t->cancel(); }
  } cancel{timer};

  auto [cec] = co_await sock->async_connect(stream_protocol::endpoint(socket_), as_result);
  if (cec) co_return OpenRpcError::connection("cannot connect to " + socket_ + ": " + cec.message());
  const std::string_view request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  auto [wec, written] = co_await asio::async_write(*sock, asio::buffer(request), as_result);
  if (wec) co_return OpenRpcError::transport("GET /metrics: " + wec.message());
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  auto [rec, read] = co_await http::async_read(*sock, buf, parser, as_result);
  if (rec) co_return OpenRpcError::transport("GET /metrics: " + rec.message());
  if (parser.get().result_int() != 200)
    co_return OpenRpcError::transport("GET /metrics: HTTP " + std::to_string(parser.get().result_int()));
  co_return std::move(parser.get().body());
}

boost::asio::awaitable<openrpc::Result<json::Value>> SearchBackend::add_batch(RawBatchInput params) {
  auto c = co_await client();
  if (!c) co_return c.error();
  co_return co_await (*c)->transport().call<json::Value>("doc.add_batch", std::move(params));
}

}  // namespace quon::ui
