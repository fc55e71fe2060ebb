#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <quon/rpc_server/method_table.hpp>
#include <string>
#include <string_view>

namespace quon::rpc_server {

/// Size limits of one HTTP request.
struct Limits {
  std::size_t header_limit = 16 * 1024;         ///< request line plus headers; beyond it: 431
  std::uint64_t body_limit = 32 * 1024 * 1024;  ///< body bytes; beyond it: 413
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

/// The only request target served.
inline constexpr std::string_view kRpcTarget = "/rpc";

/// Answers one JSON-RPC body: a request object or a batch (array) of them, handled in order.
/// Returns the compact response text, or nothing when every request was a notification (no "id").
/// Never fails: every problem becomes an error object (-32700, -32600, -32601, -32603 or the handler's).
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> dispatch(const MethodTable& table,
                                                                          std::string_view body,
                                                                          const RequestContext& ctx);

/// Routes one complete HTTP request: POST /rpc is dispatched (200 with the JSON-RPC reply, 204 when
/// there is nothing to send back); any other target is 404, another method on /rpc is 405.
[[nodiscard]] boost::asio::awaitable<Response> handle_request(const MethodTable& table, const Request& req,
                                                              const RequestContext& ctx);

/// Body bytes a request without a valid key may send on a network door (enough for `rpc.health`).
inline constexpr std::uint64_t kKeylessBodyLimit = 64 * 1024;

/// On a network door (`ctx.keys` set), the 401 to send as soon as the head of `req` is read: it
/// has no valid key and its body could not be a call that needs none (not POST /rpc, or more than
/// `kKeylessBodyLimit` bytes), so the body is not read at all. Nothing otherwise.
[[nodiscard]] std::optional<Response> refuse_before_body(const Request& req,
                                                         std::optional<std::uint64_t> length,
                                                         const RequestContext& ctx);

/// The reply to a request that could not be read: 413 (body limit), 431 (head limit), 400 otherwise.
/// It always closes the connection.
[[nodiscard]] Response read_error_response(boost::system::error_code ec);

/// Sets the limits (and a bounded body) on a fresh parser.
void apply_limits(RequestParser& parser, const Limits& limits);

}  // namespace quon::rpc_server
