#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <quon/json/json.hpp>
#include <string>
#include <utility>

namespace quon::rpc_server {

/// The JSON-RPC 2.0 error codes this server answers with.
namespace code {
inline constexpr std::int64_t kParseError = -32700;      ///< body is not JSON
inline constexpr std::int64_t kInvalidRequest = -32600;  ///< JSON, but not a request object
inline constexpr std::int64_t kMethodNotFound = -32601;  ///< no such method in the table
inline constexpr std::int64_t kInvalidParams = -32602;   ///< the method rejected its params
inline constexpr std::int64_t kInternalError = -32603;   ///< the server failed
inline constexpr std::int64_t kScopeDenied = -32003;     ///< the key's scope does not cover the method
}  // namespace code

/// A JSON-RPC error object: {"code":..,"message":..,"data":..}; `data` is left out when absent.
struct RpcError {
  std::int64_t code = code::kInternalError;
  std::string message;
  std::optional<json::Value> data;

  // Not an aggregate: otherwise a json::Value would convert to it, and HandlerResult could not tell
  // a result from an error.
  RpcError() = default;

  static RpcError make(std::int64_t c, std::string m, std::optional<json::Value> d = std::nullopt) {
    RpcError e;
    e.code = c;
    e.message = std::move(m);
    e.data = std::move(d);
    return e;
  }
  static RpcError invalid_params(std::string m) { return make(code::kInvalidParams, std::move(m)); }
  static RpcError internal(std::string m) { return make(code::kInternalError, std::move(m)); }

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

/// What a method handler returns: the `result` value or an error object.
using HandlerResult = boost::system::result<json::Value, RpcError>;

/// A result a handler has already written as compact JSON text; it goes into the reply as it is,
/// so the handler vouches that it is exactly one valid JSON value. Spares a large result being
/// built as a value only to be written out again.
struct JsonText {
  std::string text;
};

/// What a handler returning JSON text returns.
using TextHandlerResult = boost::system::result<JsonText, RpcError>;

/// Lets `HandlerResult::value()` throw in tests; handlers never rely on it.
[[noreturn]] void throw_exception_from_error(const RpcError& e, const boost::source_location& loc);

}  // namespace quon::rpc_server
