#pragma once

// A database's search settings: how queries are read and ranked. Applied at query time, so a
// change needs no reindexing. Kept beside the schema in the database's directory.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <quon/json/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "quon/search_engine/error.hpp"

namespace quon::search_engine::detail {

struct Schema;
struct SynonymTable;  // synonyms.hpp

/// Words that mean the same. `from` empty: every entry of `words` matches every other one (an
/// equivalence group); otherwise a one-way mapping: `from` also matches each of `words`, not the
/// reverse. Entries may be phrases of several words.
struct SynonymRule {
  std::string from;
  std::vector<std::string> words;
};

/// How many edits a query word may be away from a word it matches; `automatic` by its length.
enum class Typos { automatic, none, one, two };

struct Bm25Params {
  double k1 = 1.0;
  double b = 0.5;
};

struct SearchSettings {
  std::vector<SynonymRule> synonyms;
  /// Dropped from queries (never from the index); nullopt: each field's language's own list.
  std::optional<std::vector<std::string>> stop_words;
  /// Per text field, multiplying the schema's `weight`; fields not named keep it.
  std::map<std::string, double> weights;
  Typos typos = Typos::automatic;  // a query's `typos` when it names none
  bool prefix = true;              // a query's `prefix` when it names none
  Bm25Params bm25;
  /// `synonyms` compiled for queries; set by parse_settings (null: compiled by the query).
  std::shared_ptr<const SynonymTable> synonym_table;
};

/// The settings file in a database's directory, beside schema.json.
inline constexpr std::string_view kSettingsFile = "settings.json";

/// Checks `value` (the form db.set_settings takes: every member optional, null or left out
/// meaning its default) against `schema`; errors are invalid_argument naming the member from
/// `path` on ("settings.weights.title must be a number > 0, got -1").
[[nodiscard]] Result<SearchSettings> parse_settings(const Schema& schema, const json::Value& value,
                                                    std::string_view path = "settings");

/// Every member, defaults filled in: what db.settings answers and the settings file holds.
[[nodiscard]] json::Value settings_json(const SearchSettings& settings);

/// The settings file of the database in `dir`: the defaults when there is none; an error (io)
/// naming the file when it cannot be read or is not valid settings for `schema`.
[[nodiscard]] Result<SearchSettings> load_settings(const std::filesystem::path& dir, const Schema& schema);

/// Writes the settings file of `dir` durably: a reader sees the old file or the whole new one.
[[nodiscard]] Result<void> store_settings(const std::filesystem::path& dir, const SearchSettings& settings);

}  // namespace quon::search_engine::detail
