#include "expansion.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

namespace quon::search_engine::detail {
namespace {

// Corrected and completed words weigh less than the words typed, so exact matches come first:
// enough less that a hit holding a few of them stays below one holding the word as typed.
constexpr double kOneEditWeight = 0.3;
constexpr double kTwoEditsWeight = 0.15;
// A word typed counts by its exact form and its stem, a completion by itself alone: 0.5 keeps a
// completion at a quarter of the word (60% of dictionary headwords typed, found in the top 10:
// 0.770 at 0.25, 0.788 at 0.5).
constexpr double kCompletionWeight = 0.5;
// A last word still being typed is more often unfinished than mistyped: its corrections weigh
// this share of other words' (measured on completing dictionary headwords: 1 0.776, 0.5 0.800,
// 0.2 0.802 found in the top 10).
constexpr double kLastWordTypoShare = 0.2;
// Each added word weighs by the statistics of every shard, as a word typed does (a synonym's
// frequency is estimated shard by shard, and would rank differently with another shard count).
// OP_MAX would count only the best one, but Xapian 1.4 crashes matching it over several shards.
constexpr Xapian::Query::op kAddedWordsOp = Xapian::Query::OP_OR;
// A vocabulary this small is read again at every revision: it takes a few milliseconds.
constexpr std::size_t kSmallVocabulary = 50000;
// A large one is kept while younger than this many times what reading it took, and a second.
constexpr int kKeepFactor = 20;
constexpr auto kKeepAtLeast = std::chrono::seconds(1);
constexpr std::size_t kTermsPerLook = 1024;

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (Xapian::Utf8Iterator it(s.data(), s.size()); it != Xapian::Utf8Iterator(); ++it)
    out += static_cast<char32_t>(*it);
  return out;
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Edit distance with swaps of neighbours, over code points.
std::size_t distance(const std::u32string& a, const std::u32string& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::size_t> prev2(m + 1), prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
    }
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[m];
}

struct Candidate {
  std::size_t index = 0;
  std::size_t edits = 0;
};

// The words of `v` within `limit` byte edits of `q` that share its first byte: a walk of the
// sorted words as a trie, one row of the edit table per depth, abandoned once a row is past the
// limit everywhere.
class TypoWalk {
 public:
  TypoWalk(const Vocabulary::Words& v, std::string_view q, std::size_t limit)
      : v_(v), q_(q), limit_(limit), rows_(q.size() + limit + 2, std::vector<std::size_t>(q.size() + 1)) {}

  std::vector<Candidate> run() {
    for (std::size_t j = 0; j <= q_.size(); ++j) rows_[0][j] = j;
    const auto first = static_cast<unsigned char>(q_[0]);
    const std::size_t lo = partition(0, v_.size(), 0, first - 1);
    const std::size_t hi = partition(lo, v_.size(), 0, first);
    if (lo < hi && step(0, q_[0])) node(lo, hi, 1);
    return std::move(found_);
  }

 private:
  // First index in [lo, hi) whose byte `d` is above `c` (all words there are longer than d).
  std::size_t partition(std::size_t lo, std::size_t hi, std::size_t d, int c) const {
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const std::string_view w = v_.word(mid);
      if (w.size() <= d || static_cast<unsigned char>(w[d]) <= c)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  // Row d + 1 from row d with byte `c` at depth d; false when past the limit everywhere.
  bool step(std::size_t d, char c) {
    const std::vector<std::size_t>& prev = rows_[d];
    std::vector<std::size_t>& cur = rows_[d + 1];
    path_.resize(d);
    path_ += c;
    cur[0] = d + 1;
    std::size_t best = cur[0];
    for (std::size_t j = 1; j <= q_.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (q_[j - 1] == c ? 0 : 1)});
      if (d >= 1 && j >= 2 && c == q_[j - 2] && path_[d - 1] == q_[j - 1])
        cur[j] = std::min(cur[j], rows_[d - 1][j - 2] + 1);
      best = std::min(best, cur[j]);
    }
    return best <= limit_;
  }

