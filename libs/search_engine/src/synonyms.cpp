#include "synonyms.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include "expansion.hpp"
#include "quon/search_engine/limits.hpp"

namespace quon::search_engine::detail {

namespace {

// A leaf term's query position (0: none), from its description "Query(TERM[#wqf][@pos])": Xapian
// has no accessor for it. The query parser's terms never hold '@'.
Xapian::termpos position_of(const Xapian::Query& leaf) {
  const std::string d = leaf.get_description();
  const std::size_t at = d.rfind('@');
  if (at == std::string::npos || !d.ends_with(")")) return 0;
  const std::string digits = d.substr(at + 1, d.size() - at - 2);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<Xapian::termpos>(std::strtoul(digits.c_str(), nullptr, 10));
}

// What one child of an OR or AND stands for when it is one word of the query: the position it
// was typed at and its words in each text field (the typed one, and any a step added).
struct Slot {
  Xapian::termpos pos = 0;
  bool word = true;
  std::map<const Field*, std::set<std::string>> words;
};

// A run of slots matched by a rule in one field: the words matched, and the alternatives.
struct RunMatch {
  std::size_t end = 0;  // one past the last slot
  std::vector<std::string> words;
  std::vector<std::size_t> alternatives;
};

class Rewriter {
 public:
  Rewriter(const Schema& schema, const SynonymTable& table) : table_(table) {
    for (const Field& f : schema.fields)
      if (f.indexed && f.tokenized()) fields_.push_back(&f);
  }

  Xapian::Query rewrite(const Xapian::Query& q) {
    switch (q.get_type()) {
      case Xapian::Query::LEAF_TERM:
        return leaf(q);
      case Xapian::Query::OP_OR:
        if (auto word = word_and_stem(q)) return *word;
        return with_runs(q);
      case Xapian::Query::OP_AND:
        return with_runs(q);
      case Xapian::Query::OP_AND_NOT:
      case Xapian::Query::OP_XOR:
      case Xapian::Query::OP_AND_MAYBE:
      case Xapian::Query::OP_FILTER:
      case Xapian::Query::OP_SYNONYM:
      case Xapian::Query::OP_MAX: {
        std::vector<Xapian::Query> parts;
        for (std::size_t i = 0; i < q.get_num_subqueries(); ++i) parts.push_back(rewrite(q.get_subquery(i)));
        return Xapian::Query(q.get_type(), parts.begin(), parts.end());
      }
      case Xapian::Query::OP_SCALE_WEIGHT: {
        // Field weights wrap words in it.
        const auto factor = scale_factor(q);
        if (!factor) return q;
        return Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, rewrite(q.get_subquery(0)), *factor);
      }
      default:
        // Phrases and NEAR keep their words as typed; ranges, wildcards left unexpanded and
        // posting sources have none.
        return q;
    }
  }

 private:
  const Field* field_of(const std::string& term) const {
    for (const Field* f : fields_)
      if (term.size() > f->prefix.size() && term.starts_with(f->prefix)) return f;
    return nullptr;
  }

  const SynonymTable::Node* step(const SynonymTable::Node& from, std::string_view word) const {
    const auto it = from.next.find(word);
    return it == from.next.end() ? nullptr : &table_.nodes[it->second];
  }

  // Takes the terms one phrase of the table adds in `f` from the query's budget; false past it.
  bool afford(const Field& f, const std::vector<std::string>& words) {
    const std::size_t cost = words.size() * (f.language.empty() ? 1 : 2);
    if (cost > budget_) return false;
    budget_ -= cost;
    return true;
  }

  // The stem term of `word` in `f`; empty when the field is not stemmed.
  std::string stem_term(const Field& f, const std::string& word) {
    if (f.language.empty()) return {};
    auto [it, added] = stemmers_.try_emplace(f.language);
    if (added) it->second = Xapian::Stem(f.language);
    const std::string stem = it->second(word);
    return stem.empty() ? std::string() : "Z" + f.prefix + stem;
  }

  static Xapian::Query phrase_of(const Field& f, const std::vector<std::string>& words) {
    std::vector<Xapian::Query> terms;
    for (const std::string& w : words) terms.emplace_back(f.prefix + w);
    return Xapian::Query(Xapian::Query::OP_PHRASE, terms.begin(), terms.end(), words.size());
  }

  // Terms in field `f` for one phrase of the table (with the field's stems, as a typed word has).
  std::optional<Xapian::Query> phrase_query(const Field& f, const std::vector<std::string>& words) {
    if (!afford(f, words)) return std::nullopt;
    if (words.size() > 1) return phrase_of(f, words);
    Xapian::Query exact(f.prefix + words.front());
    const std::string stem = stem_term(f, words.front());
    if (stem.empty()) return exact;
    return Xapian::Query(Xapian::Query::OP_OR, exact, Xapian::Query(stem));
  }

