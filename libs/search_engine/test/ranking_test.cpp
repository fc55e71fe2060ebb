// What ranks first: exact field values, stems, stop words, field weights, languages; and what a
// database's schema file keeps of how it reads text.

#include "ranking.hpp"

#include <gtest/gtest.h>
#include <xapian.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "indexer.hpp"
#include "languages.hpp"
#include "quon/search_engine/engine.hpp"
#include "quon/testing/temp_dir.hpp"
#include "schema.hpp"

namespace quon::search_engine {
namespace {

using json::Value;

Value default_schema() {
  return Value::parse(R"({"fields":[
    {"name":"id","type":"str","stored":true,"indexed":true,"fast":false,"tokenizer":"default"},
    {"name":"title","type":"text","stored":true,"indexed":true,"fast":false,"tokenizer":"default"},
    {"name":"body","type":"text","stored":true,"indexed":true,"fast":false,"tokenizer":"default"}]})");
}

// Entries that merely contain a word compete with the one that is exactly it.
constexpr const char* kEntries = R"([
  {"id":"bug","title":"bug","body":"An unwanted property of a program."},
  {"id":"bugfix","title":"bug fix","body":"A change removing a bug."},
  {"id":"bugs","title":"bugs in the system","body":"The bug count: bug after bug, a bug report on each bug."},
  {"id":"feature","title":"feature","body":"A bug, as the marketing of the product describes it."},
  {"id":"taocp","title":"The Art of Computer Programming","body":"Volumes on the art of algorithms."},
  {"id":"art","title":"art","body":"Computer programming as art; the art of the state."},
  {"id":"layers","title":"boundary layers","body":"Flows near a wall."},
  {"id":"hyphen","title":"interaction","body":"A shock-wave boundary-layer interaction on a wing."},
  {"id":"shoes","title":"running shoes","body":"Worn by runners."}
])";

class RankingTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto e = Engine::open(tmp_.path() / "data");
    ASSERT_TRUE(e) << e.error().message;
    engine_ = std::move(*e);
  }
  void create(const std::string& name, const Value& schema, const char* docs) {
    ASSERT_TRUE(engine_->db_create(name, schema, GetParam()));
    auto r = engine_->doc_add_batch(name, Value::parse(docs));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->failed, 0);
  }
  std::vector<std::string> ids(const std::string& db, const std::string& match) {
    auto r = engine_->search(db, Value{{"match", match}}, 20, 0);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::vector<std::string> out;
    if (r)
      for (const auto& h : (*r)["hits"]) out.push_back(h["id"].get<std::string>());
    return out;
  }

  quon::testing::TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

TEST_P(RankingTest, WhatTheQueryMeansComesFirst) {
  create("db", default_schema(), kEntries);
  struct Case {
    const char* query;
    const char* first;  // the top hit
  };
  const Case cases[] = {
      {"bug", "bug"},  // the entry that is the word, above those repeating it
      {"Bug", "bug"},
      {"bug fix", "bugfix"},
      {"the art of computer programming", "taocp"},
      {"art", "art"},
      {"the bug", "bug"},        // "the" is dropped: it would favour the entry "bugs in the system"
      {"runner shoe", "shoes"},  // stems: "runners", "shoes"
      {"interactions", "hyphen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto got = ids("db", c.query);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), c.first);
  }
  // Words joined by hyphens are a phrase to the parser; its words match by stem all the same.
  const auto layers = ids("db", "boundary-layers");
  EXPECT_EQ(std::set<std::string>(layers.begin(), layers.end()), (std::set<std::string>{"layers", "hyphen"}));
  // Quoted, a phrase is kept as written.
  EXPECT_EQ(ids("db", "\"boundary layers\""), std::vector<std::string>{"layers"});
  // Nothing but stop words: they are the query.
  EXPECT_EQ(ids("db", "the").size(), 4u);
}

// A sentence is ranked with the words of its first hits too; they match nothing by themselves.
TEST_P(RankingTest, WordsFedBackFromTheFirstHitsOnlyRank) {
  create("db", default_schema(), R"([
    {"id":"match","title":"heat transfer boundary","body":"laminar wall"},
    {"id":"near","title":"heat","body":"laminar wall"},
    {"id":"other","title":"unrelated","body":"laminar wall"}
  ])");
  const auto got = ids("db", "heat transfer boundary");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), (std::set<std::string>{"match", "near"}));
  auto r = engine_->search("db", Value{{"match", "heat transfer boundary"}}, 0, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["total"], 2);
}

