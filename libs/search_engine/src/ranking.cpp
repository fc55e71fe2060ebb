#include "ranking.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "languages.hpp"

namespace quon::search_engine::detail {
namespace {

// Measured on Cranfield and the dictionary's headwords together (bench/relevance): a
// whole-value match counts as two more rare words of the query (headwords first 0.944 at 0.5,
// 0.970 at 1, 0.994 at 2; Cranfield the same for all three).
constexpr double kWholeValueBoost = 2.0;
// Pseudo-relevance feedback as it is usually set up: the words that best tell the first
// kFeedbackDocs hits apart, at kFeedbackWeight of a query word's weight. Cranfield nDCG@10:
// 0.380 with 5 hits, 0.375 with 10, 0.373 with 20; 0.367 with 30 words; headwords untouched.
constexpr Xapian::doccount kFeedbackDocs = 5;
constexpr Xapian::termcount kFeedbackTerms = 20;
constexpr double kFeedbackWeight = 0.5;
constexpr std::string_view kWholeValueTag = "Z=";

// A value's words as the term generator sees them, lower-cased, one space apart; an apostrophe
// between letters stays in the word, as the term generator keeps it. Empty past `max_words`.
std::string normalised_words(std::string_view text, std::size_t max_words) {
  std::string out;
  std::size_t words = 0;
  bool in_word = false;
  Xapian::Utf8Iterator it(text.data(), text.size());
  const Xapian::Utf8Iterator end;
  while (it != end) {
    const unsigned ch = *it;
    ++it;
    const bool word = Xapian::Unicode::is_wordchar(ch);
    if (!word && in_word && (ch == '\'' || ch == 0x2019) && it != end && Xapian::Unicode::is_wordchar(*it)) {
      out += '\'';
      continue;
    }
    if (!word) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      if (++words > max_words) return {};
      if (!out.empty()) out += ' ';
      in_word = true;
    }
    Xapian::Unicode::append_utf8(out, Xapian::Unicode::tolower(ch));
  }
  return out;
}

const Field* field_of_term(const Schema& schema, const std::string& term) {
  for (const Field& f : schema.fields) {
    if (f.tokenized() && f.indexed && term.size() > f.prefix.size() && term.starts_with(f.prefix)) return &f;
  }
  return nullptr;
}

double weight_of(const Field& f, const SearchSettings& settings) {
  auto it = settings.weights.find(f.name);
  return f.weight * (it == settings.weights.end() ? 1.0 : it->second);
}

Xapian::Query scaled(Xapian::Query q, double factor) {
  if (factor == 1.0) return q;
  return Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, q, factor);
}

struct Ranker {
  const Schema& schema;
  const SearchSettings& settings;
  bool loose_phrases = true;
  std::map<std::string, Xapian::Stem, std::less<>> stemmers;
  std::set<std::string> words;  // the query's words not excluded, without field prefixes

  std::string stem_term(const Field& f, const std::string& term) {
    auto it = stemmers.find(f.language);
    if (it == stemmers.end()) it = stemmers.emplace(f.language, Xapian::Stem(f.language)).first;
    return "Z" + f.prefix + it->second(term.substr(f.prefix.size()));
  }

