/*
 * Turns a parsed reply into a JsonRpcResponse, stopping at the first problem with a description of
 * it. Both public readers share one template: given a const value its moves copy, given a mutable
 * one they take the contents out. Repeated members are looked up in the document's own list by
 * JSON pointer, before any field of that object is read.
 */
#include "quon/openrpc/envelope.hpp"

#include <limits>

namespace quon::openrpc {

namespace {

using json::Value;

json::Error fail(std::string m) {
  return json::Error::with(std::move(m));
}

std::string missing(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}
std::string duplicate(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

// First member of the object at `pointer` that occurred more than once.
const std::string* first_duplicate(const json::Document& doc, std::string_view pointer) {
  for (const auto& [ptr, name] : doc.duplicates) {
    // The pointer must match exactly, so a repeat deeper down, say under "/result", is left to the
    // reader of that value.
    if (ptr == pointer) return &name;
  }
  return nullptr;
}

// Null means absent; a member holding JSON null still gives a pointer, and the integer readers
// then reject it by type.
const Value* member(const Value& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

json::Result<std::uint64_t> read_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Unsigned values have already returned, so this catches negatives: -1 is an invalid value,
  // while 1.5 falls through as a wrong type.
  if (v.is_number_integer()) {
    return fail("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u64");
  }
  return fail(invalid_type(v, "u64"));
}

json::Result<std::int64_t> read_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Without this check 9223372036854775808, one above the i64 maximum, would turn negative in
    // the cast.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(invalid_type(v, "i64"));
}

// `Obj` is `const Value` (copying values out) or `Value` (moving them out).
template <class Obj>
json::Result<JsonRpcError> read_error_object(const json::Document& doc, Obj& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct JsonRpcError"));
  if (const auto* d = first_duplicate(doc, "/error")) return fail(duplicate(*d));
  JsonRpcError e;
  const Value* code = member(v, "code");
  if (code == nullptr) return fail(missing("code"));
  auto c = read_i64(*code);
  if (!c) return c.error();
  e.code = *c;
  auto msg = v.find("message");
  if (msg == v.end()) return fail(missing("message"));
  if (!msg->is_string()) return fail(invalid_type(*msg, "a string"));
  // The reference type must follow the constness of `v`; moving from a const string simply copies
  // it.
  e.message = std::move(
      msg->template get_ref<std::conditional_t<std::is_const_v<Obj>, const std::string&, std::string&>>());
  auto data = v.find("data");
  if (data != v.end() && !data->is_null()) e.data = std::move(*data);
  return e;
}

template <class Obj>
json::Result<JsonRpcResponse> read_envelope(const json::Document& doc, Obj& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct JsonRpcResponse"));
  if (const auto* d = first_duplicate(doc, "")) return fail(duplicate(*d));
  JsonRpcResponse r;

  auto jsonrpc = v.find("jsonrpc");
  if (jsonrpc == v.end()) return fail(missing("jsonrpc"));
  if (!jsonrpc->is_string()) return fail(invalid_type(*jsonrpc, "a string"));
  r.jsonrpc = jsonrpc->template get<std::string>();

  // A null result counts as absent, so `parse_rpc_response` reports a reply with only that as
  // having neither result nor error.
  if (auto result = v.find("result"); result != v.end() && !result->is_null()) r.result = std::move(*result);

  if (auto error = v.find("error"); error != v.end() && !error->is_null()) {
    // `*error` is const exactly when `v` is, so the nested reader copies or moves as this one
    // does.
    auto e = read_error_object(doc, *error);
    if (!e) return e.error();
    r.error = std::move(*e);
  }

  // Read last, so a malformed error object is reported ahead of a missing id.
  const Value* id = member(v, "id");
  if (id == nullptr) return fail(missing("id"));
  auto n = read_u64(*id);
  if (!n) return n.error();
  r.id = *n;
  return r;
}

// Replacing invalid UTF-8 matters because the strict mode would throw while an error text is being
// built.
std::string scalar_text(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

std::string invalid_type(const json::Value& found, std::string_view expected) {
  std::string out = "invalid type: ";
  switch (found.type()) {
    case Value::value_t::null:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += "boolean `" + scalar_text(found) + "`";
      break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      out += "integer `" + scalar_text(found) + "`";
      break;
    case Value::value_t::number_float:
      out += "floating point `" + scalar_text(found) + "`";
      break;
    case Value::value_t::string:
      // No backticks here, as the dumped string brings its own quotes.
      out += "string " + scalar_text(found);
      break;
    default:
      // Arrays and objects give only their type name, which keeps a large reply out of the
      // message.
      out += json::type_name(found);
      break;
  }
  out += ", expected ";
  out += expected;
  return out;
}

Result<void> check_utf8_body(std::string_view body) {
  std::string e = json::utf8_error(body);
  if (e.empty()) return {};
  return OpenRpcError::deserialization("Response is not valid UTF-8: " + e);
}

json::Result<JsonRpcResponse> read_response(const json::Document& doc) {
  return read_envelope(doc, doc.value);
}

json::Result<JsonRpcResponse> take_response(json::Document& doc) {
  // Values may be gone from `doc.value` even on failure, for example when the result was moved
  // before a bad id was found.
  return read_envelope(doc, doc.value);
}

}  // namespace quon::openrpc
