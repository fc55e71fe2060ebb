#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "database.hpp"
#include "deadline.hpp"
#include "errors.hpp"
#include "expansion.hpp"
#include "explain.hpp"
#include "query_text.hpp"
#include "quon/search_engine/engine.hpp"
#include "ranking.hpp"
#include "reader.hpp"
#include "shard.hpp"
#include "stored_doc.hpp"
#include "synonyms.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine::detail {
namespace {

constexpr std::size_t kMaxPooledReaders = 64;
constexpr int kSearchAttempts = 10;  // each retry reopens at the newest revision
// Longest a doc_get waits for a shard whose index just failed to rebuild what it holds from the
// log, and how often it looks.
constexpr auto kRebuildWait = std::chrono::seconds(10);
constexpr auto kRebuildPoll = std::chrono::milliseconds(1);
// Matches counted past the requested page: the total is then exact for most queries at little
// cost; past it the total is a lower bound and says so.
constexpr std::uint64_t exact_total_slack = 1000;
constexpr unsigned query_flags = Xapian::QueryParser::FLAG_DEFAULT | Xapian::QueryParser::FLAG_PHRASE |
                                 Xapian::QueryParser::FLAG_BOOLEAN | Xapian::QueryParser::FLAG_LOVEHATE |
                                 Xapian::QueryParser::FLAG_WILDCARD;

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The pattern of a wildcard query (its field's prefix and the word's start). Xapian has no
// accessor for it: it is read from the description, whose escapes are undone, and checked by
// describing a wildcard of that pattern again.
std::optional<std::string> wildcard_pattern(const Xapian::Query& q) {
  const std::string description = q.get_description();
  for (const auto& [name, op] : {std::pair<std::string_view, Xapian::Query::op>{"OR", Xapian::Query::OP_OR},
                                 {"SYNONYM", Xapian::Query::OP_SYNONYM},
                                 {"MAX", Xapian::Query::OP_MAX}}) {
    const std::string head = "Query(WILDCARD " + std::string(name) + " ";
    if (!description.starts_with(head) || !description.ends_with(")")) continue;
    const std::string_view escaped =
        std::string_view(description).substr(head.size(), description.size() - head.size() - 1);
    std::string pattern;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      unsigned byte = 0;
      if (escaped[i] == '\\' && i + 3 < escaped.size() && escaped[i + 1] == 'x' &&
          std::from_chars(escaped.data() + i + 2, escaped.data() + i + 4, byte, 16).ptr ==
              escaped.data() + i + 4) {
        pattern += static_cast<char>(byte);
        i += 3;
      } else {
        pattern += escaped[i];
      }
    }
    const Xapian::Query again(Xapian::Query::OP_WILDCARD, pattern, 0, Xapian::Query::WILDCARD_LIMIT_ERROR,
                              op);
    if (again.get_description() == description) return pattern;
  }
  return std::nullopt;
}