  // What matches `original` in field `f` or, a little below it, one of `alternatives`: weighed as
  // one term with them (so a rarer synonym never outweighs the word), at kSynonymWeight.
  std::optional<Xapian::Query> synonym_of(const Field& f, const Xapian::Query& original,
                                          const std::vector<std::size_t>& alternatives) {
    std::vector<Xapian::Query> parts{original};
    for (std::size_t a : alternatives)
      if (auto p = phrase_query(f, table_.phrases[a])) parts.push_back(std::move(*p));
    if (parts.size() == 1) return std::nullopt;
    return Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT,
                         Xapian::Query(Xapian::Query::OP_SYNONYM, parts.begin(), parts.end()),
                         kSynonymWeight);
  }

  // A word typed with its stem beside it (OR(prefix+word, "Z"+prefix+stem)) has its synonyms as
  // one: else the typed word would count twice against a synonym's once.
  std::optional<Xapian::Query> word_and_stem(const Xapian::Query& q) {
    if (q.get_num_subqueries() != 2 || q.get_subquery(0).get_type() != Xapian::Query::LEAF_TERM ||
        q.get_subquery(1).get_type() != Xapian::Query::LEAF_TERM)
      return std::nullopt;
    const std::string term = *q.get_subquery(0).get_terms_begin();
    const Field* f = field_of(term);
    if (f == nullptr || !(*q.get_subquery(1).get_terms_begin()).starts_with("Z" + f->prefix))
      return std::nullopt;
    const SynonymTable::Node* node = step(table_.nodes[0], std::string_view(term).substr(f->prefix.size()));
    if (node == nullptr || node->alternatives.empty()) return q;
    // The exact words and the stems each weigh as one term, as the typed word's two do.
    std::vector<Xapian::Query> exacts{q.get_subquery(0)}, stems{q.get_subquery(1)};
    for (std::size_t a : node->alternatives) {
      const std::vector<std::string>& words = table_.phrases[a];
      if (!afford(*f, words)) break;
      if (words.size() > 1) {
        exacts.push_back(phrase_of(*f, words));
        continue;
      }
      exacts.emplace_back(f->prefix + words.front());
      if (std::string stem = stem_term(*f, words.front()); !stem.empty()) stems.emplace_back(std::move(stem));
    }
    if (exacts.size() == 1) return q;
    auto group = [](const std::vector<Xapian::Query>& parts) {
      return Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT,
                           Xapian::Query(Xapian::Query::OP_SYNONYM, parts.begin(), parts.end()),
                           kSynonymWeight);
    };
    // Each of the two at most its best: the word, or a little below it one of its synonyms.
    const Xapian::Query exact(Xapian::Query::OP_MAX, q.get_subquery(0), group(exacts));
    const Xapian::Query stem = stems.size() > 1
                                   ? Xapian::Query(Xapian::Query::OP_MAX, q.get_subquery(1), group(stems))
                                   : q.get_subquery(1);
    return Xapian::Query(Xapian::Query::OP_OR, exact, stem);
  }

  Xapian::Query leaf(const Xapian::Query& q) {
    const std::string term = *q.get_terms_begin();
    const Field* f = field_of(term);
    if (f == nullptr) return q;
    const SynonymTable::Node* node = step(table_.nodes[0], std::string_view(term).substr(f->prefix.size()));
    if (node == nullptr || node->alternatives.empty()) return q;
    auto alt = synonym_of(*f, q, node->alternatives);
    if (!alt) return q;
    return Xapian::Query(Xapian::Query::OP_MAX, q, *alt);
  }

  void collect(const Xapian::Query& q, Slot& slot) const {
    switch (q.get_type()) {
      case Xapian::Query::LEAF_TERM: {
        const std::string term = *q.get_terms_begin();
        if (const Xapian::termpos pos = position_of(q); pos != 0) {
          if (slot.pos != 0 && slot.pos != pos) slot.word = false;
          slot.pos = pos;
        }
        if (const Field* f = field_of(term)) slot.words[f].insert(term.substr(f->prefix.size()));
        return;
      }
      case Xapian::Query::OP_OR:
      case Xapian::Query::OP_SYNONYM:
      case Xapian::Query::OP_MAX:
      case Xapian::Query::OP_SCALE_WEIGHT:
        for (std::size_t i = 0; i < q.get_num_subqueries(); ++i) collect(q.get_subquery(i), slot);
        return;
      default:
        slot.word = false;
    }
  }

  // The longest run of slots from `at` on, in field `f`, that the table holds a phrase for.
  void longest(const std::vector<Slot>& slots, std::size_t at, const Field* f, const SynonymTable::Node& node,
               std::vector<std::string>& path, RunMatch& best) const {
    if (path.size() >= 2 && !node.alternatives.empty() && at > best.end) {
      best.end = at;
      best.words = path;
      best.alternatives = node.alternatives;
    }
    if (at >= slots.size() || !slots[at].word || node.next.empty()) return;
    if (!path.empty() && slots[at].pos != slots[at - 1].pos + 1) return;
    const auto words = slots[at].words.find(f);
    if (words == slots[at].words.end()) return;
    for (const std::string& w : words->second) {
      if (const SynonymTable::Node* next = step(node, w)) {
        path.push_back(w);
        longest(slots, at + 1, f, *next, path, best);
        path.pop_back();
      }
    }
  }

  // An OR or AND whose children are words in a row: a run a rule names as a phrase ("new york")
  // becomes one child that also matches the rule's alternatives.
  Xapian::Query with_runs(const Xapian::Query& q) {
    const std::size_t n = q.get_num_subqueries();
    std::vector<Slot> slots(n);
    for (std::size_t i = 0; i < n; ++i) {
      collect(q.get_subquery(i), slots[i]);
      slots[i].word = slots[i].word && slots[i].pos != 0;
    }
    std::vector<Xapian::Query> parts;
    for (std::size_t i = 0; i < n;) {
      std::map<const Field*, RunMatch> matched;
      std::size_t end = i;
      if (slots[i].word) {
        for (const auto& [f, words] : slots[i].words) {
          RunMatch best;
          best.end = i;
          std::vector<std::string> path;
          longest(slots, i, f, table_.nodes[0], path, best);
          if (best.end > i + 1) {
            end = std::max(end, best.end);
            matched.emplace(f, std::move(best));
          }
        }
      }
      if (end <= i + 1) {
        parts.push_back(rewrite(q.get_subquery(i)));
        ++i;
        continue;
      }
      std::vector<Xapian::Query> run;
      for (std::size_t k = i; k < end; ++k) run.push_back(rewrite(q.get_subquery(k)));
      Xapian::Query typed(q.get_type(), run.begin(), run.end());
      std::vector<Xapian::Query> alternatives;
      for (const auto& [f, m] : matched) {
        if (m.end != end) continue;
        if (auto alt = synonym_of(*f, phrase_of(*f, m.words), m.alternatives))
          alternatives.push_back(std::move(*alt));
      }
      if (alternatives.empty()) {
        parts.insert(parts.end(), run.begin(), run.end());
      } else {
        alternatives.insert(alternatives.begin(), typed);
        parts.emplace_back(Xapian::Query::OP_MAX, alternatives.begin(), alternatives.end());
      }
      i = end;
    }
    return Xapian::Query(q.get_type(), parts.begin(), parts.end());
  }

  const SynonymTable& table_;
  std::vector<const Field*> fields_;
  std::map<std::string, Xapian::Stem> stemmers_;
  std::size_t budget_ = kMaxSynonymTermsPerQuery;
};

}  // namespace

