#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "database.hpp"
#include "errors.hpp"
#include "quon/search_engine/engine.hpp"
#include "reader.hpp"
#include "stored_doc.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine::detail {
namespace {

constexpr std::size_t max_pooled_readers = 64;
constexpr int search_attempts = 10;  // each retry reopens at the newest revision

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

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
  if (limit > max_limit)
    return invalid("parameter \"limit\" must be at most " + std::to_string(max_limit) + ", got " +
                   std::to_string(limit));
  if (offset < 0) return invalid("parameter \"offset\" must not be negative, got " + std::to_string(offset));
  const std::string& text = match->get_ref<const std::string&>();
  const auto first = static_cast<Xapian::doccount>(
      std::min<std::int64_t>(offset, std::numeric_limits<Xapian::doccount>::max()));
  const auto count = static_cast<Xapian::doccount>(limit);

  std::unique_ptr<Reader> reader = acquire_reader();
  auto run = [&]() -> Result<Out> {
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
  };
  // A commit that overwrote the reader's revision: the next attempt reopens at the newest one.
  Result<Out> result = guard_reopening(search_attempts, run, [&] {
    if (reader) reader->generation = std::numeric_limits<std::uint64_t>::max();
    return true;
  });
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
      if (doc.is_discarded()) return storage("stored document is damaged");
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
