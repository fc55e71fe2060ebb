#pragma once

// The field types, one row each: what the schema calls a type, which JSON values a document may
// give for it and how a refusal reads, the text of its exact terms, what its value slot holds, and
// how searches reach it. The schema, the indexer, search options and the reader's query parser all
// ask the row; a new type is a new row (and its cases in field_types_test.cpp).

#include <array>
#include <cstddef>
#include <optional>
#include <quon/json/json.hpp>
#include <string>
#include <string_view>

namespace quon::search_engine::detail {

enum class FieldType { str, text, i64, u64, f64, boolean, date };

/// What a fast field's value slot holds.
enum class SlotEncoding {
  text,      // the value's own text (str, text): sorts as bytes, counted by facets
  sortable,  // Xapian::sortable_serialise of the value's sort key: sorts and ranges as a number
};

/// How a refused document value is described after "got ".
enum class RefusalDetail {
  kind,    // its JSON kind: "got string"
  number,  // numbers shown: "got number 1.5" (integer types refuse some numbers)
  string,  // strings shown: "got string \"yesterday\"" (types whose strings may be refused)
};

struct FieldTypeRow {
  FieldType type;
  std::string_view name;           // the schema's word for it
  std::string_view expected_one;   // "expected a number, got ..."
  std::string_view expected_many;  // "... or an array of numbers, got ..."
  RefusalDetail refusal;
  /// Whether a document may give `v` (one value, not an array) for the type.
  bool (*accepts)(const json::Value& v);
  /// The text of `v`'s exact term (the field's prefix goes before it); nullopt for a value of a
  /// JSON kind the type has no term for. Documents and filters both spell terms with it.
  std::optional<std::string> (*exact_term)(const json::Value& v);
  SlotEncoding slot;
  /// The number `v` sorts and ranges by in a `sortable` slot; nullopt when `v` gives none.
  std::optional<double> (*sort_key)(const json::Value& v);
  /// Filters may ask a fast field of the type for a range ("filter": {"year": {"gte": 2000}}),
  /// whose bounds must be `range_expected`.
  bool rangeable;
  std::string_view range_expected;
  /// The query parser reads "field:lo..hi" as a range on a fast field of the type.
  bool numeric;
  /// Indexed as words (unless the field's tokenizer is "raw"); other fields are indexed as one
  /// exact term per value, which the query parser reaches with a boolean prefix.
  bool words;
  /// Facets count a fast field of the type.
  bool faceted;
};

/// Every type, in the order the schema's error message lists them.
extern const std::array<FieldTypeRow, 7> kFieldTypes;

/// The row of `t`.
[[nodiscard]] const FieldTypeRow& field_type(FieldType t);

/// The row named `name` in a schema, or nullptr.
[[nodiscard]] const FieldTypeRow* field_type_named(std::string_view name);

/// The slot value of `v`, a value the row accepts.
[[nodiscard]] std::string slot_value(const FieldTypeRow& row, const json::Value& v);

/// Seconds since the epoch of an RFC 3339 date-time ("2024-05-01T12:30:00Z", "...+02:00",
/// fractions allowed); nullopt when `text` is not one.
[[nodiscard]] std::optional<double> parse_rfc3339(std::string_view text);

/// Shortest text that reads back as `v` ("3" for 3.0).
[[nodiscard]] std::string format_double(double v);

}  // namespace quon::search_engine::detail
