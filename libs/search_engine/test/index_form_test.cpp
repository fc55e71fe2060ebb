// What the index holds for a document, kept small without changing what a search finds: term
// prefixes, positions only where phrases can use them, the id in one readable place, and
// databases written in the earlier form still answering.
#include <gtest/gtest.h>
#include <xapian.h>

#include <filesystem>
#include <fstream>
#include <quon/search_engine/engine.hpp>
#include <quon/testing/temp_dir.hpp>
#include <set>
#include <string>
#include <vector>

#include "indexer.hpp"
#include "schema.hpp"
#include "stored_doc.hpp"

namespace quon::search_engine::detail {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr std::array kSchemes{TermPrefixes::named, TermPrefixes::short_codes};

const char* scheme_name(TermPrefixes p) {
  return p == TermPrefixes::named ? "named" : "short";
}

Schema compiled(const std::string& text, TermPrefixes prefixes) {
  auto s = compile_schema(Value::parse(text), prefixes);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : Schema();
}

// A schema of `n` text fields f0..f{n-1} beside an id.
std::string wide_schema(std::size_t n) {
  std::string text = R"({"fields":[{"name":"id","type":"str"})";
  for (std::size_t i = 0; i < n; ++i) text += R"(,{"name":"f)" + std::to_string(i) + R"(","type":"str"})";
  return text + "]}";
}

TEST(TermPrefixes, EveryFieldOwnsItsTerms) {
  for (const TermPrefixes scheme : kSchemes) {
    SCOPED_TRACE(scheme_name(scheme));
    const Schema s = compiled(wide_schema(40), scheme);
    std::set<std::string> seen;
    for (const Field& f : s.fields) {
      SCOPED_TRACE(f.name);
      if (f.is_id) {
        EXPECT_EQ(f.prefix, "Q");
        continue;
      }
      EXPECT_TRUE(seen.insert(f.prefix).second) << "prefix " << f.prefix << " given twice";
      // One capital other than Q (ids), X and Z (stems), or a longer prefix ending in ':'. Either
      // way no prefix starts another field's terms: a value cannot make its term look like one
      // of another field.
      if (f.prefix.size() == 1) {
        EXPECT_TRUE(f.prefix[0] >= 'A' && f.prefix[0] <= 'Y' && f.prefix[0] != 'Q' && f.prefix[0] != 'X');
      } else {
        EXPECT_EQ(f.prefix.front(), 'X');
        EXPECT_EQ(f.prefix.back(), ':');
      }
    }
    if (scheme == TermPrefixes::named) {
      EXPECT_EQ(s.find("f7")->prefix, "Xf7:");
    } else {
      // Declared order gives the letters, so a schema file read back gives the same ones.
      EXPECT_EQ(s.find("f0")->prefix, "A");
      EXPECT_EQ(s.find("f16")->prefix, "R");
      EXPECT_EQ(s.find("f22")->prefix, "Y");
      EXPECT_EQ(s.find("f23")->prefix, "X23:");
    }
  }
}

TEST(TermPrefixes, TheSchemaFileKeepsTheScheme) {
  const std::string text = R"({"fields":[{"name":"body","type":"text"},{"name":"id","type":"str"}]})";
  for (const TermPrefixes scheme : kSchemes) {
    SCOPED_TRACE(scheme_name(scheme));
    const Schema made = compiled(text, scheme);
    const Value file = made.file_form();
    EXPECT_EQ(file.contains("term_prefixes"), scheme == TermPrefixes::short_codes);
    auto again = compile_schema_file(file);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->prefixes, scheme);
    EXPECT_EQ(again->find("body")->prefix, made.find("body")->prefix);
    EXPECT_EQ(again->normalised, made.normalised);
  }
  // A file written before the scheme existed is a database with named prefixes.
  const Schema old = compiled(text, TermPrefixes::named);
  auto read = compile_schema_file(old.normalised);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->find("body")->prefix, "Xbody:");

  // A client cannot pick the scheme, and a file naming an unknown one is refused.
  Value chosen = Value::parse(text);
  chosen["term_prefixes"] = "short";
  auto client = compile_schema(chosen, TermPrefixes::short_codes);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message,
            "schema: unknown member \"term_prefixes\" (expected \"fields\", \"unknown_fields\")");
  Value bad = compiled(text, TermPrefixes::short_codes).file_form();
  bad["term_prefixes"] = "tiny";
  auto refused = compile_schema_file(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "schema: \"term_prefixes\" must be \"short\", got \"tiny\"");
}