// The most frequent words of the whole database starting with one of `patterns` (one wildcard
// in each of the fields it searches; ties in word order), OR-ed: each one weighs as a word of the
// query, by the statistics of every shard. Xapian's own expansion happens shard by shard, over
// each shard's words, and ranked a wildcard's matches differently with another shard count. The
// words count against the query's budget `left`.
Result<Xapian::Query> expanded(const std::vector<std::string>& patterns, const Xapian::Database& db,
                               const SearchDeadline& deadline, std::size_t& left) {
  // A short prefix walks much of the term list: the clock is looked at as it goes.
  constexpr std::size_t kTermsPerLook = 1024;
  deadline.check();
  using Word = std::pair<Xapian::doccount, std::string>;
  // Most frequent first, then in word order: the heap's top is the one to drop.
  auto before = [](const Word& a, const Word& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  std::vector<Word> kept;
  std::size_t seen = 0;
  for (const std::string& pattern : patterns) {
    for (auto t = db.allterms_begin(pattern); t != db.allterms_end(pattern); ++t) {
      if (++seen % kTermsPerLook == 0) deadline.check();
      kept.emplace_back(t.get_termfreq(), *t);
      std::push_heap(kept.begin(), kept.end(), before);
      if (kept.size() > kMaxWildcardExpansion) {
        std::pop_heap(kept.begin(), kept.end(), before);
        kept.pop_back();
      }
    }
  }
  if (kept.size() > left)
    return invalid("query.match: its wildcards expand to more than " + std::to_string(kMaxWildcardTerms) +
                   " words (each to its " + std::to_string(kMaxWildcardExpansion) +
                   " most frequent at most); use longer prefixes or fewer wildcards");
  left -= kept.size();
  std::sort(kept.begin(), kept.end(), before);
  std::vector<Xapian::Query> words;
  words.reserve(kept.size());
  for (const auto& [freq, term] : kept) words.emplace_back(term);
  return Xapian::Query(Xapian::Query::OP_OR, words.begin(), words.end());
}

// `q` with every wildcard expanded over the whole database, within the query's budget of words.
Result<Xapian::Query> with_wildcards_expanded(const Xapian::Query& q, const Xapian::Database& db,
                                              const SearchDeadline& deadline, std::size_t& left) {
  auto pattern_of = [](const Xapian::Query& w) -> Result<std::string> {
    auto pattern = wildcard_pattern(w);
    if (!pattern) return storage("cannot expand the wildcard " + w.get_description());
    return std::move(*pattern);
  };
  switch (q.get_type()) {
    case Xapian::Query::OP_WILDCARD: {
      auto pattern = pattern_of(q);
      if (!pattern) return pattern.error();
      return expanded({*pattern}, db, deadline, left);
    }
    case Xapian::Query::OP_SYNONYM: {
      // The parser's form of a wildcard in several fields: one wildcard, whose words are OR-ed (a
      // synonym's frequency is estimated shard by shard from the words each shard has).
      std::vector<std::string> patterns;
      for (std::size_t i = 0; i < q.get_num_subqueries(); ++i) {
        const Xapian::Query sub = q.get_subquery(i);
        if (sub.get_type() != Xapian::Query::OP_WILDCARD) break;
        auto pattern = pattern_of(sub);
        if (!pattern) return pattern.error();
        patterns.push_back(std::move(*pattern));
      }
      if (!patterns.empty() && patterns.size() == q.get_num_subqueries())
        return expanded(patterns, db, deadline, left);
      [[fallthrough]];
    }
    case Xapian::Query::OP_AND:
    case Xapian::Query::OP_OR:
    case Xapian::Query::OP_AND_NOT:
    case Xapian::Query::OP_XOR:
    case Xapian::Query::OP_AND_MAYBE:
    case Xapian::Query::OP_FILTER:
    case Xapian::Query::OP_MAX: {
      std::vector<Xapian::Query> parts;
      for (std::size_t i = 0; i < q.get_num_subqueries(); ++i) {
        auto part = with_wildcards_expanded(q.get_subquery(i), db, deadline, left);
        if (!part) return part;
        parts.push_back(std::move(*part));
      }
      return Xapian::Query(q.get_type(), parts.begin(), parts.end());
    }
    default:
      return q;
  }
}

}  // namespace

void configure_parser(Xapian::QueryParser& parser, const Xapian::Database& db, const Schema& schema) {
  parser.set_database(db);
  parser.set_default_op(Xapian::Query::OP_OR);
  // Searches expand wildcards themselves, over all shards at once; this bounds any they leave.
  parser.set_max_expansion(kMaxWildcardExpansion, Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT,
                           Xapian::QueryParser::FLAG_WILDCARD);
  for (const Field& f : schema.fields) {
    if (f.indexed) {
      if (f.tokenized()) {
        parser.add_prefix(f.name, f.prefix);
        parser.add_prefix("", f.prefix);  // bare words search every text field
      } else
        parser.add_boolean_prefix(f.name, f.prefix);
    }
    if (f.fast && f.kind().numeric)
      parser.add_rangeprocessor((new Xapian::NumberRangeProcessor(f.slot, f.name + ":"))->release());
  }
}

Xapian::Database open_shard_reader(const std::string& path, std::shared_mutex& commits) {
  // Xapian opens a shard by reading its revision file, then each table's root block. When the
  // shard's writer commits twice in between (as it does once a compaction's switch releases the
  // writes held behind it, while every reader opens the new files), the block may already hold
  // other data: Xapian checks its level before its revision and throws DatabaseCorruptError
  // ("Expected block N to be level 1, not 0") where it means a revision gone. Opening again reads
  // the newest revision.
  constexpr int kRacingAttempts = 3;
  for (int attempt = 0; attempt < kRacingAttempts; ++attempt) {
    try {
      return Xapian::Database(path);
    } catch (const Xapian::DatabaseCorruptError&) {
    }
  }
  // Opens that keep meeting commits (a slow reader beside a fast writer): one with the commits
  // held off reads only what is on disk, so a failure now is damage.
  std::shared_lock held(commits);
  return Xapian::Database(path);
}

template <class Out>
auto Database::reading() {
  return [this](auto fn) -> Result<Out> {
    return this->template read<Out>([&](Reader& r) -> Result<Out> {
      QueryReader reader{r.db, r.parser, std::nullopt};
      if (!r.writers) reader.revision.emplace(r.epoch, r.generation);
      return fn(reader);
    });
  };
}