  // Words [lo, hi) share their first d bytes, whose row is rows_[d].
  void node(std::size_t lo, std::size_t hi, std::size_t d) {
    std::size_t i = lo;
    if (v_.word(i).size() == d) {
      if (rows_[d][q_.size()] <= limit_) found_.push_back({i, rows_[d][q_.size()]});
      ++i;
    }
    if (d >= q_.size() + limit_) return;
    while (i < hi) {
      const char c = v_.word(i)[d];
      const std::size_t j = partition(i, hi, d, static_cast<unsigned char>(c));
      if (step(d, c)) node(i, j, d + 1);
      i = j;
    }
  }

  const Vocabulary::Words& v_;
  std::string_view q_;
  std::size_t limit_;
  std::vector<std::vector<std::size_t>> rows_;
  std::string path_;
  std::vector<Candidate> found_;
};

// The corrections of `word` in `v`, closest then most frequent first, at most kMaxCorrections.
std::vector<Candidate> corrections(const Vocabulary::Words& v, const std::string& word, std::size_t edits) {
  std::vector<Candidate> found;
  for (const auto& [index, n] : words_within(v, word, edits)) found.push_back({index, n});
  std::sort(found.begin(), found.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.edits != b.edits) return a.edits < b.edits;
    if (v.freqs[a.index] != v.freqs[b.index]) return v.freqs[a.index] > v.freqs[b.index];
    return a.index < b.index;
  });
  if (found.size() > kMaxCorrections) found.resize(kMaxCorrections);
  return found;
}

// The most frequent words of `v` that `word` begins (not itself): at most kMaxCompletions, fewer
// for a word of one or two letters, whose every completion is a posting list opened per shard.
std::vector<std::size_t> completions(const Vocabulary::Words& v, const std::string& word) {
  const std::size_t letters = code_points(word).size();
  const std::size_t most = std::min(kMaxCompletions, 10 * letters);
  std::size_t lo = 0, hi = v.size();
  {
    std::size_t a = 0, b = v.size();
    while (a < b) {
      const std::size_t mid = a + (b - a) / 2;
      if (v.word(mid) < word)
        a = mid + 1;
      else
        b = mid;
    }
    lo = a;
  }
  hi = lo;
  while (hi < v.size() && v.word(hi).starts_with(word)) ++hi;
  std::vector<std::size_t> kept;
  auto before = [&](std::size_t a, std::size_t b) {
    return v.freqs[a] != v.freqs[b] ? v.freqs[a] > v.freqs[b] : a < b;
  };
  for (std::size_t i = lo; i < hi; ++i) {
    if (v.word(i).size() == word.size()) continue;
    kept.push_back(i);
    std::push_heap(kept.begin(), kept.end(), before);
    if (kept.size() > most) {
      std::pop_heap(kept.begin(), kept.end(), before);
      kept.pop_back();
    }
  }
  std::sort(kept.begin(), kept.end(), before);
  Xapian::doccount postings = 0;
  for (const std::size_t i : kept) postings += v.freqs[i];
  std::size_t skip = 0;
  while (skip < kept.size() && postings > kMaxCompletionPostings) postings -= v.freqs[kept[skip++]];
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(skip));
  return kept;
}

Xapian::Query added_words(const Vocabulary::Words& v, const std::vector<std::size_t>& words, double weight) {
  std::vector<Xapian::Query> terms;
  terms.reserve(words.size());
  for (const std::size_t i : words) terms.emplace_back(v.prefix + std::string(v.word(i)));
  return Xapian::Query(weight, Xapian::Query(kAddedWordsOp, terms.begin(), terms.end()));
}

