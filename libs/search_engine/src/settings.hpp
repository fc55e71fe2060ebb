#pragma once

// A database's search settings: how queries are read and ranked. Applied at query time, so a
// change needs no reindexing. Kept beside the schema in the database's directory.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quon::search_engine::detail {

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
};

}  // namespace quon::search_engine::detail