  // The structure is kept, so a word excluded by NOT or `-` stays excluded in every form.
  Xapian::Query walk(const Xapian::Query& q, bool excluded) {
    switch (q.get_type()) {
      case Xapian::Query::LEAF_TERM: {
        const std::string term = *q.get_terms_begin();
        const Field* f = field_of_term(schema, term);
        if (!f) return q;
        if (!excluded) words.insert(term.substr(f->prefix.size()));
        Xapian::Query out = q;
        if (f->stemmed()) out = Xapian::Query(Xapian::Query::OP_OR, q, Xapian::Query(stem_term(*f, term)));
        return scaled(out, weight_of(*f, settings));
      }
      case Xapian::Query::OP_PHRASE: {
        // The parser makes phrases of hyphenated words too. Stems have no positions: unless the
        // text quotes phrases, one also matches all of its words' stems, anywhere.
        std::vector<std::string> terms;
        const Field* field = nullptr;
        for (std::size_t i = 0; i < q.get_num_subqueries(); ++i) {
          const Xapian::Query sub = q.get_subquery(i);
          if (sub.get_type() != Xapian::Query::LEAF_TERM) return q;
          terms.push_back(*sub.get_terms_begin());
          const Field* f = field_of_term(schema, terms.back());
          if (!f || (field && f != field)) return q;
          field = f;
        }
        if (!field) return q;
        if (!excluded)
          for (const std::string& t : terms) words.insert(t.substr(field->prefix.size()));
        Xapian::Query out = q;
        if (field->stemmed() && loose_phrases) {
          std::vector<Xapian::Query> stems;
          for (const std::string& t : terms) stems.emplace_back(stem_term(*field, t));
          out = Xapian::Query(Xapian::Query::OP_OR, q,
                              Xapian::Query(Xapian::Query::OP_AND, stems.begin(), stems.end()));
        }
        return scaled(out, weight_of(*field, settings));
      }
      case Xapian::Query::OP_AND_NOT:
      case Xapian::Query::OP_AND:
      case Xapian::Query::OP_OR:
      case Xapian::Query::OP_XOR:
      case Xapian::Query::OP_AND_MAYBE:
      case Xapian::Query::OP_FILTER:
      case Xapian::Query::OP_SYNONYM:
      case Xapian::Query::OP_MAX: {
        const bool and_not = q.get_type() == Xapian::Query::OP_AND_NOT;
        std::vector<Xapian::Query> parts;
        for (std::size_t i = 0; i < q.get_num_subqueries(); ++i)
          parts.push_back(walk(q.get_subquery(i), excluded || (and_not && i > 0)));
        return Xapian::Query(q.get_type(), parts.begin(), parts.end());
      }
      default:
        return q;
    }
  }
};