Xapian::Query expanded_term(const Xapian::Query& q, const std::string& term, const Vocabulary& vocabulary,
                            const ExpansionPlan& plan, Expansions& out) {
  const Vocabulary::Words* v = vocabulary.field_of(term);
  if (!v) return q;
  if (plan.deadline) plan.deadline->check();
  const std::string word = term.substr(v->prefix.size());
  std::vector<Xapian::Query> parts{q};
  auto note = [&](std::size_t i, const char* how, std::size_t edits) {
    out.added.try_emplace(v->prefix + std::string(v->word(i)),
                          TermOrigin{how, word, std::string(v->word(i)), edits});
  };
  const bool digits = std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  const std::size_t letters = code_points(word).size();
  const bool last = plan.last_word && *plan.last_word == word;
  std::vector<std::size_t> more;
  if (last) more = completions(*v, word);
  if (const std::size_t edits = allowed_edits(plan.typos, letters); edits > 0 && !digits) {
    std::vector<std::size_t> by_edits[2];
    for (const Candidate& c : corrections(*v, word, edits)) {
      // A last word's correction that it begins is one of its completions.
      if (last && v->word(c.index).starts_with(word)) {
        if (std::find(more.begin(), more.end(), c.index) == more.end()) more.push_back(c.index);
        continue;
      }
      by_edits[c.edits - 1].push_back(c.index);
      note(c.index, "typo", c.edits);
    }
    const double share = last ? kLastWordTypoShare : 1.0;
    if (!by_edits[0].empty()) parts.push_back(added_words(*v, by_edits[0], kOneEditWeight * share));
    if (!by_edits[1].empty()) parts.push_back(added_words(*v, by_edits[1], kTwoEditsWeight * share));
  }
  for (const std::size_t i : more) note(i, "prefix", 0);
  if (!more.empty()) parts.push_back(added_words(*v, more, kCompletionWeight));
  if (parts.size() == 1) return q;
  out.exact[word].push_back(term);
  return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
}

}  // namespace

std::optional<double> scale_factor(const Xapian::Query& q) {
  const std::string description = q.get_description();
  constexpr std::string_view head = "Query(";
  if (!description.starts_with(head)) return std::nullopt;
  const std::size_t star = description.find(" * ", head.size());
  if (star == std::string::npos) return std::nullopt;
  double factor = 0;
  const char* begin = description.data() + head.size();
  if (std::from_chars(begin, description.data() + star, factor).ptr != description.data() + star)
    return std::nullopt;
  if (Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, q.get_subquery(0), factor).get_description() !=
      description)
    return std::nullopt;
  return factor;
}

const Vocabulary::Words* Vocabulary::field_of(std::string_view term) const {
  for (const Words& w : fields) {
    if (term.size() > w.prefix.size() && term.starts_with(w.prefix)) return &w;
  }
  return nullptr;
}

std::shared_ptr<const Vocabulary> read_vocabulary(const Xapian::Database& db, const Schema& schema,
                                                  const SearchDeadline& deadline) {
  auto out = std::make_shared<Vocabulary>();
  std::size_t seen = 0;
  for (const Field& f : schema.fields) {
    if (!f.indexed || !f.tokenized()) continue;
    Vocabulary::Words w;
    w.prefix = f.prefix;
    w.starts.push_back(0);
    for (auto t = db.allterms_begin(f.prefix); t != db.allterms_end(f.prefix); ++t) {
      if (++seen % kTermsPerLook == 0) deadline.check();
      const std::string term = *t;
      w.chars.append(term, f.prefix.size());
      w.starts.push_back(static_cast<std::uint32_t>(w.chars.size()));
      w.freqs.push_back(t.get_termfreq());
    }
    out->words += w.size();
    out->fields.push_back(std::move(w));
  }
  return out;
}

