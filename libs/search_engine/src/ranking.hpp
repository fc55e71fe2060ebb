#pragma once

// How a query ranks: its words' stems in each field's language, field weights, a boost for hits
// whose field holds just the query's words, the words of a sentence's best hits, BM25's
// parameters and the words queries drop. The index side of it is the whole-value term.

#include <xapian.h>

#include <memory>
#include <string>
#include <string_view>

#include "schema.hpp"
#include "settings.hpp"

namespace quon::search_engine::detail {

/// Text values of at most this many words get a whole-value term.
inline constexpr std::size_t kMaxWholeValueWords = 8;

/// The term a field value of few words also gets in `Analysis::ranked` databases: "Z=", the
/// field's prefix and the value's words lower-cased, one space apart. Empty when the value has no
/// word, more than kMaxWholeValueWords, or the term would be longer than Xapian stores.
[[nodiscard]] std::string whole_value_term(const Field& field, std::string_view text);

/// The stop words of the language whose Xapian stemmer is `stemmer`; null when it has none.
/// `Analysis::ranked` databases index no stems for them (their exact words are indexed).
[[nodiscard]] std::unique_ptr<Xapian::Stopper> language_stopper(std::string_view stemmer);

/// The words queries drop: `settings.stop_words` when set, else the lists of the languages of the
/// schema's stemmed fields. Null when there are none. Xapian keeps them in a query of nothing else.
[[nodiscard]] std::unique_ptr<Xapian::Stopper> query_stopper(const Schema& schema,
                                                             const SearchSettings& settings);

/// Plain queries of at least this many words (after stop words) are sentences: see with_feedback.
inline constexpr std::size_t kSentenceWords = 3;

struct RankedQuery {
  Xapian::Query query;
  bool sentence = false;  // words only, at least kSentenceWords of them
};

/// `parsed` (the parser's query of `text`, without stemming) ranked for `schema`: each word of a
/// stemmed field also matches its stem (in phrases too, unless the text has quotes), each field's
/// terms count by its weight, and in plain queries (words only, no operators) a hit whose field
/// is exactly the query's words (all of them, or those left without `stopper`'s) ranks above hits
/// that merely contain them. Matches the same documents as `parsed` would with stems.
[[nodiscard]] RankedQuery ranked_query(const Xapian::Query& parsed, std::string_view text,
                                       const Schema& schema, const SearchSettings& settings,
                                       const Xapian::Stopper* stopper);

/// `q` (matching within `filter` when given) ranked also by, at a fraction of the weight, the
/// words that most set its first hits apart from the rest of `db` (they match nothing alone): a
/// sentence's hits then come in the order of what they are about rather than of which of its
/// words they share. No word `stopper` stops is added. `spy`, when given, watches the first pass.
[[nodiscard]] Xapian::Query with_feedback(const Xapian::Query& q, const Xapian::Query* filter,
                                          const Xapian::Database& db, const Schema& schema,
                                          const SearchSettings& settings, const Xapian::Stopper* stopper,
                                          Xapian::MatchSpy* spy);

/// BM25 with the settings' k1 and b (Xapian's other parameters at their defaults).
[[nodiscard]] Xapian::BM25Weight ranking_weight(const SearchSettings& settings);

}  // namespace quon::search_engine::detail