std::vector<std::string> index_words(std::string_view text) {
  // Split as documents are indexed, so an entry compares with the terms a query finds.
  Xapian::TermGenerator generator;
  Xapian::Document doc;
  generator.set_document(doc);
  generator.index_text(std::string(text));
  std::vector<std::pair<Xapian::termpos, std::string>> at;
  for (auto t = doc.termlist_begin(); t != doc.termlist_end(); ++t)
    for (auto p = t.positionlist_begin(); p != t.positionlist_end(); ++p) at.emplace_back(*p, *t);
  std::sort(at.begin(), at.end());
  std::vector<std::string> words;
  for (auto& [pos, word] : at) words.push_back(std::move(word));
  return words;
}

std::shared_ptr<const SynonymTable> compile_synonyms(const std::vector<SynonymRule>& rules) {
  auto table = std::make_shared<SynonymTable>();
  std::map<std::vector<std::string>, std::size_t> interned;
  auto intern = [&](const std::string& text) {
    auto words = index_words(text);
    auto [it, added] = interned.try_emplace(words, table->phrases.size());
    if (added) table->phrases.push_back(std::move(words));
    return it->second;
  };
  auto node_for = [&](std::size_t phrase) {
    std::size_t node = 0;
    for (const std::string& w : table->phrases[phrase]) {
      auto it = table->nodes[node].next.find(w);
      if (it == table->nodes[node].next.end()) {
        table->nodes.emplace_back();
        it = table->nodes[node].next.emplace(w, table->nodes.size() - 1).first;
      }
      node = it->second;
    }
    return node;
  };
  auto add = [&](std::size_t from, std::size_t to) {
    if (from != to) table->nodes[node_for(from)].alternatives.push_back(to);
  };
  for (const SynonymRule& r : rules) {
    std::vector<std::size_t> entries;
    for (const std::string& w : r.words) entries.push_back(intern(w));
    if (!r.from.empty()) {
      const std::size_t from = intern(r.from);
      for (std::size_t e : entries) add(from, e);
    } else {
      for (std::size_t a : entries)
        for (std::size_t b : entries) add(a, b);
    }
  }
  for (auto& node : table->nodes) {
    std::sort(node.alternatives.begin(), node.alternatives.end());
    node.alternatives.erase(std::unique(node.alternatives.begin(), node.alternatives.end()),
                            node.alternatives.end());
  }
  return table;
}

Xapian::Query with_synonyms(const Xapian::Query& q, const Schema& schema, const SearchSettings& settings) {
  if (settings.synonyms.empty()) return q;
  std::shared_ptr<const SynonymTable> table = settings.synonym_table;
  if (!table) table = compile_synonyms(settings.synonyms);
  if (table->empty()) return q;
  return Rewriter(schema, *table).rewrite(q);
}

}  // namespace quon::search_engine::detail