std::shared_ptr<const Vocabulary> merged_vocabulary(
    const std::vector<std::shared_ptr<const Vocabulary>>& parts) {
  auto out = std::make_shared<Vocabulary>();
  if (parts.empty()) return out;
  for (std::size_t f = 0; f < parts.front()->fields.size(); ++f) {
    Vocabulary::Words w;
    w.prefix = parts.front()->fields[f].prefix;
    w.starts.push_back(0);
    std::vector<std::size_t> at(parts.size(), 0);
    for (;;) {
      // The smallest next word of all parts, and how many documents of each hold it.
      std::optional<std::string_view> least;
      for (std::size_t p = 0; p < parts.size(); ++p) {
        const auto& words = parts[p]->fields[f];
        if (at[p] < words.size() && (!least || words.word(at[p]) < *least)) least = words.word(at[p]);
      }
      if (!least) break;
      const std::string word(*least);
      Xapian::doccount freq = 0;
      for (std::size_t p = 0; p < parts.size(); ++p) {
        const auto& words = parts[p]->fields[f];
        if (at[p] < words.size() && words.word(at[p]) == word) freq += words.freqs[at[p]++];
      }
      w.chars += word;
      w.starts.push_back(static_cast<std::uint32_t>(w.chars.size()));
      w.freqs.push_back(freq);
    }
    out->words += w.size();
    out->fields.push_back(std::move(w));
  }
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> VocabularyCache::held_revision() {
  std::lock_guard lk(mutex_);
  if (!current_) return std::nullopt;
  return revision_;
}

void VocabularyCache::hold(std::shared_ptr<const Vocabulary> v,
                           std::pair<std::uint64_t, std::uint64_t> revision,
                           std::chrono::steady_clock::duration took) {
  std::lock_guard lk(mutex_);
  current_ = std::move(v);
  revision_ = revision;
  read_at_ = std::chrono::steady_clock::now();
  read_took_ = took;
}

std::shared_ptr<const Vocabulary> VocabularyCache::get(
    const Xapian::Database& db, const Schema& schema,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> revision, const SearchDeadline& deadline,
    const Reader* read) {
  auto read_vocabulary = [&](const Xapian::Database& d, const Schema& sch, const SearchDeadline& dl) {
    return read != nullptr && *read ? (*read)(dl) : detail::read_vocabulary(d, sch, dl);
  };
  std::shared_ptr<const Vocabulary> have;
  {
    std::lock_guard lk(mutex_);
    have = current_;
    if (have && revision && revision_ == *revision) return have;
    const auto age = std::chrono::steady_clock::now() - read_at_;
    // Changes not committed yet are in a small vocabulary; a large one is used as it is.
    if (have && have->words >= kSmallVocabulary &&
        age < std::max<std::chrono::steady_clock::duration>(kKeepAtLeast, kKeepFactor * read_took_))
      return have;
  }
  if (!revision) {
    if (have && have->words >= kSmallVocabulary) return have;
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<const Vocabulary> fresh = read_vocabulary(db, schema, deadline);
    // A large one is kept, as one read from a commit is: under steady writes, searches may read
    // the writers for a long time.
    if (fresh->words >= kSmallVocabulary) {
      std::lock_guard lk(mutex_);
      current_ = fresh;
      revision_ = {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};
      read_at_ = std::chrono::steady_clock::now();
      read_took_ = read_at_ - started;
    }
    return fresh;
  }
  std::unique_lock reading(reading_, std::try_to_lock);
  if (!reading.owns_lock()) {
    if (have) return have;
    reading.lock();
    std::lock_guard lk(mutex_);
    if (current_ && revision_ == *revision) return current_;
  }
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const Vocabulary> fresh = read_vocabulary(db, schema, deadline);
  std::lock_guard lk(mutex_);
  current_ = fresh;
  revision_ = *revision;
  read_at_ = std::chrono::steady_clock::now();
  read_took_ = read_at_ - started;
  return fresh;
}

std::vector<std::pair<std::size_t, std::size_t>> words_within(const Vocabulary::Words& v,
                                                              std::string_view word, std::size_t edits) {
  if (v.size() == 0 || word.empty() || edits == 0) return {};
  const bool plain = ascii(word);
  // A non-ASCII letter is several bytes: the walk allows more byte edits, letters are counted after.
  std::vector<Candidate> found = TypoWalk(v, word, plain ? edits : 2 * edits).run();
  if (!plain) {
    const std::u32string w = code_points(word);
    for (Candidate& c : found) c.edits = distance(w, code_points(v.word(c.index)));
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const Candidate& c : found) {
    if (c.edits > 0 && c.edits <= edits) out.emplace_back(c.index, c.edits);
  }
  return out;
}

std::size_t allowed_edits(Typos typos, std::size_t letters) {
  if (letters < 5) return 0;
  switch (typos) {
    case Typos::none:
      return 0;
    case Typos::one:
      return 1;
    case Typos::two:
      return 2;
    case Typos::automatic:
      return letters >= 9 ? 2 : 1;
  }
  return 0;
}

Xapian::Query with_expansions(const Xapian::Query& q, const Vocabulary& vocabulary, const ExpansionPlan& plan,
                              Expansions& out) {
  auto rebuilt = [&](std::size_t expanded_parts) {
    std::vector<Xapian::Query> parts;
    for (std::size_t i = 0; i < q.get_num_subqueries(); ++i) {
      const Xapian::Query sub = q.get_subquery(i);
      parts.push_back(i < expanded_parts ? with_expansions(sub, vocabulary, plan, out) : sub);
    }
    return Xapian::Query(q.get_type(), parts.begin(), parts.end());
  };
  switch (q.get_type()) {
    case Xapian::Query::LEAF_TERM:
      return expanded_term(q, *q.get_terms_begin(), vocabulary, plan, out);
    case Xapian::Query::OP_OR: {
      Xapian::Query expanded = rebuilt(q.get_num_subqueries());
      // A word and its stem (Z + field prefix + stem, beside it): a hit holding the stem holds the
      // word as typed, not a correction of it.
      for (std::size_t i = 0; i < q.get_num_subqueries(); ++i) {
        const Xapian::Query word = q.get_subquery(i);
        if (word.get_type() != Xapian::Query::LEAF_TERM) continue;
        const std::string term = *word.get_terms_begin();
        const Vocabulary::Words* v = vocabulary.field_of(term);
        if (!v) continue;
        for (std::size_t j = 0; j < q.get_num_subqueries(); ++j) {
          const Xapian::Query stem = q.get_subquery(j);
          if (stem.get_type() != Xapian::Query::LEAF_TERM) continue;
          const std::string s = *stem.get_terms_begin();
          if (s.starts_with("Z" + v->prefix)) out.exact[term.substr(v->prefix.size())].push_back(s);
        }
      }
      return expanded;
    }
    case Xapian::Query::OP_AND:
    case Xapian::Query::OP_XOR:
    case Xapian::Query::OP_AND_MAYBE:
    case Xapian::Query::OP_MAX:
      return rebuilt(q.get_num_subqueries());
    case Xapian::Query::OP_AND_NOT:
    case Xapian::Query::OP_FILTER:
      // What is excluded or filtered on stays as typed.
      return rebuilt(1);
    case Xapian::Query::OP_SCALE_WEIGHT: {
      const auto factor = scale_factor(q);
      if (!factor) return q;
      return Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT,
                           with_expansions(q.get_subquery(0), vocabulary, plan, out), *factor);
    }
    default:
      return q;
  }
}