// A sentence whose best hit holds far more of it than the next ones is about that hit: the
// words the next ones share do not pull them above it.
TEST_P(RankingTest, TheBestHitOfASentenceIsNotOutvotedByTheNextOnes) {
  // Four hits holding two words of the query and many words in common, the rest holding none.
  std::string docs =
      R"([{"id":"item","title":"gasket","body":"valve seal flange torque, as fitted to every housing after careful cleaning of both faces"})";
  const std::string shared =
      "valve seal coil tension pressure chamber piston spindle bearing shaft lever cam sprocket pulley "
      "rotor stator bushing nozzle gauge hinge rivet";
  for (int i = 0; i < 4; ++i)
    docs += R"(,{"id":"s)" + std::to_string(i) + R"(","title":"spring","body":")" + shared + "\"}";
  for (int i = 0; i < 300; ++i) docs += R"(,{"id":"f)" + std::to_string(i) + R"(","body":"filler"})";
  docs += "]";
  create("db", default_schema(), docs.c_str());
  const auto got = ids("db", "valve seal flange");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "item");
  EXPECT_EQ(got.size(), 5u);
}

TEST_P(RankingTest, FieldWeightsChangeTheOrderWithoutReindexing) {
  const char* docs = R"([
    {"id":"in_title","title":"compiler notes","body":"Notes on parsing."},
    {"id":"in_body","title":"notes","body":"A long page that names a compiler once among many other words."}
  ])";
  create("plain", default_schema(), docs);
  Value heavy = default_schema();
  heavy["fields"][2]["weight"] = 20.0;
  create("heavy", heavy, docs);
  EXPECT_EQ(ids("plain", "compiler").front(), "in_title");
  EXPECT_EQ(ids("heavy", "compiler").front(), "in_body");
  // The normalised schema names a weight only when it is not 1.
  auto info = engine_->db_info("heavy");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["schema"]["fields"][2]["weight"], 20.0);
  EXPECT_FALSE((*info)["schema"]["fields"][1].contains("weight"));
}

TEST_P(RankingTest, LanguagesStemAndDropTheirOwnStopWords) {
  const Value schema = Value::parse(R"({"fields":[{"name":"id","type":"str"},
    {"name":"texte","type":"text","tokenizer":"fr_stem"}]})");
  create("fr", schema, R"([{"id":"un","texte":"le chat dort"},{"id":"deux","texte":"des chats noirs"}])");
  const auto chats = ids("fr", "chats");
  EXPECT_EQ(std::set<std::string>(chats.begin(), chats.end()), (std::set<std::string>{"un", "deux"}));
  EXPECT_TRUE(ids("fr", "le chien").empty()) << "\"le\" is a French stop word";
  EXPECT_EQ(ids("fr", "le"), std::vector<std::string>{"un"});
}

INSTANTIATE_TEST_SUITE_P(Shards, RankingTest, ::testing::Values(1, 4),
                         [](const auto& p) { return std::to_string(p.param) + "_shards"; });

TEST(Languages, EveryTokenizerHasXapiansStemmerAndAStopList) {
  for (const detail::Language& l : detail::languages()) {
    SCOPED_TRACE(std::string(l.tokenizer));
    EXPECT_NO_THROW(Xapian::Stem(std::string(l.stemmer)));
    EXPECT_FALSE(l.stop_words.empty());
    EXPECT_EQ(l.stop_words.find("  "), std::string_view::npos);
    auto compiled = detail::compile_schema(Value::parse(
        R"({"fields":[{"name":"t","type":"text","tokenizer":")" + std::string(l.tokenizer) + R"("}]})"));
    ASSERT_TRUE(compiled);
    EXPECT_EQ(compiled->fields[0].language, l.stemmer);
  }
}

