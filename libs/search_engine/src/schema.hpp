#pragma once

// Schemas compiled once per database: fields, their term prefixes and value slots.

#include <xapian.h>

#include <cstdint>
#include <quon/json/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "field_types.hpp"
#include "quon/search_engine/error.hpp"

namespace quon::search_engine::detail {

/// `stemmed`: words as `plain` plus their stems in `Field::language`.
enum class Tokenizer { plain, raw, stemmed };

/// The schema's own word for a field type ("str", "bool", ...).
[[nodiscard]] std::string_view type_name(FieldType t);

/// Value slot holding each document's id; fast fields use 1..n. On disk: never change.
inline constexpr Xapian::valueno kIdSlot = 0;
/// Prefix of the unique id term. On disk: never change.
inline constexpr std::string_view kIdPrefix = "Q";
/// Longest term Xapian stores.
inline constexpr std::size_t kMaxTermBytes = 245;

/// How a database spells its fields' term prefixes. Terms are most of an index's keys, so their
/// prefix is a good part of its size: `short_codes` gives the first fields one letter each (not Q,
/// X or Z: ids, longer prefixes and stems) and the others "X<n>:"; `named` ("X<name>:") is the form
/// of databases made before it, kept for them. No prefix is the start of another field's terms.
enum class TermPrefixes { named, short_codes };

/// How a database reads text. `plain` is the form of databases made before `ranked`, kept for them.
/// `ranked`: "default" fields are stemmed in English (each word also matches its stem), and short
/// text field values also get a term for their whole text, for exact matches to rank first.
enum class Analysis { plain, ranked };

/// What a document member the schema does not name becomes: refused with the document, dropped,
/// or kept in the stored document only (returned as it was given, never indexed).
enum class UnknownFields { reject, ignore, store };

struct Field {
  std::string name;
  FieldType type = FieldType::text;
  bool stored = true;
  bool indexed = true;
  bool fast = false;
  Tokenizer tokenizer = Tokenizer::plain;
  std::string language;      // Xapian stemmer name ("english"), empty when words are not stemmed
  bool stem_named = false;   // the schema named the stemmer ("default" may stem too)
  double weight = 1.0;       // text fields: how much a match in this field counts
  std::string prefix;        // term prefix
  Xapian::valueno slot = 0;  // fast fields only
  bool is_id = false;        // the str field named "id"

  [[nodiscard]] const FieldTypeRow& kind() const { return field_type(type); }
  /// Indexed as words: a text field whose tokenizer is not "raw". Other fields have exact terms.
  [[nodiscard]] bool tokenized() const { return kind().words && tokenizer != Tokenizer::raw; }
  [[nodiscard]] bool stemmed() const { return tokenized() && !language.empty(); }
};

struct Schema {
  std::vector<Field> fields;  // sorted by name
  json::Value normalised;     // declared order, defaults filled in
  const Field* id = nullptr;
  bool any_stemmed = false;
  TermPrefixes prefixes = TermPrefixes::named;
  Analysis analysis = Analysis::plain;
  UnknownFields unknown_fields = UnknownFields::reject;

  // `id` points into `fields`: moving keeps it valid, copying would not.
  Schema() = default;
  Schema(Schema&&) = default;
  Schema& operator=(Schema&&) = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  [[nodiscard]] const Field* find(std::string_view name) const;

  /// What the database's schema file holds: `normalised`, plus "term_prefixes" when not named and
  /// "analysis" when not plain.
  [[nodiscard]] json::Value file_form() const;
};

/// Validates and compiles a schema value as a client gives it, with term prefixes `prefixes` and
/// text analysis `analysis`; errors are invalid_argument with a message naming the fault.
[[nodiscard]] Result<Schema> compile_schema(const json::Value& schema,
                                            TermPrefixes prefixes = TermPrefixes::named,
                                            Analysis analysis = Analysis::plain);

/// Compiles a database's schema file (Schema::file_form): a file without "term_prefixes" belongs
/// to a database made with named prefixes, one without "analysis" to a plain one. Errors are
/// invalid_argument.
[[nodiscard]] Result<Schema> compile_schema_file(const json::Value& file);

}  // namespace quon::search_engine::detail
