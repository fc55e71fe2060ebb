#pragma once

#include <cstdint>
#include <optional>
#include <quon/json/json.hpp>
#include <quon/openrpc/envelope.hpp>
#include <string>
#include <string_view>

namespace quon::index_sdk {

// ---- Parameter records: `write_json` appends the compact `params` member of a request. ----

/// Params of "rpc.health": written as {}.
struct RpcHealthInput {
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "server.ping": written as {}.
struct ServerPingInput {
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "db.list": written as {}.
struct DbListInput {
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "db.info": written as {} (works on the server's current database).
struct DbInfoInput {
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "db.select": {"name":..}.
struct DbSelectInput {
  std::string name;
  /// Fails (writer's description) when `name` is not valid UTF-8.
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "db.delete": {"name":..}.
struct DbDeleteInput {
  std::string name;
  /// Fails (writer's description) when `name` is not valid UTF-8.
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "db.create": {"name":..,"schema":..[,"shards":n]}, the schema with members sorted by
/// name; "shards" only when set.
struct DbCreateInput {
  std::string name;
  json::Value schema;
  std::optional<std::int64_t> shards = std::nullopt;
  /// Fails (writer's description) on invalid UTF-8.
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "doc.add": {"document":..}; any JSON value is sent unchanged.
struct DocAddInput {
  json::Value document;
  /// Fails (writer's description) on invalid UTF-8.
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "search.query": {"query":..[,"limit":n][,"offset":n]}; absent paging is left out.
struct SearchQueryInput {
  json::Value query;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  /// Fails (writer's description) on invalid UTF-8.
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

// ---- Result records: `read_json` reads the reply's `result`, `to_json` is the printed form. ----

/// Result of "rpc.health".
struct RpcHealthOutput {
  std::optional<std::string> status;

  /// `v` must be an object; `status` missing/null (absent) or a string, given at most once.
  [[nodiscard]] static json::Result<RpcHealthOutput> read_json(const json::Value& v,
                                                               const openrpc::ReadContext& ctx);
  /// {"status":..} when present, {} otherwise.
  [[nodiscard]] json::Value to_json() const;
};

/// Result of "server.ping".
struct ServerPingOutput {
  std::optional<std::string> status;
  std::optional<std::string> version;

  /// `v` must be an object; `status` and `version` each missing/null or a string, at most once.
  [[nodiscard]] static json::Result<ServerPingOutput> read_json(const json::Value& v,
                                                                const openrpc::ReadContext& ctx);
  /// `status` then `version`, each only when present.
  [[nodiscard]] json::Value to_json() const;
};

namespace detail {
/// The `result` itself when it is an object, else "invalid type: <found>, expected <record>".
[[nodiscard]] json::Result<json::Value> read_object(json::Value v, std::string_view record);

/// A result kept whole: every member of the server's object, written back sorted by name.
template <class Derived>
struct ObjectOutput {
  json::Value members = json::Value::object();

  /// `v` must be a JSON object (possibly empty); all its members are kept.
  [[nodiscard]] static json::Result<Derived> read_json(json::Value v, const openrpc::ReadContext&) {
    auto obj = read_object(std::move(v), Derived::kRecordName);
    if (!obj) return obj.error();
    Derived d;
    d.members = std::move(obj).value();
    return d;
  }
  /// The kept members as one object ({} when there are none).
  [[nodiscard]] const json::Value& to_json() const { return members; }

  friend bool operator==(const ObjectOutput&, const ObjectOutput&) = default;
};
}  // namespace detail

/// Result of "db.list".
struct DbListOutput : detail::ObjectOutput<DbListOutput> {
  static constexpr std::string_view kRecordName = "struct DbListOutput";
};
/// Result of "db.info".
struct DbInfoOutput : detail::ObjectOutput<DbInfoOutput> {
  static constexpr std::string_view kRecordName = "struct DbInfoOutput";
};
/// Result of "db.create".
struct DbCreateOutput : detail::ObjectOutput<DbCreateOutput> {
  static constexpr std::string_view kRecordName = "struct DbCreateOutput";
};
/// Result of "db.delete".
struct DbDeleteOutput : detail::ObjectOutput<DbDeleteOutput> {
  static constexpr std::string_view kRecordName = "struct DbDeleteOutput";
};
/// Result of "db.select".
struct DbSelectOutput : detail::ObjectOutput<DbSelectOutput> {
  static constexpr std::string_view kRecordName = "struct DbSelectOutput";
};
/// Result of "doc.add".
struct DocAddOutput : detail::ObjectOutput<DocAddOutput> {
  static constexpr std::string_view kRecordName = "struct DocAddOutput";
};
/// Result of "search.query".
struct SearchQueryOutput : detail::ObjectOutput<SearchQueryOutput> {
  static constexpr std::string_view kRecordName = "struct SearchQueryOutput";
};

/// The schema a database gets when its creator names none: "fields" id (str), title and body
/// (text), all stored and indexed, none fast, the default tokenizer.
[[nodiscard]] json::Value default_schema();

}  // namespace quon::index_sdk