std::unique_ptr<Database::Reader> Database::acquire_reader() {
  {
    Lock lk(readers_mutex_);
    if (!readers_.empty()) {
      auto r = std::move(readers_.back());
      readers_.pop_back();
      return r;
    }
  }
  return nullptr;
}

void Database::release_reader(std::unique_ptr<Reader> r) {
  Lock lk(readers_mutex_);
  if (readers_.size() < kMaxPooledReaders) readers_.push_back(std::move(r));
}

bool Database::any_dirty() const {
  bool dirty = false;
  for (const auto& s : shards_) {
    // A writer that cannot write its files cannot be read either (Xapian flushes first).
    if (s->unreadable.load(std::memory_order_acquire)) return false;
    dirty = dirty || s->dirty.load(std::memory_order_acquire);
  }
  return dirty;
}

template <class Out, class Fn>
Result<Out> Database::read(Fn fn, bool searching) {
  if (searching) last_read_.store(SearchClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  while (any_dirty()) {
    // Acknowledged changes not committed yet are only in the writers: search through them, in
    // shard order, while their threads wait.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(shards_.size());
    for (auto& s : shards_) {
      s->waiting.fetch_add(1, std::memory_order_acq_rel);
      locks.emplace_back(s->mutex);
      s->waiting.fetch_sub(1, std::memory_order_acq_rel);
    }
    // A writer may hold writes whose log append is still syncing (wait for it), or whose append
    // failed and which it is about to drop (read the commits instead).
    std::uint64_t held = 0;
    bool resetting = false;
    for (auto& s : shards_) {
      held = std::max(held, s->holds_group.load(std::memory_order_acquire));
      resetting = resetting || s->needs_reset.load(std::memory_order_acquire);
    }
    if (resetting) break;
    if (const std::uint64_t g = settled_group_.load(std::memory_order_acquire); g < held) {
      locks.clear();
      settled_group_.wait(g, std::memory_order_acquire);
      continue;
    }
    Result<Out> through_writers = guard([&]() -> Result<Out> {
      Xapian::Database all;
      for (auto& s : shards_) all.add_database(s->writer);
      Reader reader(std::move(all), schema_, 0, 0);
      reader.writers = true;
      return fn(reader);
    });
    locks.clear();
    for (auto& s : shards_) {
      if (!s->dirty.load(std::memory_order_acquire) ||
          s->search_waits.exchange(true, std::memory_order_acq_rel))
        continue;
      { Lock lk(s->queue_mutex); }
      s->queue_cv.notify_one();
    }
    if (through_writers || through_writers.error().kind != Errc::storage) return through_writers;
    // Reading through a writer makes Xapian flush its buffered changes, which fails on a full
    // disk and drops them: the shards rebuild them from the log, and reads answer from the last
    // commits (and doc_get from the log) until a commit goes through.
    for (auto& s : shards_) {
      s->unwritable.store(true, std::memory_order_release);
      s->unreadable.store(true, std::memory_order_release);
      s->needs_reset.store(true, std::memory_order_release);
      { Lock lk(s->queue_mutex); }
      s->queue_cv.notify_one();
    }
    break;
  }
  std::unique_ptr<Reader> reader = acquire_reader();
  auto current = [&] {
    return reader && reader->epoch == epoch_.load(std::memory_order_acquire) &&
           reader->generation == generation_.load(std::memory_order_acquire);
  };
  auto run = [&]() -> Result<Out> {
    if (!current()) {
      std::shared_lock files(files_mutex_);
      const std::uint64_t gen = generation_.load(std::memory_order_acquire);
      const std::uint64_t ep = epoch_.load(std::memory_order_acquire);
      auto fresh = [&] {
        Xapian::Database all;
        for (auto& s : shards_) all.add_database(open_shard_reader(s->path, s->commit_mutex));
        reader = std::make_unique<Reader>(std::move(all), schema_, gen, ep);
      };
      if (!reader || reader->epoch != ep) {
        // A compaction replaced a shard's files: a fresh handle, not a reopen of the old ones.
        fresh();
      } else if (reader->generation != gen) {
        try {
          reader->db.reopen();
          reader->generation = gen;
        } catch (const Xapian::DatabaseCorruptError&) {
          fresh();  // as an open can (above): a handle of its own tells a race from damage
        }
      }
    }
    return fn(*reader);
  };
  // A commit that overwrote the reader's revision: the next attempt reopens at the newest one.
  Result<Out> result = guard_reopening(kSearchAttempts, run, [&] {
    if (reader) reader->generation = std::numeric_limits<std::uint64_t>::max();
    return true;
  });
  if (reader) release_reader(std::move(reader));
  return result;
}

namespace {

// Validates, runs the query on what `read` hands it and gives the match set and the extra members
// to `write`. The same for a database's own shards and for shards read over the network.
template <class Out, class Read, class Write>
Result<Out> run_query(const QueryScope& scope, Read read, const json::Value& query, std::int64_t limit,
                      std::int64_t offset, CompiledOptions& options, Write write) {
  const Schema& schema_ = scope.schema;
  if (!query.is_object())
    return invalid("query must be an object {\"match\": TEXT}, got " + std::string(json::type_name(query)));
  for (const auto& [key, value] : query.items()) {
    if (key != "match")
      return invalid("query: unknown member \"" + json::utf8_lossy(key) + "\" (expected \"match\")");
  }
  auto match = query.find("match");
  if (match == query.end()) return invalid("query: missing \"match\" (expected {\"match\": TEXT})");
  if (!match->is_string())
    return invalid("query.match must be a string, got " + std::string(json::type_name(*match)));
  if (limit < 0) return invalid("parameter \"limit\" must not be negative, got " + std::to_string(limit));
  if (limit > kMaxLimit)
    return invalid("parameter \"limit\" must be at most " + std::to_string(kMaxLimit) + ", got " +
                   std::to_string(limit));
  if (offset < 0) return invalid("parameter \"offset\" must not be negative, got " + std::to_string(offset));
  if (offset > kMaxOffset)
    return invalid("parameter \"offset\" must be at most " + std::to_string(kMaxOffset) + ", got " +
                   std::to_string(offset));
  const std::string& text = match->get_ref<const std::string&>();
  if (auto r = check_query_text(text, options.syntax); !r) return r.error();
  // Held for the whole query: a settings change meanwhile applies to the next one.
  const std::shared_ptr<const SearchSettings> settings = options.settings ? options.settings : scope.settings;
  const Typos typos = options.typos.value_or(settings->typos);
  const bool prefix = options.prefix.value_or(settings->prefix);
  const auto first = static_cast<Xapian::doccount>(
      std::min<std::int64_t>(offset, std::numeric_limits<Xapian::doccount>::max()));
  const auto count = static_cast<Xapian::doccount>(limit);
  const auto check = static_cast<Xapian::doccount>(std::min<std::uint64_t>(
      std::uint64_t{first} + count + exact_total_slack, std::numeric_limits<Xapian::doccount>::max()));
  const bool is_blank = blank(text);

  const auto started = SearchClock::now();
  const SearchDeadline deadline(search_deadline(scope.limits), scope.limits);
  auto timed_out = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SearchClock::now() - started);
    return EngineError{Errc::timed_out, "search stopped after " + std::to_string(ms.count()) +
                                            " ms (the server's time limit or shutdown); narrow the query"};
  };
  auto run = [&](QueryReader& reader) -> Result<Out> {
    Xapian::Query q;
    Expansions expansions;
    if (is_blank) {
      // Not Query::MatchAll: that is one static object, and copying it from several threads
      // races on its (non-atomic) reference count. The empty term matches every document too.
      q = Xapian::Query(std::string());
    } else {
      reader.parser.set_stemming_strategy(Xapian::QueryParser::STEM_NONE);
      const auto stopper = query_stopper(schema_, *settings);
      // A pasted paragraph is read as its most selective words.
      const bool too_long = over_word_limit(text);
      const std::string read_text = too_long ? most_selective_words(text, schema_, reader.db) : text;
      reader.parser.set_stopper(stopper.get());
      q = parse_text(reader.parser, read_text, query_flags, options.syntax);
      reader.parser.set_stopper(nullptr);
      // One parser has one stemmer: words are parsed as they are, and get their stems per field.
      RankedQuery ranked = ranked_query(q, read_text, schema_, *settings, stopper.get());
      q = std::move(ranked.query);
      if (typos != Typos::none || prefix) {
        ExpansionPlan plan;
        plan.typos = typos;
        plan.deadline = &deadline;
        if (prefix && !too_long) plan.last_word = open_last_word(text);
        const std::shared_ptr<const Vocabulary> vocabulary =
            scope.vocabulary.get(reader.db, schema_, reader.revision, deadline, scope.read_vocabulary);
        q = with_expansions(q, *vocabulary, plan, expansions);
        if (ranked.plain && plan.last_word)
          q = with_completed_values(q, text, *plan.last_word, *vocabulary, schema_, *settings, expansions);
      }
      std::size_t wildcard_terms = kMaxWildcardTerms;
      auto expanded_q = with_wildcards_expanded(q, reader.db, deadline, wildcard_terms);
      if (!expanded_q) return expanded_q.error();
      q = std::move(*expanded_q);
      q = with_synonyms(q, schema_, *settings);
      if (ranked.sentence) {
        DeadlineSpy spy(deadline);
        q = with_feedback(q, options.filter ? &*options.filter : nullptr, reader.db, schema_, *settings,
                          stopper.get(), scope.remote ? nullptr : &spy);
      }
    }
    if (options.filter) q = Xapian::Query(Xapian::Query::OP_FILTER, q, *options.filter);
    Xapian::Enquire enquire(reader.db);
    enquire.set_query(q);
    enquire.set_weighting_scheme(ranking_weight(*settings));
    Xapian::MultiValueKeyMaker keys;  // outlives get_mset: the enquire only points at it
    if (!options.sort.empty() && scope.remote) {
      // The remote backend serialises no key maker: one field is sorted on by its value alone.
      if (options.sort.size() > 1)
        return invalid("sort: searches over remote shards sort by one field, got " +
                       std::to_string(options.sort.size()));
      enquire.set_sort_by_value_then_relevance(options.sort.front().first, options.sort.front().second);
    } else if (!options.sort.empty()) {
      for (const auto& [slot, descending] : options.sort) keys.add_value(slot, descending);
      enquire.set_sort_by_key_then_relevance(&keys, false);
    }
    std::vector<std::unique_ptr<Xapian::ValueCountMatchSpy>> spies;
    for (const FacetPlan& f : options.facets) {
      spies.push_back(std::make_unique<Xapian::ValueCountMatchSpy>(f.field->slot));
      enquire.add_matchspy(spies.back().get());
    }
    // Facets count every match, so every match is looked at.
    const Xapian::doccount at_least = spies.empty() ? check : reader.db.get_doccount();
    DeadlineSpy spy(deadline);
    // A remote match runs what it can serialise: the clock is looked at between the steps there.
    if (!scope.remote) enquire.add_matchspy(&spy);
    Xapian::MSet mset = enquire.get_mset(first, count, at_least);
    enquire.clear_matchspies();
    // The page's documents in one go: over the network, one round trip for all of them. (The
    // whole-set fetch() reads past the items of a page that does not start at 0.)
    if (scope.remote && !mset.empty()) mset.fetch(mset.begin(), mset.end());
    QueryExtras extras;
    extras.total = mset.get_matches_lower_bound();
    extras.exact = extras.total == mset.get_matches_upper_bound();
    if (!spies.empty()) extras.facets = facet_counts(options, spies);
    const MatchedTerms matched = [&] { return scope.matching_terms(mset, q); };
    extras.corrections =
        corrections_for(expansions, reader.db, mset, scope.matching_terms ? &matched : nullptr);
    if (options.explain) {
      const Xapian::BM25Weight weighting = ranking_weight(*settings);
      const Explainer explainer(q, schema_, expansions, &weighting);
      for (auto it = mset.begin(); it != mset.end(); ++it) {
        deadline.check();
        extras.explain.push_back(explainer.explain(reader.db, enquire, it));
      }
    }
    // A search that matched nothing says what the user may have meant, asked or not.
    if ((options.suggest || extras.total == 0) && !is_blank)
      extras.suggestion = suggestion_for(
          schema_, reader.db, text, deadline,
          // Over the network the cached vocabulary saves a term list's stretch per unknown word.
          scope.remote
              ? scope.vocabulary.get(reader.db, schema_, reader.revision, deadline, scope.read_vocabulary)
                    .get()
              : nullptr);
    if (options.highlight)
      prepare_highlights(*options.highlight, schema_, reader.db, text, is_blank, deadline, &expansions,
                         scope.remote);
    return write(mset, extras);
  };
  return read([&](QueryReader& reader) -> Result<Out> {
    // The deadline is looked at while the query is built, matched, and its hits highlighted.
    try {
      return run(reader);
    } catch (const SearchAborted&) {
      return timed_out();
    }
  });
}