// Every field type with values chosen to collide if prefixes were ambiguous: a str value starting
// with a capital or a ':' (which Xapian's parser would separate with ':' after a longer prefix
// without one), and words shared between fields.
constexpr const char* kTypedSchema = R"({"fields":[
    {"name":"id","type":"str"}, {"name":"title","type":"text"},
    {"name":"body","type":"text","tokenizer":"en_stem"}, {"name":"tag","type":"str"},
    {"name":"code","type":"text","tokenizer":"raw"}, {"name":"n","type":"i64"},
    {"name":"ok","type":"bool"}, {"name":"at","type":"date"}]})";

const std::vector<Value>& typed_docs() {
  static const std::vector<Value> docs = {
      Value::parse(R"({"id":"a","title":"Brown fox","body":"the quick brown fox jumps","tag":"Big",
                      "code":"A-1","n":7,"ok":true,"at":"2020-01-01T00:00:00Z"})"),
      Value::parse(R"({"id":"b","title":"Lazy dog","body":"a fox runs near the brown dog","tag":":x",
                      "code":"Big","n":-3,"ok":false})"),
      Value::parse(R"({"id":"c","title":["quick","brown fox"],"body":"jumping foxes","tag":["ABig","y"],
                      "n":7})"),
  };
  return docs;
}

Xapian::WritableDatabase index_typed(const Schema& schema) {
  Xapian::WritableDatabase db(std::string(), Xapian::DB_BACKEND_INMEMORY);
  Indexer indexer(schema);
  for (const Value& d : typed_docs()) {
    auto p = indexer.prepare(d, "unused");
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    if (p) db.replace_document(std::string(kIdPrefix) + p->id, p->doc);
  }
  db.commit();
  return db;
}

std::set<std::string> ids_of(const Xapian::Database& db, const Xapian::Query& q) {
  Xapian::Enquire enquire(db);
  enquire.set_query(q);
  std::set<std::string> out;
  const Xapian::MSet m = enquire.get_mset(0, 100);
  for (auto it = m.begin(); it != m.end(); ++it)
    out.insert(decode_stored(it.get_document().get_data())["id"]);
  return out;
}

// The indexer's terms are the ones Xapian's query parser makes from the prefixes, as the search
// sets it up: text fields by name and for bare words, the others as whole-value terms.
TEST(TermPrefixes, QueriesFindTheSameDocumentsInEitherScheme) {
  struct Case {
    std::string query;
    std::set<std::string> ids;
  };
  const std::vector<Case> cases{
      {"fox", {"a", "b", "c"}},
      {"\"brown fox\"", {"a", "c"}},
      {"title:\"brown fox\"", {"a", "c"}},
      {"body:\"brown fox\"", {"a"}},
      {"\"fox brown\"", {}},
      {"brown NEAR/2 dog", {"b"}},
      {"\"quick brown\"", {"a"}},  // title array values do not run into each other
      {"jump*", {"a", "c"}},
      {"title:lazy", {"b"}},
      {"body:lazy", {}},
      {"tag:Big", {"a"}},
      {"tag:ABig", {"c"}},
      {"tag::x", {"b"}},
      {"tag:big", {}},
      {"code:Big", {"b"}},
      {"code:A-1", {"a"}},
      {"n:7", {"a", "c"}},
      {"n:-3", {"b"}},
      {"ok:true", {"a"}},
      {"at:2020-01-01T00:00:00Z", {"a"}},
      {"id:c", {"c"}},
  };
  for (const TermPrefixes scheme : kSchemes) {
    SCOPED_TRACE(scheme_name(scheme));
    const Schema schema = compiled(kTypedSchema, scheme);
    Xapian::WritableDatabase db = index_typed(schema);
    Xapian::QueryParser parser;
    parser.set_database(db);
    parser.set_default_op(Xapian::Query::OP_OR);
    parser.set_stemming_strategy(Xapian::QueryParser::STEM_NONE);
    for (const Field& f : schema.fields) {
      if (f.type == FieldType::text && f.tokenizer != Tokenizer::raw) {
        parser.add_prefix(f.name, f.prefix);
        parser.add_prefix("", f.prefix);
      } else {
        parser.add_boolean_prefix(f.name, f.prefix);
      }
    }
    constexpr unsigned flags = Xapian::QueryParser::FLAG_DEFAULT | Xapian::QueryParser::FLAG_PHRASE |
                               Xapian::QueryParser::FLAG_BOOLEAN | Xapian::QueryParser::FLAG_WILDCARD;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query);
      EXPECT_EQ(ids_of(db, parser.parse_query(c.query, flags)), c.ids);
    }
    // Stems sit beside the field's own terms.
    EXPECT_EQ(ids_of(db, Xapian::Query("Z" + schema.find("body")->prefix + "fox")),
              (std::set<std::string>{"a", "b", "c"}));
  }
}

