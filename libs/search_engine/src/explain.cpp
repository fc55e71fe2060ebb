/*
 * Breaks the score of a search hit into the parts of the query that earned it. Construction
 * flattens the query tree into units, one per distinct term or synonym group, each carrying the
 * product of the scale factors above it. For a hit, each unit that shares a term with it is run
 * again as a small query limited to that document, and its weight times its factor becomes that
 * part's score. The expansions recorded while the query was built then tell typed words from
 * corrections and completions.
 */
#include "explain.hpp"

#include <algorithm>
#include <memory>
#include <set>

namespace quon::search_engine::detail {

Explainer::Explainer(const Xapian::Query& q, const Schema& schema, const Expansions& expansions,
                     const Xapian::Weight* weighting)
    : schema_(schema), expansions_(expansions), weighting_(weighting) {
  collect(q, 1.0, false);
}

// Walks the query tree depth first, passing down the product of the scales above and whether the
// path went through a phrase or a fed-back side. Nested scales of 2 and 0.3 reach a term as 0.6.
void Explainer::collect(const Xapian::Query& q, double factor, bool phrase, bool feedback) {
  switch (q.get_type()) {
    case Xapian::Query::LEAF_TERM: {
      const std::string term = *q.get_terms_begin();
      if (term.empty()) return;
      // A word met twice weighs twice: one part, its factors added.
      for (Unit& u : units_) {
        // Synonym groups are never merged into, even when they hold the same term. A term typed
        // plainly and met again under a scale of 0.5 ends with factor 1.5, and counts as phrase or
        // feedback only if every occurrence was.
        if (!u.group && u.terms.front() == term) {
          u.factor += factor;
          u.phrase = u.phrase && phrase;
          u.feedback = u.feedback && feedback;
          return;
        }
      }
      units_.push_back({q, {term}, factor, false, phrase, feedback});
      return;
    }
    case Xapian::Query::OP_SCALE_WEIGHT:
      // When the factor can't be read, nothing below is collected, so those words give no part.
      if (const auto f = scale_factor(q)) collect(q.get_subquery(0), factor * *f, phrase, feedback);
      return;
    case Xapian::Query::OP_AND_NOT:
    case Xapian::Query::OP_FILTER:
      // The excluded and filtering sides add nothing to a score.
      collect(q.get_subquery(0), factor, phrase, feedback);
      return;
    case Xapian::Query::OP_AND_MAYBE:
      // The optional side ranks what the first matched: the words fed back from the first hits.
      collect(q.get_subquery(0), factor, phrase, feedback);
      for (std::size_t i = 1; i < q.get_num_subqueries(); ++i)
        collect(q.get_subquery(i), factor, phrase, true);
      return;
    case Xapian::Query::OP_SYNONYM: {
      // Its words weigh as one word.
      Unit u{q, {}, factor, true, phrase, feedback};
      for (auto t = q.get_terms_begin(); t != q.get_terms_end(); ++t) u.terms.push_back(*t);
      units_.push_back(std::move(u));
      return;
    }
    case Xapian::Query::OP_PHRASE:
    case Xapian::Query::OP_NEAR:
      for (std::size_t i = 0; i < q.get_num_subqueries(); ++i)
        collect(q.get_subquery(i), factor, true, feedback);
      return;
    default:
      for (std::size_t i = 0; i < q.get_num_subqueries(); ++i)
        collect(q.get_subquery(i), factor, phrase, feedback);
  }
}

json::Value Explainer::explain(const Xapian::Database& db, const Xapian::Enquire& enquire,
                               const Xapian::MSetIterator& hit) const {
  const std::set<std::string> matched(enquire.get_matching_terms_begin(hit),
                                      enquire.get_matching_terms_end(hit));
  const Xapian::Document doc = hit.get_document();
  // The document's unique id term picks it out in a query of one part.
  std::string id_term;
  // The skip must run before the test against the end, hence the comma expression.
  if (auto t = doc.termlist_begin(); (t.skip_to(std::string(kIdPrefix)), t != doc.termlist_end()))
    id_term = *t;
  // Stems are "Z" + prefix + stem, a short field's whole value "Z=" + prefix + its words.
  auto field_of = [&](const std::string& term, bool& stem, bool& whole) -> const Field* {
    whole = term.starts_with("Z=");
    stem = !whole && term.starts_with("Z");
    const std::string_view bare = std::string_view(term).substr(whole ? 2 : stem ? 1 : 0);
    for (const Field& f : schema_.fields) {
      // Fields without a prefix are passed over, since an empty prefix would begin every term.
      if (f.indexed && !f.prefix.empty() && bare.size() > f.prefix.size() && bare.starts_with(f.prefix))
        return &f;
    }
    return nullptr;
  };
  struct Part {
    double score;
    json::Value value;
  };
  std::vector<Part> parts;
  for (const Unit& u : units_) {
    auto held = std::find_if(u.terms.begin(), u.terms.end(),
                             [&](const std::string& t) { return matched.contains(t); });
    if (held == u.terms.end()) continue;
    // The part's weight for this document alone: the same statistics as in the search.
    Xapian::Enquire one(db);
    if (weighting_) one.set_weighting_scheme(*weighting_);
    // The filter side picks the document without adding weight. The unit's query was taken from
    // below its scales, so the factor is applied afterwards.
    one.set_query(Xapian::Query(Xapian::Query::OP_FILTER, u.query, Xapian::Query(id_term)));
    const Xapian::MSet m = one.get_mset(0, 1);
    const double score = m.empty() ? 0.0 : m.begin().get_weight() * u.factor;
    bool stem = false, whole = false;
    const Field* f = field_of(*held, stem, whole);
    json::Value e = json::Value::object();
    e["field"] = f ? f->name : "";
    // With a three-character prefix, a stem drops four characters and a whole-field term five.
    e["word"] = f ? held->substr(f->prefix.size() + (whole ? 2 : stem ? 1 : 0)) : *held;
    std::string how = whole        ? "exact_field"
                      : u.feedback ? "feedback"
                      : stem       ? "stem"
                      : u.group    ? "synonym"
                      : u.phrase   ? "phrase"
                                   : "exact";
    // A recorded origin overrides the label chosen above, so a corrected word shows as "typo"
    // rather than "exact".
    if (auto added = expansions_.added.find(*held); added != expansions_.added.end()) {
      how = added->second.how;
      e["from"] = added->second.from;
    }
    e["how"] = how;
    e["score"] = score;
    parts.push_back({score, std::move(e)});
  }
  // Stable, so parts of equal score keep the order they have in the query.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Part& a, const Part& b) { return a.score > b.score; });
  json::Value matches = json::Value::array();
  for (Part& p : parts) matches.push_back(std::move(p.value));
  json::Value out = json::Value::object();
  out["matches"] = std::move(matches);
  // The hit's weight from the search itself, not a sum of the parts.
  out["score"] = hit.get_weight();
  return out;
}

}  // namespace quon::search_engine::detail
