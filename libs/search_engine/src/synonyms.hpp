#pragma once

// Synonyms at query time: a query's words also match the words and phrases the settings give as
// equivalent, in every text field, scoring a little below the word itself. Applied to the parsed
// query, so a word the typo step corrected or a wildcard expanded to is mapped as well.

#include <xapian.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "schema.hpp"
#include "settings.hpp"

namespace quon::search_engine::detail {

/// A synonym match weighs this much of what the words it stands for weigh together.
inline constexpr double kSynonymWeight = 0.9;

/// The rules as a trie of word sequences: a path of words from the root that ends at a node with
/// alternatives is a word or phrase those alternatives also match.
struct SynonymTable {
  struct Node {
    std::map<std::string, std::size_t, std::less<>> next;  // word -> node
    std::vector<std::size_t> alternatives;                 // into `phrases`, sorted, unique
  };
  std::vector<Node> nodes{Node{}};  // [0] is the root
  std::vector<std::vector<std::string>> phrases;
  [[nodiscard]] bool empty() const { return nodes.size() == 1; }
};

/// The words of `text` as a text field's index holds them (split and lower-cased as documents
/// are, unstemmed), in order.
[[nodiscard]] std::vector<std::string> index_words(std::string_view text);

/// The table of `rules`, whose entries are non-empty (checked by parse_settings).
[[nodiscard]] std::shared_ptr<const SynonymTable> compile_synonyms(const std::vector<SynonymRule>& rules);

/// `q` with each word of a text field (a leaf term, whatever made it) and each run of words of
/// the query's consecutive positions that a rule names also matching the rule's alternatives in
/// the same field. Words inside phrases and NEAR stay as written. At most
/// kMaxSynonymTermsPerQuery terms are added. Call inside the Xapian guard.
[[nodiscard]] Xapian::Query with_synonyms(const Xapian::Query& q, const Schema& schema,
                                          const SearchSettings& settings);

}  // namespace quon::search_engine::detail
