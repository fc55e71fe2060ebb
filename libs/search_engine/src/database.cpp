#include "database.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "stored_json.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine::detail {
namespace {

constexpr std::size_t max_pooled_readers = 64;
constexpr int search_attempts = 10;  // each retry reopens at the newest revision
constexpr unsigned wildcard_expansion = 1000;

EngineError bad(std::string message) {
  return EngineError{invalid_params, std::move(message)};
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

json::Value decode_stored(std::string_view data) {
  // MessagePack reads back several times faster than JSON text.
  return json::Value::from_msgpack(data.begin(), data.end(), true, false);
}

struct Database::Reader {
  Xapian::Database db;
  Xapian::QueryParser parser;
  std::uint64_t generation = 0;

  Reader(const std::string& path, const Schema& schema, std::uint64_t gen) : db(path), generation(gen) {
    parser.set_database(db);
    parser.set_default_op(Xapian::Query::OP_OR);
    parser.set_max_expansion(wildcard_expansion, Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT,
                             Xapian::QueryParser::FLAG_WILDCARD);
    if (schema.any_stemmed) parser.set_stemmer(Xapian::Stem("english"));
    for (const Field& f : schema.fields) {
      if (f.indexed) {
        if (f.type == FieldType::text && f.tokenizer != Tokenizer::raw) {
          parser.add_prefix(f.name, f.prefix);
          parser.add_prefix("", f.prefix);  // bare words search every text field
        } else
          parser.add_boolean_prefix(f.name, f.prefix);
      }
      if (f.fast && (f.type == FieldType::i64 || f.type == FieldType::u64 || f.type == FieldType::f64))
        parser.add_rangeprocessor((new Xapian::NumberRangeProcessor(f.slot, f.name + ":"))->release());
    }
  }
};

Result<std::shared_ptr<Database>> Database::open(std::string name, std::filesystem::path dir, Schema schema) {
  const std::string path = (dir / "xapian").string();
  auto writer = guard(
      [&]() -> Result<Xapian::WritableDatabase> { return Xapian::WritableDatabase(path, Xapian::DB_OPEN); });
  if (!writer) return writer.error();
  // The schema's field pointers stay valid: the vector is moved, not copied, into place.
  std::shared_ptr<Database> db(
      new Database(std::move(name), std::move(dir), std::move(schema), std::move(*writer)));
  return db;
}

Database::Database(std::string name, std::filesystem::path dir, Schema schema,
                   Xapian::WritableDatabase writer)
    : name_(std::move(name)),
      dir_(std::move(dir)),
      xapian_path_((dir_ / "xapian").string()),
      schema_(std::move(schema)),
      writer_(std::move(writer)),
      rng_(std::random_device{}()) {
  num_docs_.store(writer_.get_doccount(), std::memory_order_release);
  thread_ = std::thread([this] { writer_loop(); });
}

Database::~Database() {
  shutdown();
}

std::string Database::new_id() {
  std::uint64_t v = 0;
  {
    std::lock_guard lk(rng_mutex_);
    v = rng_();
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) id[static_cast<std::size_t>(i)] = hex[v & 0xf];
  return id;
}

bool Database::submit(PendingWrite&& write) {
  {
    std::lock_guard lk(queue_mutex_);
    preparing_.fetch_sub(1, std::memory_order_acq_rel);
    if (stopping_) return false;
    queue_.push_back(std::move(write));
  }
  queue_cv_.notify_one();
  return true;
}

void Database::writer_loop() {
  // Longest wait for more writers to join a commit; also at most half the last commit's time.
  constexpr auto max_gather = std::chrono::milliseconds(2);
  using clock = std::chrono::steady_clock;
  for (;;) {
    std::vector<PendingWrite> group;
    std::vector<std::vector<Applied>> outcomes;
    clock::duration busy{};
    {
      std::unique_lock lk(queue_mutex_);
      queue_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // Group commit: when more writers are in flight than have queued (the last group's size, or
      // callers still preparing), wait briefly so one commit serves them all. What has arrived is
      // applied while the others come, so the commit starts right after the last one.
      const std::size_t want =
          std::max(last_group_, queue_.size() + preparing_.load(std::memory_order_acquire));
      const auto until = clock::now() + std::min<clock::duration>(max_gather, last_commit_ / 2);
      for (;;) {
        std::vector<PendingWrite> arrived;
        arrived.swap(queue_);
        lk.unlock();
        const auto t0 = clock::now();
        for (PendingWrite& w : arrived) {
          outcomes.push_back(add(w));
          group.push_back(std::move(w));
        }
        busy += clock::now() - t0;
        lk.lock();
        if (stopping_ || group.size() >= want) break;
        if (!queue_cv_.wait_until(lk, until, [&] { return stopping_ || !queue_.empty(); })) break;
        if (queue_.empty()) break;
      }
    }
    last_group_ = group.size();
    const auto t0 = clock::now();
    commit(group, outcomes);
    last_commit_ = busy + (clock::now() - t0);
  }
}

std::vector<Applied> Database::add(PendingWrite& write) {
  std::vector<Applied> outcomes(write.docs.size());
  for (std::size_t i = 0; i < write.docs.size(); ++i) {
    PreparedDoc& p = write.docs[i];
    auto r = guard([&]() -> Result<bool> {
      std::string term(id_prefix);
      term += p.id;
      const bool exists = writer_.term_exists(term);
      if (p.generated_id) {
        if (exists)
          return EngineError{internal_error, "generated id " + p.id + " is taken; add the document again"};
        writer_.add_document(p.doc);
      } else {
        writer_.replace_document(term, p.doc);
      }
      return exists;
    });
    Applied& a = outcomes[i];
    if (r) {
      a.ok = true;
      a.replaced = *r;
    } else {
      a.error = r.error();
    }
  }
  return outcomes;
}

void Database::commit(std::vector<PendingWrite>& group, std::vector<std::vector<Applied>>& outcomes) {
  auto committed = guard([&]() -> Result<void> {
    writer_.commit();
    return {};
  });
  if (committed) {
    auto count = guard([&]() -> Result<std::uint64_t> { return writer_.get_doccount(); });
    if (count) num_docs_.store(*count, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  } else {
    // Drop whatever the failed commit left pending so later groups start clean.
    (void)guard([&]() -> Result<void> {
      writer_.close();
      writer_ = Xapian::WritableDatabase(xapian_path_, Xapian::DB_OPEN);
      return {};
    });
  }
  for (std::size_t w = 0; w < group.size(); ++w) {
    try {
      if (committed)
        group[w].on_commit(std::move(outcomes[w]));
      else
        group[w].on_commit(committed.error());
    } catch (...) {
      // A completion must not take the writer down with it.
    }
  }
}

void Database::shutdown() {
  {
    std::lock_guard lk(queue_mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  queue_cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  (void)guard([&]() -> Result<void> {
    writer_.close();
    return {};
  });
}

std::unique_ptr<Database::Reader> Database::acquire_reader() {
  {
    std::lock_guard lk(readers_mutex_);
    if (!readers_.empty()) {
      auto r = std::move(readers_.back());
      readers_.pop_back();
      return r;
    }
  }
  return nullptr;
}

void Database::release_reader(std::unique_ptr<Reader> r) {
  std::lock_guard lk(readers_mutex_);
  if (readers_.size() < max_pooled_readers) readers_.push_back(std::move(r));
}

template <class Out, class Fn>
Result<Out> Database::run_query(const json::Value& query, std::int64_t limit, std::int64_t offset, Fn write) {
  if (!query.is_object())
    return bad("query must be an object {\"match\": TEXT}, got " + std::string(json::type_name(query)));
  for (const auto& [key, value] : query.items()) {
    if (key != "match")
      return bad("query: unknown member \"" + json::utf8_lossy(key) + "\" (expected \"match\")");
  }
  auto match = query.find("match");
  if (match == query.end()) return bad("query: missing \"match\" (expected {\"match\": TEXT})");
  if (!match->is_string())
    return bad("query.match must be a string, got " + std::string(json::type_name(*match)));
  if (limit < 0) return bad("limit must not be negative, got " + std::to_string(limit));
  if (limit > max_limit)
    return bad("limit must be at most " + std::to_string(max_limit) + ", got " + std::to_string(limit));
  if (offset < 0) return bad("offset must not be negative, got " + std::to_string(offset));
  const std::string& text = match->get_ref<const std::string&>();
  const auto first = static_cast<Xapian::doccount>(
      std::min<std::int64_t>(offset, std::numeric_limits<Xapian::doccount>::max()));
  const auto count = static_cast<Xapian::doccount>(limit);

  std::unique_ptr<Reader> reader = acquire_reader();
  Result<Out> result = EngineError{internal_error, "search did not run"};
  for (int attempt = 0; attempt < search_attempts; ++attempt) {
    result = guard([&]() -> Result<Out> {
      const std::uint64_t gen = generation_.load(std::memory_order_acquire);
      if (!reader) {
        reader = std::make_unique<Reader>(xapian_path_, schema_, gen);
      } else if (reader->generation != gen) {
        reader->db.reopen();
        reader->generation = gen;
      }
      Xapian::Query q;
      if (blank(text)) {
        // Not Query::MatchAll: that is one static object, and copying it from several threads
        // races on its (non-atomic) reference count. The empty term matches every document too.
        q = Xapian::Query(std::string());
      } else {
        constexpr unsigned flags = Xapian::QueryParser::FLAG_DEFAULT | Xapian::QueryParser::FLAG_PHRASE |
                                   Xapian::QueryParser::FLAG_BOOLEAN | Xapian::QueryParser::FLAG_LOVEHATE |
                                   Xapian::QueryParser::FLAG_WILDCARD;
        reader->parser.set_stemming_strategy(Xapian::QueryParser::STEM_NONE);
        q = reader->parser.parse_query(text, flags);
        if (schema_.any_stemmed) {
          // One parser has one stemmer: words match exactly in every field, or by stem in en_stem fields.
          reader->parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
          q = Xapian::Query(Xapian::Query::OP_OR, q, reader->parser.parse_query(text, flags));
        }
      }
      Xapian::Enquire enquire(reader->db);
      enquire.set_query(q);
      Xapian::MSet mset = enquire.get_mset(first, count);
      return write(mset);
    });
    if (result || result.error().code != database_modified) break;
    if (reader) reader->generation = std::numeric_limits<std::uint64_t>::max();
  }
  if (result.has_error() && result.error().code == database_modified)
    result = EngineError{internal_error, result.error().message};
  if (reader) release_reader(std::move(reader));
  return result;
}

Result<json::Value> Database::search(const json::Value& query, std::int64_t limit, std::int64_t offset) {
  const bool id_stored = schema_.id && schema_.id->stored;
  return run_query<json::Value>(query, limit, offset, [&](Xapian::MSet& mset) -> Result<json::Value> {
    json::Value hits = json::Value::array();
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      Xapian::Document d = it.get_document();
      const std::string data = d.get_data();
      json::Value doc = decode_stored(data);
      if (doc.is_discarded()) return EngineError{internal_error, "stored document is damaged"};
      json::Value hit = json::Value::object();
      // A stored id saves a value-stream lookup per hit.
      auto id = id_stored ? doc.find("id") : doc.end();
      if (id != doc.end() && id->is_string())
        hit["id"] = *id;
      else
        hit["id"] = d.get_value(id_slot);
      hit["score"] = it.get_weight();
      hit["doc"] = std::move(doc);
      hits.push_back(std::move(hit));
    }
    json::Value out = json::Value::object();
    out["total"] = mset.get_matches_estimated();
    out["hits"] = std::move(hits);
    out["limit"] = limit;
    out["offset"] = offset;
    return out;
  });
}

Result<SearchText> Database::search_text(const json::Value& query, std::int64_t limit, std::int64_t offset) {
  const bool id_stored = schema_.id && schema_.id->stored;
  // Members in the order the JSON writer puts them: {"hits":[{"doc","id","score"}],"limit","offset","total"}.
  return run_query<SearchText>(query, limit, offset, [&](Xapian::MSet& mset) -> Result<SearchText> {
    SearchText out;
    std::string& text = out.json;
    text.reserve(256 + 2048 * mset.size());
    text += R"({"hits":[)";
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
      text += R"(,"id":)";
      if (id) {
        text += *id;
      } else if (auto w = json::write_string(text, d.get_value(id_slot)); !w) {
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
    text += R"(,"total":)";
    text += std::to_string(mset.get_matches_estimated());
    text += '}';
    out.written = true;
    return out;
  });
}

}  // namespace quon::search_engine::detail
