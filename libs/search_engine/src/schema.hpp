#pragma once

// Schemas compiled once per database, and the per-document validation and term generation that
// uses them.

#include <xapian.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon/search_engine/engine.hpp"

namespace quon::search_engine::detail {

enum class FieldType { str, text, i64, u64, f64, boolean, date };
enum class Tokenizer { plain, raw, en_stem };

/// Value slot holding each document's id; fast fields use 1..n.
inline constexpr Xapian::valueno id_slot = 0;
/// Prefix of the unique id term.
inline constexpr std::string_view id_prefix = "Q";
/// Longest term Xapian stores.
inline constexpr std::size_t max_term_bytes = 245;

struct Field {
  std::string name;
  FieldType type = FieldType::text;
  bool stored = true;
  bool indexed = true;
  bool fast = false;
  Tokenizer tokenizer = Tokenizer::plain;
  std::string prefix;        // term prefix
  Xapian::valueno slot = 0;  // fast fields only
  bool is_id = false;        // the str field named "id"
};

struct Schema {
  std::vector<Field> fields;  // sorted by name
  json::Value normalised;     // declared order, defaults filled in
  const Field* id = nullptr;
  bool any_stemmed = false;

  // `id` points into `fields`: moving keeps it valid, copying would not.
  Schema() = default;
  Schema(Schema&&) = default;
  Schema& operator=(Schema&&) = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  [[nodiscard]] const Field* find(std::string_view name) const;
};

/// Validates and compiles a schema value; errors are -32602 with a message naming the fault.
[[nodiscard]] Result<Schema> compile_schema(const json::Value& schema);

/// A validated document ready for the writer.
struct PreparedDoc {
  Xapian::Document doc;
  std::string id;
  bool generated_id = false;
};

/// Turns documents into Xapian documents for one schema. Not thread-safe: one per call.
class Indexer {
 public:
  explicit Indexer(const Schema& schema);

  /// Validates `document` and builds its terms, values and stored data. `generated_id` is used when
  /// the document has no id of its own. Errors are -32602.
  [[nodiscard]] Result<PreparedDoc> prepare(const json::Value& document, std::string generated_id);

 private:
  [[nodiscard]] Result<PreparedDoc> prepare_unguarded(const json::Value& document, std::string generated_id);

  const Schema& schema_;
  Xapian::TermGenerator terms_;
  Xapian::Stem english_;
  Xapian::Stem none_;
};

/// The stored fields of a document as written by `Indexer` (a MessagePack map); a discarded value
/// when `data` is damaged.
[[nodiscard]] json::Value decode_stored(std::string_view data);

/// Seconds since the epoch of an RFC 3339 date-time ("2024-05-01T12:30:00Z", "...+02:00",
/// fractions allowed); nullopt when `text` is not one.
[[nodiscard]] std::optional<double> parse_rfc3339(std::string_view text);

/// Shortest text that reads back as `v` ("3" for 3.0).
[[nodiscard]] std::string format_double(double v);

/// `s` as a JSON string literal (invalid UTF-8 replaced), so names with quotes or control characters
/// stay readable in messages.
[[nodiscard]] std::string quote(std::string_view s);

}  // namespace quon::search_engine::detail