// Words and spaces only: no quotes, brackets, wildcards, field names or operators.
bool plain_words(std::string_view text) {
  auto is_operator = [](std::string_view w) {
    return w == "AND" || w == "OR" || w == "NOT" || w == "XOR" || w == "NEAR" || w == "ADJ";
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (c == '"' || c == '(' || c == ')' || c == '*' || c == ':') return false;
    if (i == start && (c == '+' || c == '-')) return false;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (is_operator(text.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

// Feedback words: a text field's own words, not stems, whole values, exact-value terms or stop
// words (the query has none of its own either).
class FeedbackWords final : public Xapian::ExpandDecider {
 public:
  FeedbackWords(const Schema& schema, const Xapian::Stopper* stopper) : schema_(schema), stopper_(stopper) {}
  bool operator()(const std::string& term) const override {
    const Field* f = field_of_term(schema_, term);
    return f && !term.starts_with("Z") && !term.starts_with("Q") &&
           !(stopper_ && (*stopper_)(term.substr(f->prefix.size())));
  }

 private:
  const Schema& schema_;
  const Xapian::Stopper* stopper_;
};

}  // namespace

std::string whole_value_term(const Field& field, std::string_view text) {
  const std::string words = normalised_words(text, kMaxWholeValueWords);
  if (words.empty()) return {};
  std::string term = std::string(kWholeValueTag) + field.prefix + words;
  if (term.size() > kMaxTermBytes) return {};
  return term;
}

namespace {

bool add_stop_words(Xapian::SimpleStopper& stopper, std::string_view stemmer) {
  const Language* l = language_of_stemmer(stemmer);
  if (!l) return false;
  bool any = false;
  std::string_view list = l->stop_words;
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    if (space != 0) {
      stopper.add(std::string(list.substr(0, space)));
      any = true;
    }
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return any;
}

}  // namespace

std::unique_ptr<Xapian::Stopper> language_stopper(std::string_view stemmer) {
  auto stopper = std::make_unique<Xapian::SimpleStopper>();
  if (!add_stop_words(*stopper, stemmer)) return nullptr;
  return stopper;
}

std::unique_ptr<Xapian::Stopper> query_stopper(const Schema& schema, const SearchSettings& settings) {
  auto stopper = std::make_unique<Xapian::SimpleStopper>();
  bool any = false;
  if (settings.stop_words) {
    for (const std::string& w : *settings.stop_words) {
      stopper->add(w);
      any = true;
    }
  } else {
    std::vector<std::string_view> seen;
    for (const Field& f : schema.fields) {
      if (!f.stemmed() || !f.indexed) continue;
      if (std::find(seen.begin(), seen.end(), f.language) != seen.end()) continue;
      seen.push_back(f.language);
      any = add_stop_words(*stopper, f.language) || any;
    }
  }
  if (!any) return nullptr;
  return stopper;
}

RankedQuery ranked_query(const Xapian::Query& parsed, std::string_view text, const Schema& schema,
                         const SearchSettings& settings, const Xapian::Stopper* stopper) {
  const bool plain = plain_words(text);
  Ranker ranker{schema, settings, text.find('"') == std::string_view::npos, {}, {}};
  RankedQuery out;
  out.query = ranker.walk(parsed, false);
  if (!plain) return out;
  out.sentence = ranker.words.size() >= kSentenceWords;
  std::vector<Xapian::Query> boosts;
  if (schema.analysis == Analysis::ranked) {
    // "the bug" also finds the entry "bug", as the words left once stop words are dropped.
    std::string content;
    if (stopper) {
      const std::string all = normalised_words(text, kMaxWholeValueWords);
      std::size_t start = 0;
      while (start < all.size()) {
        std::size_t end = all.find(' ', start);
        if (end == std::string::npos) end = all.size();
        const std::string word = all.substr(start, end - start);
        if (!(*stopper)(word)) content += (content.empty() ? "" : " ") + word;
        start = end + 1;
      }
      if (content == all) content.clear();
    }
    for (const Field& f : schema.fields) {
      if (!f.tokenized() || !f.indexed) continue;
      for (const std::string_view words : {text, std::string_view(content)}) {
        const std::string term = whole_value_term(f, words);
        if (term.empty()) continue;
        boosts.push_back(scaled(Xapian::Query(term), kWholeValueBoost * weight_of(f, settings)));
      }
    }
  }
  if (boosts.empty()) return out;
  // AND_MAYBE: the boosts rank what the words match, they match nothing of their own.
  out.query = Xapian::Query(Xapian::Query::OP_AND_MAYBE, out.query,
                            Xapian::Query(Xapian::Query::OP_OR, boosts.begin(), boosts.end()));
  return out;
}

Xapian::Query with_feedback(const Xapian::Query& q, const Xapian::Query* filter, const Xapian::Database& db,
                            const Schema& schema, const SearchSettings& settings,
                            const Xapian::Stopper* stopper, Xapian::MatchSpy* spy) {
  Xapian::Enquire first(db);
  first.set_query(filter ? Xapian::Query(Xapian::Query::OP_FILTER, q, *filter) : q);
  first.set_weighting_scheme(ranking_weight(settings));
  if (spy != nullptr) first.add_matchspy(spy);
  // Documents of equal score come in docid order, which depends on the shard count: the hits
  // fed back are all those scoring above the first left out, so every shard count feeds the same.
  const Xapian::MSet top = first.get_mset(0, kFeedbackDocs + 1);
  first.clear_matchspies();
  if (top.empty()) return q;
  const bool cut = top.size() > kFeedbackDocs;
  const double floor = cut ? top[kFeedbackDocs].get_weight() : -1.0;
  Xapian::RSet hits;
  for (auto it = top.begin(); it != top.end(); ++it)
    if (it.get_weight() > floor) hits.add_document(*it);
  if (hits.empty()) return q;
  const FeedbackWords decider(schema, stopper);
  // Exact frequencies: by default they are estimated from one shard's, and differ by shard count.
  const Xapian::ESet eset =
      first.get_eset(kFeedbackTerms, hits, Xapian::Enquire::USE_EXACT_TERMFREQ, &decider);
  std::vector<Xapian::Query> words;
  for (auto it = eset.begin(); it != eset.end(); ++it) words.emplace_back(*it);
  if (words.empty()) return q;
  return Xapian::Query(
      Xapian::Query::OP_AND_MAYBE, q,
      scaled(Xapian::Query(Xapian::Query::OP_OR, words.begin(), words.end()), kFeedbackWeight));
}

Xapian::BM25Weight ranking_weight(const SearchSettings& settings) {
  return Xapian::BM25Weight(settings.bm25.k1, 0, 1, settings.bm25.b, 0.5);
}

}  // namespace quon::search_engine::detail