// `doc` with only the members in `keep` (sorted names).
json::Value project(json::Value doc, const std::vector<std::string>& keep) {
  // Members absent from the document are left out, not set to null.
  json::Value out = json::Value::object();
  for (const std::string& name : keep) {
    auto it = doc.find(name);
    if (it != doc.end()) out[name] = std::move(*it);
  }
  return out;
}

template <class Read>
Result<json::Value> search_value(const QueryScope& scope, Read read, const json::Value& query,
                                 std::int64_t limit, std::int64_t offset, CompiledOptions& options) {
  const bool id_stored = scope.schema.id && scope.schema.id->stored;
  return run_query<json::Value>(
      scope, read, query, limit, offset, options,
      [&](Xapian::MSet& mset, QueryExtras& extras) -> Result<json::Value> {
        json::Value hits = json::Value::array();
        for (auto it = mset.begin(); it != mset.end(); ++it) {
          Xapian::Document d = it.get_document();
          const std::string data = d.get_data();
          json::Value doc = decode_stored(data);
          if (doc.is_discarded()) return storage("stored document is damaged");
          json::Value hit = json::Value::object();
          // A stored id saves a value-stream lookup per hit.
          auto id = id_stored ? doc.find("id") : doc.end();
          if (id != doc.end() && id->is_string())
            hit["id"] = *id;
          else
            hit["id"] = d.get_value(kIdSlot);
          hit["score"] = it.get_weight();
          if (options.explain)
            hit["explain"] = std::move(extras.explain[it.get_rank() - mset.begin().get_rank()]);
          if (options.highlight) hit["highlights"] = highlights_for(*options.highlight, data);
          hit["doc"] = options.fields ? project(std::move(doc), *options.fields) : std::move(doc);
          hits.push_back(std::move(hit));
        }
        json::Value out = json::Value::object();
        if (!extras.corrections.empty()) out["corrections"] = std::move(extras.corrections);
        out["total"] = extras.total;
        out["total_exact"] = extras.exact;
        out["hits"] = std::move(hits);
        out["limit"] = limit;
        out["offset"] = offset;
        if (!extras.facets.is_null()) out["facets"] = std::move(extras.facets);
        if (extras.suggestion) out["suggestion"] = std::move(*extras.suggestion);
        return out;
      });
}

