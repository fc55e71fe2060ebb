#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <quon/openrpc/envelope.hpp>
#include <quon/openrpc/error.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace quon::openrpc {

namespace asio = boost::asio;

/// HTTP over a Unix-domain stream socket: one fresh connection per call.
struct UnixSocket {
  std::string socket_path;
  std::string rpc_path = "/rpc";
};

/// HTTP(S) to an absolute URL through a shared, pooled client.
struct Http {
  std::string url;
};

/// Which carrier a transport uses, with its addressing.
using TransportType = std::variant<UnixSocket, Http>;

/// The HTTP client of the URL carrier; its library is loaded only when one is made.
class HttpClient;

/// One POST of `body` to `path` over a new connection to `socket_path`; the raw body of a 2xx reply.
/// Errors: Connection ("Failed to connect to "), Transport ("Failed to build request: ", "Request
/// failed: ", "Failed to read response body: ", "HTTP <status> from "). A connection that breaks
/// while writing or reading also gets one "OpenRPC transport: connection error: " line on stderr.
[[nodiscard]] asio::awaitable<Result<std::string>> http_post_unix(std::string_view socket_path,
                                                                  std::string_view path, std::string body);

/// One POST of `body` to `url` with `client`; the 2xx body with invalid UTF-8 replaced.
/// Errors: Transport ("HTTP client not initialized", "HTTP error: <status>"), or the client's
/// failure classified as Timeout, Connection or Transport.
[[nodiscard]] asio::awaitable<Result<std::string>> http_post_url(std::shared_ptr<HttpClient> client,
                                                                 std::string_view url, std::string body);

/// Makes the URL carrier's client. Errors: Connection with the client's own description.
[[nodiscard]] Result<std::shared_ptr<HttpClient>> make_http_client();

/// The carrier of every JSON-RPC call of both typed clients.
class OpenRpcTransport {
 public:
  /// Probes `path` with one connection that is closed at once without sending anything.
  /// Errors: Connection "Failed to connect to <path>: <os error> (os error N)".
  [[nodiscard]] static asio::awaitable<Result<OpenRpcTransport>> unix_socket(std::string path);

  /// A URL transport; the URL is not checked here. Errors: Connection if the client cannot be made.
  [[nodiscard]] static Result<OpenRpcTransport> http(std::string url);

  OpenRpcTransport(OpenRpcTransport&& other) noexcept
      : transport_type_(std::move(other.transport_type_)),
        client_(std::move(other.client_)),
        next_id_(other.next_id_.load()) {}
  OpenRpcTransport& operator=(OpenRpcTransport&&) = delete;
  OpenRpcTransport(const OpenRpcTransport&) = delete;

  /// One JSON-RPC call: takes the next id (consumed even on failure), writes the envelope, posts
  /// it through the carrier and parses the reply into R.
  template <ResultRecord R, Params P>
  [[nodiscard]] asio::awaitable<Result<R>> call(std::string_view method, P params) const {
    JsonRpcRequest<P> req{std::string(method), std::move(params), next_id_.fetch_add(1)};
    if (const auto* u = std::get_if<UnixSocket>(&transport_type_)) {
      co_return co_await call_unix_http<R>(u->socket_path, u->rpc_path, req);
    }
    co_return co_await call_http<R>(std::get<Http>(transport_type_).url, req);
  }

  /// Unix-socket branch of `call`.
  template <ResultRecord R, Params P>
  [[nodiscard]] static asio::awaitable<Result<R>> call_unix_http(std::string_view socket_path,
                                                                 std::string_view rpc_path,
                                                                 const JsonRpcRequest<P>& req) {
    std::string body;
    if (auto w = req.write_json(body); !w) co_return OpenRpcError::serialization(w.error().message);
    auto raw = co_await http_post_unix(socket_path, rpc_path, std::move(body));
    if (!raw) co_return raw.error();
    if (auto u = check_utf8_body(*raw); !u) co_return u.error();
    co_return parse_rpc_response<R>(*raw);
  }

  /// URL branch of `call`.
  template <ResultRecord R, Params P>
  [[nodiscard]] asio::awaitable<Result<R>> call_http(std::string_view url,
                                                     const JsonRpcRequest<P>& req) const {
    std::string body;
    if (auto w = req.write_json(body); !w) co_return OpenRpcError::serialization(w.error().message);
    auto text = co_await http_post_url(client_, url, std::move(body));
    if (!text) co_return text.error();
    co_return parse_rpc_response<R>(*text);
  }

  [[nodiscard]] const TransportType& transport_type() const { return transport_type_; }
  /// The id the next call will use.
  [[nodiscard]] std::uint64_t next_id() const { return next_id_.load(); }

 private:
  OpenRpcTransport(TransportType t, std::shared_ptr<HttpClient> client)
      : transport_type_(std::move(t)), client_(std::move(client)) {}

  TransportType transport_type_;
  std::shared_ptr<HttpClient> client_;
  mutable std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace quon::openrpc
