/*
 * Renders an OpenRpcError as text, either as a line for users or as a diagnostic form with
 * JSON-quoted strings. RpcError takes its own path in both, because it also carries a code and
 * optional data.
 */
#include "quon/openrpc/error.hpp"

#include <stdexcept>

namespace quon::openrpc {

namespace {

std::string compact_or_lossy(const json::Value& v) {
  if (auto s = json::to_compact(v)) return std::move(*s);
  // Values read from a reply are valid UTF-8; this only guards hand-made ones.
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Dumping through JSON escapes quotes and line breaks, so the message stays on one line within its
// quotes.
std::string quoted(const std::string& s) {
  return json::Value(s).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Connection:
      return "Connection";
    case ErrorKind::Serialization:
      return "Serialization";
    case ErrorKind::Deserialization:
      return "Deserialization";
    case ErrorKind::Transport:
      return "Transport";
    case ErrorKind::RpcError:
      return "RpcError";
    case ErrorKind::Timeout:
      return "Timeout";
    case ErrorKind::InvalidResponse:
      return "InvalidResponse";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind is not handled.
  return "Unknown";
}

std::string OpenRpcError::display() const {
  std::string out;
  switch (kind_) {
    case ErrorKind::Connection:
      out = "Connection error: ";
      break;
    case ErrorKind::Serialization:
      out = "Serialization error: ";
      break;
    case ErrorKind::Deserialization:
      out = "Deserialization error: ";
      break;
    case ErrorKind::Transport:
      out = "Transport error: ";
      break;
    case ErrorKind::Timeout:
      out = "Timeout: ";
      break;
    case ErrorKind::InvalidResponse:
      out = "Invalid response: ";
      break;
    case ErrorKind::RpcError:
      // Returns from inside the switch because the code precedes the message: -32601 with message
      // m and no data gives "RPC error -32601: m".
      out = "RPC error " + std::to_string(code_) + ": " + message_;
      if (data_) {
        out += " (data: ";
        out += compact_or_lossy(*data_);
        out += ')';
      }
      return out;
  }
  out += message_;
  return out;
}

std::string OpenRpcError::diagnostic() const {
  std::string out(kind_name(kind_));
  if (kind_ != ErrorKind::RpcError) {
    out += '(';
    out += quoted(message_);
    out += ')';
    return out;
  }
  out += " { code: " + std::to_string(code_) + ", message: " + quoted(message_) + ", data: ";
  // The bare word none marks absent data; a JSON string with that text would appear in quotes.
  out += data_ ? compact_or_lossy(*data_) : std::string("none");
  out += " }";
  return out;
}

// Boost calls this when value() is used on a failed result; the exception keeps only the display
// text, not the kind or code.
void throw_exception_from_error(const OpenRpcError& e, const boost::source_location&) {
  throw std::runtime_error(e.display());
}

}  // namespace quon::openrpc