template <class Read>
Result<SearchText> search_text_of(const QueryScope& scope, Read read, const json::Value& query,
                                  std::int64_t limit, std::int64_t offset, CompiledOptions& options) {
  // A projected document is rebuilt as a value anyway.
  if (options.projects()) return SearchText{};
  const bool id_stored = scope.schema.id && scope.schema.id->stored;
  // Members in the order the JSON writer puts them: {"corrections","facets","hits":[{"doc",
  // "explain","highlights","id","score"}],"limit","offset","suggestion","total","total_exact"}.
  return run_query<SearchText>(
      scope, read, query, limit, offset, options,
      [&](Xapian::MSet& mset, QueryExtras& extras) -> Result<SearchText> {
        SearchText out;
        std::string& text = out.json;
        text.reserve(256 + 2048 * mset.size());
        text += '{';
        if (!extras.corrections.empty()) {
          text += R"("corrections":)";
          if (auto w = json::write_compact(text, extras.corrections); !w) return SearchText{};
          text += ',';
        }
        if (!extras.facets.is_null()) {
          text += R"("facets":)";
          if (auto w = json::write_compact(text, extras.facets); !w) return SearchText{};
          text += ',';
        }
        text += R"("hits":[)";
        std::string doc;
        std::optional<std::string> id;
        for (auto it = mset.begin(); it != mset.end(); ++it) {
          Xapian::Document d = it.get_document();
          const std::string data = d.get_data();
          doc.clear();
          id.reset();
          if (!stored_to_json(doc, data, id_stored ? &id : nullptr)) return SearchText{};
          if (it != mset.begin()) text += ',';
          text += R"({"doc":)";
          text += doc;
          if (options.explain) {
            text += R"(,"explain":)";
            if (auto w = json::write_compact(text, extras.explain[it.get_rank() - mset.begin().get_rank()]);
                !w)
              return SearchText{};
          }
          if (options.highlight) {
            text += R"(,"highlights":)";
            if (auto w = json::write_compact(text, highlights_for(*options.highlight, data)); !w)
              return SearchText{};
          }
          text += R"(,"id":)";
          if (id) {
            text += *id;
          } else if (auto w = json::write_string(text, d.get_value(kIdSlot)); !w) {
            return SearchText{};
          }
          text += R"(,"score":)";
          append_double(text, it.get_weight());
          text += '}';
        }
        text += R"(],"limit":)";
        text += std::to_string(limit);
        text += R"(,"offset":)";
        text += std::to_string(offset);
        if (extras.suggestion) {
          text += R"(,"suggestion":)";
          if (auto w = json::write_string(text, *extras.suggestion); !w) return SearchText{};
        }
        text += R"(,"total":)";
        text += std::to_string(extras.total);
        text += extras.exact ? R"(,"total_exact":true})" : R"(,"total_exact":false})";
        out.written = true;
        return out;
      });
}

}  // namespace

