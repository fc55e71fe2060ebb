#pragma once

// Records of the server methods beyond the fixed client's nine: documents by id, paging through a
// database, batches, and searches with options. Every optional member is left out of the wire form
// when absent, so a request without options is exactly what the older calls send.

#include <cstdint>
#include <optional>
#include <quon/index_sdk/records.hpp>
#include <quon/json/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quon::index_sdk {

// ---- Parameter records ----

/// Params of "db.info" for a named database: {"db":..}.
struct DbInfoOfInput {
  std::string db;
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "db.compact": {"name":..}.
struct DbCompactInput {
  std::string name;
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "db.settings": {"name":..}.
struct DbSettingsInput {
  std::string name;
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "db.set_settings": {"name":..,"settings":..}; `settings` is sent unchanged.
struct DbSetSettingsInput {
  std::string name;
  json::Value settings = json::Value::object();
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "db.snapshot": {"db":..,"dir":..}.
struct DbSnapshotInput {
  std::string db;
  std::string dir;
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "db.restore": {"dir":..,"db"?:..}.
struct DbRestoreInput {
  std::string dir;
  std::optional<std::string> db;
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "doc.add" into a named database: {"db":..,"document":..}.
struct DocAddToInput {
  std::string db;
  json::Value document;
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "doc.add_batch": {["db":..,]"documents":..}; `documents` is sent unchanged.
struct DocAddBatchInput {
  std::optional<std::string> db;
  json::Value documents = json::Value::array();
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "doc.get": {["db":..,]"id":..}.
struct DocGetInput {
  std::optional<std::string> db;
  std::string id;
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "doc.delete": {["db":..,]"ids":[..]}.
struct DocDeleteInput {
  std::optional<std::string> db;
  std::vector<std::string> ids;
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// Params of "doc.scan": {["db":..,]["after":..,]["limit":n]}.
struct DocScanInput {
  std::optional<std::string> db;
  std::optional<std::string> after;  ///< the previous page's "next"
  std::optional<std::int64_t> limit;
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

/// `highlight` of a search: {["fields":[..],]["pre":..,]["post":..,]["length":n]}.
struct HighlightOptions {
  std::vector<std::string> fields;  ///< empty: every stored text field
  std::optional<std::string> pre;   ///< default "<mark>"
  std::optional<std::string> post;  ///< default "</mark>"
  std::optional<std::int64_t> length;
};

/// One `sort` key: {"field":..,"order":"asc"|"desc"}.
struct SortKey {
  std::string field;
  bool descending = false;
};

/// One `facets` request: {"field":..[,"size":n]}.
struct FacetRequest {
  std::string field;
  std::optional<std::int64_t> size;
};

/// Params of "search.query" with every option: db, query, limit, offset, highlight, fields,
/// filter, sort, facets, suggest, in that order, each only when set. One facet request is written
/// as an object, several as an array.
struct SearchInput {
  std::optional<std::string> db;
  json::Value query = json::Value::object();  ///< {"match": TEXT}
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<HighlightOptions> highlight;
  std::optional<std::vector<std::string>> fields;
  json::Value filter;  ///< null: no filter
  std::vector<SortKey> sort;
  std::vector<FacetRequest> facets;
  bool suggest = false;

  /// A search for `text` in `db` (empty: the caller's selected database).
  [[nodiscard]] static SearchInput match(std::string text, std::optional<std::string> db = std::nullopt);
  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
};

// ---- Result records: the whole result object kept, with typed views of its known members ----

/// Result of "doc.add_batch": {"added","failed","committed","results":[..]}.
struct DocAddBatchOutput : detail::ObjectOutput<DocAddBatchOutput> {
  static constexpr std::string_view kRecordName = "struct DocAddBatchOutput";
};

/// Result of "db.compact": {"name","compacted","disk_bytes_before","disk_bytes_after"}.
struct DbCompactOutput : detail::ObjectOutput<DbCompactOutput> {
  static constexpr std::string_view kRecordName = "struct DbCompactOutput";
};

/// Result of "db.settings" and "db.set_settings": {"name","settings"}.
struct DbSettingsOutput : detail::ObjectOutput<DbSettingsOutput> {
  static constexpr std::string_view kRecordName = "struct DbSettingsOutput";
};

/// Result of "db.snapshot": {"name","dir","position","shards","log_records","disk_bytes"}.
struct DbSnapshotOutput : detail::ObjectOutput<DbSnapshotOutput> {
  static constexpr std::string_view kRecordName = "struct DbSnapshotOutput";
};

/// Result of "db.restore": {"name","restored","position","num_docs"}.
struct DbRestoreOutput : detail::ObjectOutput<DbRestoreOutput> {
  static constexpr std::string_view kRecordName = "struct DbRestoreOutput";
};

/// Result of "doc.get": {"id","doc"}.
struct DocGetOutput : detail::ObjectOutput<DocGetOutput> {
  static constexpr std::string_view kRecordName = "struct DocGetOutput";
  /// The stored document (null when the reply has none).
  [[nodiscard]] const json::Value& doc() const;
};

/// Result of "doc.delete": {"deleted","missing","committed"}.
struct DocDeleteOutput : detail::ObjectOutput<DocDeleteOutput> {
  static constexpr std::string_view kRecordName = "struct DocDeleteOutput";
  /// Documents removed (0 when the reply has no number).
  [[nodiscard]] std::int64_t deleted() const;
  /// Ids that were not there.
  [[nodiscard]] std::vector<std::string> missing() const;
};

/// Result of "doc.scan": {"docs":[..],"next":CURSOR|null}.
struct DocScanOutput : detail::ObjectOutput<DocScanOutput> {
  static constexpr std::string_view kRecordName = "struct DocScanOutput";
  /// The page's documents (an empty array when the reply has none).
  [[nodiscard]] const json::Value& docs() const;
  /// The cursor for the next page; absent at the end.
  [[nodiscard]] std::optional<std::string> next() const;
};

}  // namespace quon::index_sdk
