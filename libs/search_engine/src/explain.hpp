#pragma once

// Why a hit ranks where it does: the words it matched in each field, and what each added to its
// score.

#include <xapian.h>

#include <set>
#include <string>
#include <vector>

#include "expansion.hpp"
#include "quon/json/json.hpp"
#include "schema.hpp"

namespace quon::search_engine::detail {

/// How the parts of a query weigh, read once per search.
class Explainer {
 public:
  /// `q` is the query as matched; `weighting` the enquire's scheme (null: Xapian's default).
  Explainer(const Xapian::Query& q, const Schema& schema, const Expansions& expansions,
            const Xapian::Weight* weighting);

  /// {"score": S, "matches": [{"field", "word", "how", "from"?, "score"}...]} for one hit, its
  /// parts by score, highest first; they add up to S. Call inside the Xapian guard.
  [[nodiscard]] json::Value explain(const Xapian::Database& db, const Xapian::Enquire& enquire,
                                    const Xapian::MSetIterator& hit) const;

 private:
  // A part of the query weighed on its own: a word, or a group of words weighed as one.
  struct Unit {
    Xapian::Query query;
    std::vector<std::string> terms;
    double factor = 1.0;
    bool group = false;
    bool phrase = false;    // a word of a phrase or NEAR
    bool feedback = false;  // taken from the first hits, not from the query
  };
  void collect(const Xapian::Query& q, double factor, bool phrase, bool feedback = false);

  const Schema& schema_;
  const Expansions& expansions_;
  const Xapian::Weight* weighting_;
  std::vector<Unit> units_;
  std::set<std::string> typed_;  // terms of the words as typed
};

}  // namespace quon::search_engine::detail