QueryScope Database::query_scope() {
  return QueryScope{schema_, settings(), *limits_, vocabulary_, false, nullptr, {}};
}

Result<json::Value> Database::search(const json::Value& query, std::int64_t limit, std::int64_t offset,
                                     CompiledOptions& options) {
  return search_value(query_scope(), reading<json::Value>(), query, limit, offset, options);
}

Result<SearchText> Database::search_text(const json::Value& query, std::int64_t limit, std::int64_t offset,
                                         CompiledOptions& options) {
  return search_text_of(query_scope(), reading<SearchText>(), query, limit, offset, options);
}

namespace {

// Runs a query's reads on `reader` alone, once: a remote reader has no revision to go back to.
template <class Out>
auto read_once(QueryReader& reader) {
  return [&reader](auto fn) -> Result<Out> { return guard([&]() -> Result<Out> { return fn(reader); }); };
}

}  // namespace

Result<json::Value> search_over(const QueryScope& scope, QueryReader& reader, const json::Value& query,
                                std::int64_t limit, std::int64_t offset, CompiledOptions& options) {
  return search_value(scope, read_once<json::Value>(reader), query, limit, offset, options);
}

Result<SearchText> search_text_over(const QueryScope& scope, QueryReader& reader, const json::Value& query,
                                    std::int64_t limit, std::int64_t offset, CompiledOptions& options) {
  return search_text_of(scope, read_once<SearchText>(reader), query, limit, offset, options);
}