// Positions are most of an index: only words of tokenised text carry them (phrases and NEAR are
// query syntax there); whole-value terms, ids and stems never do.
TEST(IndexForm, OnlyTextWordsCarryPositions) {
  for (const TermPrefixes scheme : kSchemes) {
    SCOPED_TRACE(scheme_name(scheme));
    const Schema schema = compiled(kTypedSchema, scheme);
    Xapian::WritableDatabase db = index_typed(schema);
    const std::string title = schema.find("title")->prefix, body = schema.find("body")->prefix;
    std::size_t positional = 0;
    for (auto t = db.allterms_begin(); t != db.allterms_end(); ++t) {
      const std::string term = *t;
      const bool text_word = (term.starts_with(title) || term.starts_with(body)) && !term.starts_with("Z");
      for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p) {
        SCOPED_TRACE(term);
        const Xapian::termcount n = db.positionlist_begin(*p, term) == db.positionlist_end(*p, term) ? 0 : 1;
        EXPECT_EQ(n, text_word ? 1u : 0u);
        positional += n;
      }
    }
    EXPECT_GT(positional, 10u);
  }
}

// The id is written once where a search reads it: inside the stored document when the schema
// stores it, else in the value slot.
TEST(IndexForm, TheIdIsKeptOnceWhereSearchesReadIt) {
  struct Case {
    std::string schema;
    bool stored;
  };
  const std::vector<Case> cases{
      {R"({"fields":[{"name":"id","type":"str"},{"name":"b","type":"text"}]})", true},
      {R"({"fields":[{"name":"id","type":"str","stored":false},{"name":"b","type":"text"}]})", false},
      {R"({"fields":[{"name":"b","type":"text"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const Schema schema = compiled(c.schema, TermPrefixes::short_codes);
    Indexer indexer(schema);
    for (const Value& d : {Value::parse(R"({"b":"x"})"), Value::parse(R"({"id":"given","b":"x"})")}) {
      if (!schema.id && d.contains("id")) continue;
      auto p = indexer.prepare(d, "0123456789abcdef");
      ASSERT_TRUE(p) << p.error().message;
      const Value stored = decode_stored(p->doc.get_data());
      if (c.stored) {
        EXPECT_EQ(stored["id"], p->id);
        EXPECT_EQ(p->doc.get_value(kIdSlot), "");
      } else {
        EXPECT_FALSE(stored.contains("id"));
        EXPECT_EQ(p->doc.get_value(kIdSlot), p->id);
      }
    }
  }
}

}  // namespace
}  // namespace quon::search_engine::detail