// The settings' list, when given, replaces the fields' languages' lists; an empty one drops none.
TEST(StopWords, SettingsReplaceTheLanguagesLists) {
  auto schema =
      detail::compile_schema(Value::parse(R"({"fields":[{"name":"en","type":"text","tokenizer":"en_stem"},
    {"name":"fr","type":"text","tokenizer":"fr_stem"},{"name":"plain","type":"text"}]})"));
  ASSERT_TRUE(schema);
  struct Case {
    std::optional<std::vector<std::string>> list;
    std::vector<std::string> stopped, kept;
  };
  const Case cases[] = {
      {std::nullopt, {"the", "of", "le", "des"}, {"bug", "foo", "chat"}},
      {std::vector<std::string>{"foo"}, {"foo"}, {"the", "le", "bug"}},
  };
  for (const Case& c : cases) {
    detail::SearchSettings settings;
    settings.stop_words = c.list;
    const auto stopper = detail::query_stopper(*schema, settings);
    ASSERT_TRUE(stopper);
    for (const std::string& w : c.stopped) EXPECT_TRUE((*stopper)(w)) << w;
    for (const std::string& w : c.kept) EXPECT_FALSE((*stopper)(w)) << w;
  }
  detail::SearchSettings none;
  none.stop_words = std::vector<std::string>{};
  EXPECT_EQ(detail::query_stopper(*schema, none), nullptr);
  // Unstemmed fields have no language, hence no list.
  auto plain = detail::compile_schema(Value::parse(R"({"fields":[{"name":"t","type":"text"}]})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(detail::query_stopper(*plain, detail::SearchSettings{}), nullptr);
}

// A database keeps the analysis it was made with: files without "analysis" read "default" as
// unstemmed words and have no whole-value terms.
TEST(Analysis, TheSchemaFileKeepsWhatTheDatabaseWasBuiltWith) {
  using detail::Analysis;
  using detail::TermPrefixes;
  auto terms = [](const detail::Schema& schema) {
    detail::Indexer indexer(schema);
    auto doc = indexer.prepare(Value::parse(R"({"id":"x","title":"The Bugs"})"), "g");
    EXPECT_TRUE(doc);
    std::set<std::string> out;
    if (doc)
      for (auto t = doc->doc.termlist_begin(); t != doc->doc.termlist_end(); ++t) out.insert(*t);
    return out;
  };
  for (const Analysis analysis : {Analysis::plain, Analysis::ranked}) {
    auto schema = detail::compile_schema(default_schema(), TermPrefixes::short_codes, analysis);
    ASSERT_TRUE(schema);
    const Value file = schema->file_form();
    EXPECT_EQ(file.contains("analysis"), analysis == Analysis::ranked);
    auto again = detail::compile_schema_file(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->analysis, analysis);
    const detail::Field* title = again->find("title");
    const std::string p = title->prefix;
    // No stem for a stop word: queries drop it.
    const std::set<std::string> expected =
        analysis == Analysis::ranked
            ? std::set<std::string>{"Qx", p + "the", p + "bugs", "Z" + p + "bug", "Z=" + p + "the bugs"}
            : std::set<std::string>{"Qx", p + "the", p + "bugs"};
    EXPECT_EQ(terms(*again), expected);
    EXPECT_EQ(again->normalised, schema->normalised);
  }
  Value bad = default_schema();
  bad["analysis"] = "fancy";
  auto refused = detail::compile_schema_file(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "schema: \"analysis\" must be \"ranked\", got \"fancy\"");
}

}  // namespace
}  // namespace quon::search_engine
