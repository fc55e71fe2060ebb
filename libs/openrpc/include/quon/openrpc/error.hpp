#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <quon/json/json.hpp>
#include <string>

namespace quon::openrpc {

/// The seven kinds of transport failure, in their fixed order.
enum class ErrorKind {
  Connection,       ///< the socket or server could not be reached, or the HTTP handshake failed
  Serialization,    ///< the request could not be written as JSON
  Deserialization,  ///< the reply is not a readable JSON-RPC response or its result has the wrong shape
  Transport,        ///< the HTTP exchange failed, or the status was not 2xx
  RpcError,         ///< the server answered with a JSON-RPC error object
  Timeout,          ///< a lower layer reported a timed-out operation (URL carrier only)
  InvalidResponse,  ///< the reply carries neither a result nor an error
};

/// Error value of the transport library and both typed clients. Owns its strings; no chained cause.
class OpenRpcError {
 public:
  /// An empty `Connection` error; exists because `Result<T>::error()` returns by value and
  /// needs a default. Never produced by the library itself.
  OpenRpcError() = default;

  static OpenRpcError connection(std::string message) { return {ErrorKind::Connection, std::move(message)}; }
  static OpenRpcError serialization(std::string message) {
    return {ErrorKind::Serialization, std::move(message)};
  }
  static OpenRpcError deserialization(std::string message) {
    return {ErrorKind::Deserialization, std::move(message)};
  }
  static OpenRpcError transport(std::string message) { return {ErrorKind::Transport, std::move(message)}; }
  static OpenRpcError timeout(std::string message) { return {ErrorKind::Timeout, std::move(message)}; }
  static OpenRpcError invalid_response(std::string message) {
    return {ErrorKind::InvalidResponse, std::move(message)};
  }
  static OpenRpcError rpc_error(std::int64_t code, std::string message, std::optional<json::Value> data) {
    OpenRpcError e{ErrorKind::RpcError, std::move(message)};
    e.code_ = code;
    e.data_ = std::move(data);
    return e;
  }

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  /// The payload message (for `RpcError` the remote message), without the kind's prefix.
  [[nodiscard]] const std::string& message() const { return message_; }
  /// `RpcError` only: the remote code; 0 otherwise.
  [[nodiscard]] std::int64_t code() const { return code_; }
  /// `RpcError` only: the remote data, absent when missing or null.
  [[nodiscard]] const std::optional<json::Value>& data() const { return data_; }

  /// What users see, e.g. "Connection error: ..." or "RPC error -32601: m (data: {...})".
  [[nodiscard]] std::string display() const;
  /// Debug form naming the kind and its payload fields.
  [[nodiscard]] std::string diagnostic() const;

  friend bool operator==(const OpenRpcError&, const OpenRpcError&) = default;

 private:
  OpenRpcError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_ = ErrorKind::Connection;
  std::string message_;
  std::int64_t code_ = 0;
  std::optional<json::Value> data_;
};

/// Name of a kind as written in the diagnostic form ("Connection", ...).
[[nodiscard]] std::string_view kind_name(ErrorKind kind);

/// Lets `Result<T>::value()` throw; only tests and top-level code may rely on it.
[[noreturn]] void throw_exception_from_error(const OpenRpcError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, OpenRpcError>;

}  // namespace quon::openrpc