namespace quon::search_engine {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Hits, documents and pages name the right ids whether the id is stored or not, including when
// a projection leaves the stored id out of the reply.
TEST(IndexFormEngine, IdsComeBackWhereverTheyAreKept) {
  quon::testing::TempDir tmp;
  auto opened = Engine::open(tmp.path() / "data");
  ASSERT_TRUE(opened) << opened.error().message;
  Engine& engine = **opened;
  const std::vector<std::pair<std::string, std::string>> schemas{
      {"stored", R"({"fields":[{"name":"id","type":"str"},{"name":"b","type":"text"}]})"},
      {"unstored", R"({"fields":[{"name":"id","type":"str","stored":false},{"name":"b","type":"text"}]})"},
  };
  for (const auto& [name, schema] : schemas) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(engine.db_create(name, Value::parse(schema)));
    ASSERT_TRUE(engine.doc_add_batch(name, Value::parse(R"([{"id":"one","b":"apple pie"},
        {"id":"two","b":"apple"}])")));
    SearchOptions only_b;
    only_b.fields = Value::parse(R"(["b"])");
    for (const SearchOptions& options : {SearchOptions{}, only_b}) {
      auto r = engine.search(name, Value{{"match", "apple"}}, 10, 0, options);
      ASSERT_TRUE(r) << r.error().message;
      std::vector<std::string> got;
      for (const Value& h : (*r)["hits"]) got.push_back(h["id"]);
      EXPECT_EQ(got, (std::vector<std::string>{"two", "one"}));
      auto text = engine.search_json(name, Value{{"match", "apple"}}, 10, 0, options);
      ASSERT_TRUE(text);
      EXPECT_EQ(Value::parse(*text), *r);
    }
    auto got = engine.doc_get(name, "one");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["id"], "one");
    auto page = engine.doc_scan(name, "", 10);
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["docs"].size(), 2u);
  }
}

// A database written before the index form shrank (named prefixes, the id also in its value slot,
// a schema file without a prefix scheme) opens and answers as it did.
TEST(IndexFormEngine, DatabasesOfTheEarlierFormStillAnswer) {
  quon::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "old";
  fs::create_directories(dir);
  const std::string schema_text = R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text"},
      {"name":"body","type":"text","tokenizer":"en_stem"},{"name":"tag","type":"str"}]})";
  auto schema = detail::compile_schema(Value::parse(schema_text), detail::TermPrefixes::named);
  ASSERT_TRUE(schema);
  {
    Xapian::WritableDatabase w((dir / "xapian").string(), Xapian::DB_CREATE, 4096);
    detail::Indexer indexer(*schema);
    for (const char* d :
         {R"({"id":"a","title":"Brown fox","body":"the quick brown fox jumps","tag":"Big"})",
          R"({"id":"b","title":"Lazy dog","body":"dogs running near a fox","tag":"small"})"}) {
      auto p = indexer.prepare(Value::parse(d), "unused");
      ASSERT_TRUE(p);
      p->doc.add_value(detail::kIdSlot, p->id);  // as every document was written then
      w.replace_document("Q" + p->id, p->doc);
    }
    w.commit();
  }
  std::ofstream(dir / "schema.json") << schema->normalised.dump(2) << "\n";

  auto opened = Engine::open(tmp.path() / "data");
  ASSERT_TRUE(opened) << opened.error().message;
  Engine& engine = **opened;
  ASSERT_TRUE((*opened)->load_problems().empty()) << (*opened)->load_problems().front();
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"fox", {"a", "b"}}, {"\"brown fox\"", {"a"}}, {"title:dog", {"b"}},
      {"body:run", {"b"}}, {"tag:Big", {"a"}},       {"id:b", {"b"}},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    auto r = engine.search("old", Value{{"match", query}}, 10, 0);
    ASSERT_TRUE(r) << r.error().message;
    std::set<std::string> got;
    for (const Value& h : (*r)["hits"]) got.insert(h["id"].get<std::string>());
    EXPECT_EQ(got, (std::set<std::string>(want.begin(), want.end())));
  }
  // New documents go in the database's own form and are found beside the old ones.
  ASSERT_TRUE(engine.doc_add("old", Value::parse(R"({"id":"c","title":"Another fox","tag":"Big"})")));
  auto r = engine.search("old", Value{{"match", "title:fox tag:Big"}}, 10, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["hits"].size(), 2u);
  auto got = engine.doc_get("old", "a");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["doc"]["title"], "Brown fox");
}

}  // namespace
}  // namespace quon::search_engine