json::Value corrections_for(const Expansions& expansions, const Xapian::Enquire& enquire,
                            const Xapian::MSet& mset) {
  json::Value out = json::Value::array();
  bool any_typo = false;
  for (const auto& [term, origin] : expansions.added) any_typo = any_typo || origin.how == "typo";
  if (!any_typo) return out;
  // Per query word: how many hits hold each correction, among those not holding the word itself.
  std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>> counts;  // hits, edits
  for (auto it = mset.begin(); it != mset.end(); ++it) {
    std::set<std::string> matched(enquire.get_matching_terms_begin(it), enquire.get_matching_terms_end(it));
    std::map<std::string, std::map<std::string, std::size_t>> through;  // word -> corrections held, edits
    std::set<std::string> as_typed;
    for (const std::string& term : matched) {
      auto added = expansions.added.find(term);
      if (added == expansions.added.end()) continue;
      if (added->second.how == "typo")
        through[added->second.from].emplace(added->second.word, added->second.edits);
      else
        as_typed.insert(added->second.from);  // a completion of the word as typed
    }
    for (const auto& [word, terms] : expansions.exact) {
      for (const std::string& t : terms)
        if (matched.contains(t)) as_typed.insert(word);
    }
    for (const auto& [word, corrected] : through) {
      if (as_typed.contains(word)) continue;
      for (const auto& [c, edits] : corrected) {
        auto& [hits, fewest] = counts[word].try_emplace(c, 0, edits).first->second;
        ++hits;
        fewest = std::min(fewest, edits);
      }
    }
  }
  for (const auto& [word, corrected] : counts) {
    // Held by the most hits, then the closest.
    const auto best = std::min_element(corrected.begin(), corrected.end(), [](const auto& a, const auto& b) {
      return a.second.first != b.second.first ? a.second.first > b.second.first
                                              : a.second.second < b.second.second;
    });
    json::Value c = json::Value::object();
    c["from"] = word;
    c["to"] = best->first;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quon::search_engine::detail
