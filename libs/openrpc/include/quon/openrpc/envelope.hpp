#pragma once

#include <cstdint>
#include <quon/json/json.hpp>
#include <quon/openrpc/error.hpp>
#include <string>
#include <string_view>
#include <type_traits>

namespace quon::openrpc {

/// Where a typed reader looks up duplicate members: the parsed reply and the JSON pointer of the
/// value being read ("/result" for a method's result).
struct ReadContext {
  const json::Document* doc = nullptr;
  std::string pointer;

  [[nodiscard]] bool has_duplicate(std::string_view name) const {
    return doc != nullptr && doc->has_duplicate(pointer, name);
  }
};

/// A parameter record P provides `json::Result<void> write_json(std::string& out) const` (compact,
/// fixed member order); the generic value is accepted as is.
template <class P>
concept Params = std::is_same_v<P, json::Value> || requires(const P& p, std::string& out) {
  { p.write_json(out) } -> std::same_as<json::Result<void>>;
};

/// A result record R provides `static json::Result<R> read_json(const json::Value&, const ReadContext&)`
/// whose error names what was found and what was expected; the generic value is accepted as is.
template <class R>
concept ResultRecord = std::is_same_v<R, json::Value> ||
    requires(const json::Value& v, const ReadContext& c) {
  { R::read_json(v, c) } -> std::same_as<json::Result<R>>;
};

/// The JSON-RPC 2.0 request envelope: written as {"jsonrpc":"2.0","method":..,"params":..,"id":..}.
template <Params P>
struct JsonRpcRequest {
  static constexpr std::string_view jsonrpc = "2.0";
  std::string method;
  P params;
  std::uint64_t id = 0;

  /// Appends the compact wire form. Fails (with the writer's description) on invalid UTF-8.
  [[nodiscard]] json::Result<void> write_json(std::string& out) const {
    out += R"({"jsonrpc":"2.0","method":)";
    if (auto r = json::write_string(out, method); !r) return r;
    out += R"(,"params":)";
    if constexpr (std::is_same_v<P, json::Value>) {
      if (auto r = json::write_compact(out, params); !r) return r;
    } else {
      if (auto r = params.write_json(out); !r) return r;
    }
    out += R"(,"id":)";
    out += std::to_string(id);
    out += '}';
    return {};
  }
};

/// The error object of a reply.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};

/// A reply as read: `result` and `error` absent when missing or null.
struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<json::Value> result;
  std::optional<JsonRpcError> error;
  std::uint64_t id = 0;
};

/// Reads the envelope of a reply. The error is the reader's description (no prefix).
[[nodiscard]] json::Result<JsonRpcResponse> read_response(const json::Document& doc);

/// `read_response` that moves `result` and the error's `data` out of `doc.value` instead of
/// copying them; `doc.duplicates` stays intact for the result's reader.
[[nodiscard]] json::Result<JsonRpcResponse> take_response(json::Document& doc);

/// Description used by readers for a value of the wrong JSON type, e.g.
/// "invalid type: array, expected struct DbListOutput".
[[nodiscard]] std::string invalid_type(const json::Value& found, std::string_view expected);

/// Checks a 2xx body of a socket carrier: Deserialization "Response is not valid UTF-8: ...".
[[nodiscard]] Result<void> check_utf8_body(std::string_view body);

/// Turns a complete reply body into R or an error, checking in this order: readable envelope
/// (Deserialization "Failed to parse response: "), error object (RpcError), result present
/// (InvalidResponse), result shape (Deserialization "Failed to deserialize result: ").
template <ResultRecord R>
[[nodiscard]] Result<R> parse_rpc_response(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return OpenRpcError::deserialization("Failed to parse response: " + doc.error().message);
  auto resp = take_response(*doc);
  if (!resp) return OpenRpcError::deserialization("Failed to parse response: " + resp.error().message);
  if (resp->error) {
    return OpenRpcError::rpc_error(resp->error->code, std::move(resp->error->message),
                                   std::move(resp->error->data));
  }
  if (!resp->result) return OpenRpcError::invalid_response("Response contains neither result nor error");
  if constexpr (std::is_same_v<R, json::Value>) {
    return std::move(*resp->result);
  } else {
    // Moved: a large result is not copied on its way to the record.
    auto rec = R::read_json(std::move(*resp->result), ReadContext{&*doc, "/result"});
    if (!rec) return OpenRpcError::deserialization("Failed to deserialize result: " + rec.error().message);
    return std::move(*rec);
  }
}

}  // namespace quon::openrpc
