/*
 * Turns request records into JSON parameter text, and reply values back into typed records. Each
 * write_json appends one object to the caller's string and stops at the first error, leaving the
 * text cut short there, so the string is usable only after success. Each read_json first checks
 * that the value is an object, then looks up its members through one shared helper. to_json
 * rebuilds a value for printing and leaves absent members out.
 */
#include "quon/index_sdk/records.hpp"

#include <utility>

namespace quon::index_sdk {

namespace {

json::Result<void> write_empty(std::string& out) {
  out += "{}";
  return {};
}

// {"<key>":"<name>"}
json::Result<void> write_name_object(std::string& out, std::string_view key, const std::string& name) {
  // The key is copied without escaping, so it must be a plain literal such as "name"; the name
  // itself goes through write_string, which escapes it and can fail.
  out += "{\"";
  out += key;
  out += "\":";
  if (auto r = json::write_string(out, name); !r) return r;
  out += '}';
  return {};
}

// The record text becomes the "expected" half of the message, as in "invalid type: array, expected
// struct RpcHealthOutput".
json::Result<void> must_be_object(const json::Value& v, std::string_view record) {
  if (v.is_object()) return {};
  return json::Error::with(openrpc::invalid_type(v, record));
}

// An optional string member: missing or null is absent, a string is kept, anything else fails,
// and so does a name the reply carried twice.
json::Result<std::optional<std::string>> read_optional_string(const json::Value& obj, std::string_view name,
                                                              const openrpc::ReadContext& ctx) {
  // The parsed object holds one value per name, so a repeat can only be learned from ctx. This
  // comes before the lookup, so even two valid strings are refused.
  if (ctx.has_duplicate(name)) return json::Error::with("duplicate field `" + std::string(name) + "`");
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return json::Error::with(openrpc::invalid_type(*it, "a string"));
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

json::Result<void> RpcHealthInput::write_json(std::string& out) const {
  return write_empty(out);
}
json::Result<void> ServerPingInput::write_json(std::string& out) const {
  return write_empty(out);
}
json::Result<void> DbListInput::write_json(std::string& out) const {
  return write_empty(out);
}
json::Result<void> DbInfoInput::write_json(std::string& out) const {
  return write_empty(out);
}

json::Result<void> DbSelectInput::write_json(std::string& out) const {
  return write_name_object(out, "name", name);
}

json::Result<void> DbDeleteInput::write_json(std::string& out) const {
  return write_name_object(out, "name", name);
}

json::Result<void> DbCreateInput::write_json(std::string& out) const {
  out += R"({"name":)";
  if (auto r = json::write_string(out, name); !r) return r;
  out += R"(,"schema":)";
  if (auto r = json::write_compact(out, schema); !r) return r;
  // Tests presence, not value; without shards the object ends after the schema.
  if (shards) out += R"(,"shards":)" + std::to_string(*shards);
  out += '}';
  return {};
}

json::Result<void> DocAddInput::write_json(std::string& out) const {
  out += R"({"document":)";
  if (auto r = json::write_compact(out, document); !r) return r;
  out += '}';
  return {};
}

json::Result<void> SearchQueryInput::write_json(std::string& out) const {
  out += R"({"query":)";
  if (auto r = json::write_compact(out, query); !r) return r;
  // Limit and offset are independent, and any value that is set is written, including 0 and -1.
  if (limit) {
    out += R"(,"limit":)";
    out += std::to_string(*limit);
  }
  if (offset) {
    out += R"(,"offset":)";
    out += std::to_string(*offset);
  }
  out += '}';
  return {};
}

json::Result<RpcHealthOutput> RpcHealthOutput::read_json(const json::Value& v,
                                                         const openrpc::ReadContext& ctx) {
  if (auto r = must_be_object(v, "struct RpcHealthOutput"); !r) return r.error();
  auto status = read_optional_string(v, "status", ctx);
  if (!status) return status.error();
  return RpcHealthOutput{std::move(status).value()};
}

json::Value RpcHealthOutput::to_json() const {
  // Starts as an object so that a record without a status prints {} rather than null.
  json::Value out = json::Value::object();
  if (status) out["status"] = *status;
  return out;
}

json::Result<ServerPingOutput> ServerPingOutput::read_json(const json::Value& v,
                                                           const openrpc::ReadContext& ctx) {
  if (auto r = must_be_object(v, "struct ServerPingOutput"); !r) return r.error();
  auto status = read_optional_string(v, "status", ctx);
  if (!status) return status.error();
  // Status is read first, so when both members are bad the error about status is the one returned.
  auto version = read_optional_string(v, "version", ctx);
  if (!version) return version.error();
  return ServerPingOutput{std::move(status).value(), std::move(version).value()};
}

json::Value ServerPingOutput::to_json() const {
  // The generic value sorts by name, and "status" < "version" is the required order anyway.
  json::Value out = json::Value::object();
  if (status) out["status"] = *status;
  if (version) out["version"] = *version;
  return out;
}

namespace detail {
// Passes the whole object on, unknown members included, where the read_json methods above keep
// just the members they name.
json::Result<json::Value> read_object(json::Value v, std::string_view record) {
  if (auto r = must_be_object(v, record); !r) return r.error();
  return v;
}
}  // namespace detail

json::Value default_schema() {
  json::Value fields = json::Value::array();
  for (const char* name : {"id", "title", "body"}) {
    // The string_view makes this compare text; comparing the bare const char* would compare
    // addresses. So "id" gets type "str", while "title" and "body" get "text".
    fields.push_back(json::Value{{"name", name},
                                 {"type", std::string_view(name) == "id" ? "str" : "text"},
                                 {"stored", true},
                                 {"indexed", true},
                                 {"fast", false},
                                 {"tokenizer", "default"}});
  }
  return json::Value{{"fields", std::move(fields)}};
}

}  // namespace quon::index_sdk