Result<json::Value> Database::get(std::string_view id) {
  Shard& s = *shards_[shard_of(id)];
  // Once its index failed, a shard's writer is reopened at its last commit and the log applied
  // again: until that first rebuild has filled `pending` (or, for a writer dropping refused
  // writes, until it holds the log again), neither the writer nor the readers hold what was
  // acknowledged since.
  auto rebuilding = [&] {
    return s.needs_reset.load(std::memory_order_acquire) ||
           (s.unwritable.load(std::memory_order_acquire) && !s.pending_ready.load(std::memory_order_acquire));
  };
  auto wait_for_rebuild = [&] {
    for (const auto until = std::chrono::steady_clock::now() + kRebuildWait;
         rebuilding() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(kRebuildPoll);
  };
  // Acknowledged since the last commit, which the index could not take: the log's version.
  // The newest version whose record the log has synced (a newer one may yet be refused).
  auto from_pending = [&]() -> std::optional<Result<json::Value>> {
    if (!s.pending_ready.load(std::memory_order_acquire)) return std::nullopt;
    const std::uint64_t durable = durable_seq_.load(std::memory_order_acquire);
    std::optional<std::optional<std::string>> found;
    {
      Lock lk(s.pending_mutex);
      if (auto it = s.pending.find(std::string(id)); it != s.pending.end()) {
        for (auto v = it->second.rbegin(); v != it->second.rend() && !found; ++v)
          if (v->seq <= durable) found = v->data;
      }
    }
    if (!found) return std::nullopt;
    if (!*found) return EngineError{Errc::doc_not_found, "document " + quote(id) + " not found"};
    json::Value doc = decode_stored(**found);
    if (doc.is_discarded()) return storage("stored document " + quote(id) + " is damaged");
    json::Value out = json::Value::object();
    out["id"] = std::string(id);
    out["doc"] = std::move(doc);
    return out;
  };
  auto from_index = [&] {
    return read<json::Value>([&](Reader& reader) -> Result<json::Value> {
      std::string term(kIdPrefix);
      term += id;
      auto post = reader.db.postlist_begin(term);
      if (post == reader.db.postlist_end(term))
        return EngineError{Errc::doc_not_found, "document " + quote(id) + " not found"};
      json::Value doc = decode_stored(reader.db.get_document(*post).get_data());
      if (doc.is_discarded()) return storage("stored document " + quote(id) + " is damaged");
      json::Value out = json::Value::object();
      out["id"] = std::string(id);
      out["doc"] = std::move(doc);
      return out;
    });
  };
  wait_for_rebuild();
  if (auto p = from_pending()) return std::move(*p);
  auto got = from_index();
  // The read may have met a rebuild, or found the writer unreadable and left it to be rebuilt
  // (answering from the last commit): once rebuilt, look again.
  if (got || got.error().kind != Errc::doc_not_found || !rebuilding()) return got;
  wait_for_rebuild();
  if (auto p = from_pending()) return std::move(*p);
  return from_index();
}

// Pages through documents in byte order of their ids. `after` is the last id already seen, and
// "next" is the value to pass for the following page, or null at the end. With ids a, b, c and a
// limit of 2, the first page holds a and b with next "b"; the second holds c with null.
Result<json::Value> Database::scan(std::string_view after, std::size_t limit) {
  return read<json::Value>([&](Reader& reader) -> Result<json::Value> {
    const std::string prefix(kIdPrefix);
    std::string start = prefix;
    start += after;
    json::Value docs = json::Value::array();
    auto t = reader.db.allterms_begin(prefix);
    const auto end = reader.db.allterms_end(prefix);
    t.skip_to(start);
    // skip_to stops at the first term not below `start`. Only an exact hit is stepped over, so a
    // scan goes on correctly even when the document named by `after` has been deleted since.
    if (!after.empty() && t != end && *t == start) ++t;
    std::string last;
    for (; t != end && docs.size() < limit; ++t) {
      const std::string term = *t;
      auto post = reader.db.postlist_begin(term);
      if (post == reader.db.postlist_end(term)) continue;
      json::Value doc = decode_stored(reader.db.get_document(*post).get_data());
      if (doc.is_discarded())
        return storage("stored document " + quote(term.substr(prefix.size())) + " is damaged");
      docs.push_back(std::move(doc));
      last = term.substr(prefix.size());
    }
    json::Value out = json::Value::object();
    out["docs"] = std::move(docs);
    // Null as well when no document was returned, for example with a limit of 0, since there is no
    // id to continue from.
    out["next"] = t != end && !last.empty() ? json::Value(last) : json::Value();
    return out;
  });
}

namespace {

// The time of the newest commit: the revision file every commit rewrites, newest of the shards.
json::Value last_commit_time(const std::vector<std::string>& shard_dirs) {
  std::optional<std::filesystem::file_time_type> newest;
  for (const std::string& dir : shard_dirs) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(std::filesystem::path(dir) / "iamglass", ec);
    // A shard whose file cannot be read is passed over. If none can be read, the result is null.
    if (!ec && (!newest || t > *newest)) newest = t;
  }
  if (!newest) return json::Value();
  const auto mtime = *newest;
  const auto sys = std::chrono::file_clock::to_sys(mtime);
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm tm{};
  // gmtime_r fills a caller's buffer, where gmtime would share one between threads.
  if (::gmtime_r(&t, &tm) == nullptr) return json::Value();
  std::array<char, 32> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf.data(), n);
}

}  // namespace

Result<std::pair<std::vector<std::filesystem::path>, std::vector<std::uint64_t>>>
Database::committed_revisions() {
  using Out = std::pair<std::vector<std::filesystem::path>, std::vector<std::uint64_t>>;
  return guard([&]() -> Result<Out> {
    Out out;
    std::shared_lock files(files_mutex_);
    for (auto& s : shards_) {
      out.first.emplace_back(s->path);
      out.second.push_back(open_shard_reader(s->path, s->commit_mutex).get_revision());
    }
    return out;
  });
}

Result<json::Value> Database::stats() {
  const std::uint64_t gen =
      generation_.load(std::memory_order_acquire) + changes_.load(std::memory_order_acquire);
  {
    Lock lk(stats_mutex_);
    if (stats_generation_ == gen) return stats_;
  }
  auto computed = read<json::Value>(
      [&](Reader& reader) -> Result<json::Value> {
        json::Value fields = json::Value::array();
        std::uint64_t unique_total = 0;
        for (const Field& f : schema_.fields) {
          json::Value e = json::Value::object();
          e["name"] = f.name;
          e["type"] = type_name(f.type);
          if (f.indexed) {
            std::uint64_t n = 0;
            for (auto t = reader.db.allterms_begin(f.prefix); t != reader.db.allterms_end(f.prefix); ++t) ++n;
            e["unique_terms"] = n;
            if (!f.is_id) unique_total += n;
          }
          if (f.fast) e["documents"] = reader.db.get_value_freq(f.slot);
          fields.push_back(std::move(e));
        }
        json::Value stats = json::Value::object();
        stats["documents"] = reader.db.get_doccount();
        stats["unique_terms"] = unique_total;
        stats["average_length"] = reader.db.get_avlength();
        std::vector<std::string> dirs;
        for (const auto& s : shards_) dirs.push_back(s->path);
        stats["last_commit"] = last_commit_time(dirs);
        json::Value out = json::Value::object();
        out["stats"] = std::move(stats);
        out["fields"] = std::move(fields);
        return out;
      },
      /*searching=*/false);
  if (!computed) return computed;
  Lock lk(stats_mutex_);
  stats_ = *computed;
  stats_generation_ = gen;
  return computed;
}

}  // namespace quon::search_engine::detail
