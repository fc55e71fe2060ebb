// A database's search settings: checked member by member, stored beside the schema across
// restarts and snapshots, previewed per query; and synonyms at query time.

#include "settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xapian.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <quon/testing/temp_dir.hpp>
#include <set>
#include <string>
#include <vector>

#include "quon/search_engine/engine.hpp"
#include "schema.hpp"
#include "synonyms.hpp"

namespace quon::search_engine {
namespace {

namespace fs = std::filesystem;
using json::Value;
using quon::testing::TempDir;
using ::testing::HasSubstr;

Value schema() {
  return Value::parse(R"({"fields":[
    {"name":"id","type":"str"},
    {"name":"title","type":"text","tokenizer":"en_stem"},
    {"name":"body","type":"text"},
    {"name":"code","type":"text","tokenizer":"raw"},
    {"name":"hidden","type":"text","indexed":false},
    {"name":"year","type":"i64","fast":true}]})");
}

const Value kDefaults = Value::parse(R"({"synonyms":[],"stop_words":null,"weights":{},"typos":"auto",
  "prefix":true,"bm25":{"k1":1.0,"b":0.5}})");

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    engine_.reset();
    auto e = Engine::open(tmp_.path() / "data");
    ASSERT_TRUE(e) << e.error().message;
    engine_ = std::move(*e);
  }
  Value ok(Result<Value> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : Value();
  }
  fs::path dir(const std::string& db) const { return tmp_.path() / "data" / db; }

  TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(SettingsTest, EveryMemberIsCheckedAndNamedInTheError) {
  ASSERT_TRUE(engine_->db_create("db", schema(), 1));
  const std::string long_word(201, 'a');
  struct Case {
    std::string settings;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({})", ""},
      // Every indexed text field may have a weight, raw ones too (a form lists them all).
      {R"({"weights":{"code":1}})", ""},
      {R"({"synonyms":null,"stop_words":null,"weights":null,"typos":null,"prefix":null,"bm25":null})", ""},
      {R"({"synonyms":[{"words":["tv","television"]},{"from":"nyc","words":["new york"]}],
           "stop_words":["the","a"],"weights":{"title":2,"body":0.5},"typos":1,"prefix":false,
           "bm25":{"k1":1.2,"b":0.75}})",
       ""},
      {R"([])", "settings must be an object, got an array"},
      {R"({"synonym":[]})", "settings: unknown member \"synonym\" (expected synonyms, stop_words, weights"},
      {R"({"synonyms":{}})", "settings.synonyms must be an array of rules, got an object"},
      {R"({"synonyms":["tv"]})", "settings.synonyms[0] must be an object"},
      {R"({"synonyms":[{"words":["tv","television"],"to":"x"}]})",
       "settings.synonyms[0]: unknown member \"to\" (expected from, words)"},
      {R"({"synonyms":[{"from":"tv"}]})", "settings.synonyms[0]: missing \"words\""},
      {R"({"synonyms":[{"words":["tv"]}]})",
       "settings.synonyms[0].words must hold at least 2 entries (a group of equivalent words), got 1"},
      {R"({"synonyms":[{"from":"tv","words":[]}]})",
       "settings.synonyms[0].words must hold at least 1 entry, got 0"},
      {R"({"synonyms":[{"words":["tv",""]}]})",
       "settings.synonyms[0].words[1] must be a non-empty string, got \"\""},
      {R"({"synonyms":[{"words":["tv",7]}]})",
       "settings.synonyms[0].words[1] must be a non-empty string, got 7"},
      {R"({"synonyms":[{"words":["tv","--"]}]})",
       "settings.synonyms[0].words[1] \"--\" has no words to search for"},
      {R"({"synonyms":[{"from":"","words":["tv"]}]})",
       "settings.synonyms[0].from must be a non-empty string"},
      {R"({"synonyms":[{"words":["tv","a b c d e f g h i"]}]})",
       "settings.synonyms[0].words[1] has 9 words; at most 8 are allowed"},
      {R"({"synonyms":[{"words":["tv",")" + long_word + R"("]}]})",
       "settings.synonyms[0].words[1] has 201 bytes; at most 200 are allowed"},
      {R"({"stop_words":"the"})",
       "settings.stop_words must be null (each field's language's own list) or an array"},
      {R"({"stop_words":["the","new york"]})", "settings.stop_words[1] has 2 words; at most 1 is allowed"},
      {R"({"weights":[]})", "settings.weights must be an object {\"FIELD\": weight, ...}, got an array"},
      {R"({"weights":{"title":-1}})", "settings.weights.title must be a number > 0, got -1"},
      {R"({"weights":{"title":0}})", "settings.weights.title must be a number > 0, got 0"},
      {R"({"weights":{"title":"2"}})", "settings.weights.title must be a number > 0, got \"2\""},
      {R"({"weights":{"title":101}})", "settings.weights.title must be at most 100.0, got 101"},
      {R"({"weights":{"nope":1}})", "settings.weights.nope: the schema has no field \"nope\""},
      {R"({"weights":{"year":1}})", "settings.weights.year: \"year\" is not an indexed text field"},
      {R"({"weights":{"hidden":1}})", "settings.weights.hidden: \"hidden\" is not an indexed text field"},
      {R"({"typos":3})", "settings.typos must be \"auto\", 0, 1 or 2, got 3"},
      {R"({"typos":"none"})", "settings.typos must be \"auto\", 0, 1 or 2, got \"none\""},
      {R"({"typos":1.0})", "settings.typos must be \"auto\", 0, 1 or 2, got 1.0"},
      {R"({"prefix":"yes"})", "settings.prefix must be true or false, got \"yes\""},
      {R"({"bm25":{"k1":-1}})", "settings.bm25.k1 must be a number from 0 to 10.0, got -1"},
      {R"({"bm25":{"b":1.5}})", "settings.bm25.b must be a number from 0 to 1.0, got 1.5"},
      {R"({"bm25":{"k2":1}})", "settings.bm25: unknown member \"k2\" (expected b, k1)"},
      {R"({"bm25":[1,2]})", "settings.bm25 must be an object {\"k1\", \"b\"}, got an array"},
  };
  Value accepted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const Value settings = Value::parse(c.settings);
    auto set = engine_->db_set_settings("db", settings);
    // A search's preview is checked the same way.
    SearchOptions preview;
    preview.settings = settings;
    auto searched = engine_->search("db", Value{{"match", "tv"}}, 10, 0, preview);
    if (c.error.empty()) {
      EXPECT_TRUE(set) << set.error().message;
      EXPECT_TRUE(searched) << searched.error().message;
      if (set) accepted = (*set)["settings"];
      continue;
    }
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, Errc::invalid_argument);
    EXPECT_THAT(set.error().message, HasSubstr(c.error));
    ASSERT_FALSE(searched);
    EXPECT_THAT(searched.error().message, HasSubstr(c.error));
  }
  // A refused change leaves the last accepted one in force.
  EXPECT_EQ(ok(engine_->db_settings("db"))["settings"], accepted);
  EXPECT_EQ(accepted["weights"]["title"], 2);
}

TEST_F(SettingsTest, ReplacedWholeStoredDurablyAndShownEverywhere) {
  ASSERT_TRUE(engine_->db_create("db", schema(), 2));
  EXPECT_EQ(ok(engine_->db_settings("db")), (Value{{"name", "db"}, {"settings", kDefaults}}));
  EXPECT_FALSE(fs::exists(dir("db") / "settings.json")) << "a new database has the defaults, no file";

  const Value given =
      Value::parse(R"({"synonyms":[{"words":["TV","television"]},{"from":"nyc","words":["New York"]}],
    "stop_words":["The","of","the"],"weights":{"title":2.5},"typos":0,"bm25":{"k1":1.5}})");
  Value expected = kDefaults;
  expected["synonyms"] = given["synonyms"];                  // as written: the page shows what was typed
  expected["stop_words"] = Value::parse(R"(["the","of"])");  // as the index holds them
  expected["weights"] = given["weights"];
  expected["typos"] = 0;
  expected["bm25"] = Value::parse(R"({"k1":1.5,"b":0.5})");
  EXPECT_EQ(ok(engine_->db_set_settings("db", given)), (Value{{"name", "db"}, {"settings", expected}}));
  EXPECT_EQ(ok(engine_->db_settings("db"))["settings"], expected);
  EXPECT_EQ(ok(engine_->db_info("db"))["settings"], expected);
  {
    // The file holds what db.settings shows (docs/storage-format.md), so it reads back as it is.
    std::ifstream in(dir("db") / "settings.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Value::parse(text), expected) << text;
  }

  reopen();
  EXPECT_EQ(ok(engine_->db_settings("db"))["settings"], expected) << "survives a restart";
  EXPECT_TRUE(engine_->load_problems().empty());

  // Members left out take their defaults again: settings are replaced, not merged.
  EXPECT_EQ(ok(engine_->db_set_settings("db", Value::parse(R"({"prefix":false})")))["settings"], [] {
    Value v = kDefaults;
    v["prefix"] = false;
    return v;
  }());
  reopen();
  EXPECT_EQ(ok(engine_->db_settings("db"))["settings"]["prefix"], false);
  EXPECT_EQ(ok(engine_->db_settings("db"))["settings"]["synonyms"], Value::array());
}

TEST_F(SettingsTest, SnapshotsCarryTheSettingsAndRestoreChecksThem) {
  ASSERT_TRUE(engine_->db_create("db", schema(), 4));
  const Value given = Value::parse(R"({"synonyms":[{"words":["tv","television"]}],"weights":{"body":3}})");
  const Value stored = ok(engine_->db_set_settings("db", given))["settings"];
  ASSERT_TRUE(engine_->doc_add("db", Value::parse(R"({"id":"t","title":"television"})")));
  ASSERT_TRUE(engine_->db_snapshot("db", "snap"));
  // Changed after the snapshot: the copy keeps what was in force when it was taken.
  ASSERT_TRUE(engine_->db_set_settings("db", Value::object()));
  auto restored = engine_->db_restore("snap", std::string_view("copy"));
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(ok(engine_->db_settings("copy"))["settings"], stored);
  EXPECT_EQ(ok(engine_->search("copy", Value{{"match", "tv"}}, 10, 0))["total"], 1);

  // A snapshot whose settings were damaged afterwards is not served as if it had none.
  const fs::path snap = tmp_.path() / "data" / "snapshots" / "snap";
  std::ofstream(snap / "settings.json") << R"({"weights":{"nope":1}})";
  auto refused = engine_->db_restore("snap", std::string_view("copy2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Errc::storage);
  EXPECT_THAT(refused.error().message, HasSubstr("settings.weights.nope: the schema has no field"));
  EXPECT_FALSE(engine_->db_exists("copy2"));
}

TEST_F(SettingsTest, ADamagedFileLeavesTheDatabaseServedWithDefaultsAndSaysSo) {
  ASSERT_TRUE(engine_->db_create("db", schema(), 1));
  ASSERT_TRUE(engine_->db_set_settings("db", Value::parse(R"({"prefix":false})")));
  ASSERT_TRUE(engine_->doc_add("db", Value::parse(R"({"id":"a","body":"kept"})")));
  for (const char* damage : {"{not json", R"({"prefix":"maybe"})"}) {
    SCOPED_TRACE(damage);
    engine_.reset();
    std::ofstream(dir("db") / "settings.json") << damage;
    reopen();
    ASSERT_EQ(engine_->load_problems().size(), 1u);
    EXPECT_THAT(engine_->load_problems()[0], HasSubstr((dir("db") / "settings.json").string()));
    EXPECT_THAT(engine_->load_problems()[0], HasSubstr("served with the default search settings"));
    EXPECT_EQ(ok(engine_->db_settings("db"))["settings"], kDefaults);
    EXPECT_EQ(ok(engine_->search("db", Value{{"match", "kept"}}, 10, 0))["total"], 1);
  }
  // Setting them again repairs the file.
  ASSERT_TRUE(engine_->db_set_settings("db", Value::parse(R"({"typos":2})")));
  reopen();
  EXPECT_TRUE(engine_->load_problems().empty());
  EXPECT_EQ(ok(engine_->db_settings("db"))["settings"]["typos"], 2);
}

// A small fixture where each kind of rule shows: equivalent words, one-way mappings, phrases on
// either side; across one shard and several, which must rank alike.
class SynonymTest : public SettingsTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    ASSERT_TRUE(engine_->db_create("db", schema(), GetParam()));
    ASSERT_TRUE(engine_->doc_add_batch("db", Value::parse(R"([
      {"id":"tv","title":"TV guide","body":"what is on tonight"},
      {"id":"television","title":"Television repair","body":"fixing old sets"},
      {"id":"newyork","title":"New York pizza","body":"a slice on the corner"},
      {"id":"nyc","title":"NYC subway map","body":"trains and stations"},
      {"id":"apple","title":"Orchard","body":"the big apple tree"},
      {"id":"manhattan","title":"Manhattan skyline","body":"towers at dusk"},
      {"id":"laptop","title":"Laptop bags","body":"carry it well"},
      {"id":"notebook","title":"Notebook paper","body":"lined sheets"},
      {"id":"cars","title":"Cars","body":"motor vehicles of the fifties"}
    ])")));
    ASSERT_TRUE(engine_->db_set_settings("db", Value::parse(R"({"synonyms":[
      {"words":["tv","television"]},
      {"from":"nyc","words":["new york"]},
      {"words":["big apple","manhattan"]},
      {"from":"laptop","words":["notebook"]},
      {"words":["automobile","car"]}]})")));
  }
  std::vector<std::string> hits(const std::string& match, const SearchOptions& options = {}) {
    const Value r = ok(engine_->search("db", Value{{"match", match}}, 20, 0, options));
    std::vector<std::string> out;
    for (const auto& h : r["hits"]) out.push_back(h["id"].get<std::string>());
    return out;
  }
};

TEST_P(SynonymTest, QueriesMatchWhatTheRulesSay) {
  struct Case {
    const char* query;
    std::vector<std::string> hits;  // in rank order
  };
  const Case cases[] = {
      // A group: each word finds the other's documents, its own first.
      {"tv", {"tv", "television"}},
      {"television", {"television", "tv"}},
      // One way: nyc finds the phrase "new york", not the reverse, and not "york" alone.
      {"nyc", {"nyc", "newyork"}},
      {"new york", {"newyork"}},
      {"york", {"newyork"}},
      {"laptop", {"laptop", "notebook"}},
      {"notebook", {"notebook"}},
      // Phrases in a group, typed as words in a row.
      {"big apple", {"apple", "manhattan"}},
      {"manhattan", {"manhattan", "apple"}},
      {"apple big", {"apple"}},
      // A field's stems apply to the alternatives as to the typed word (title is en_stem).
      {"automobile", {"cars"}},
      // Quoted phrases match as written.
      {"\"television guide\"", {}},
      {"\"tv guide\"", {"tv"}},
      // Field-qualified words map within their field.
      {"body:television", {}},
      {"title:tv", {"tv", "television"}},
      // Required and excluded words carry their synonyms.
      {"+television +repair", {"television"}},
      {"guide -television", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(hits(c.query), c.hits);
  }
}

TEST_P(SynonymTest, ASynonymScoresALittleBelowTheWordItself) {
  ASSERT_TRUE(engine_->doc_add_batch("db", Value::parse(R"([
    {"id":"w1","body":"alpha omega"},{"id":"w2","body":"beta omega"},
    {"id":"w3","body":"gamma"},{"id":"w4","body":"gamma"},{"id":"w5","body":"gamma"}])")));
  SearchOptions options;
  // beta is rarer than alpha: on its own it would outweigh the word typed.
  options.settings = Value::parse(R"({"synonyms":[{"words":["alpha","beta"]}]})");
  ASSERT_TRUE(engine_->doc_add("db", Value::parse(R"({"id":"w6","body":"alpha gamma"})")));
  const Value r = ok(engine_->search("db", Value{{"match", "alpha"}}, 10, 0, options));
  ASSERT_EQ(r["hits"].size(), 3u);
  std::map<std::string, double> score;
  for (const auto& h : r["hits"]) score[h["id"].get<std::string>()] = h["score"].get<double>();
  EXPECT_GT(score["w1"], score["w2"]);
  EXPECT_GT(score["w2"], 0.5 * score["w1"]);
}

TEST_P(SynonymTest, APreviewAppliesToOneQueryOnly) {
  SearchOptions none;
  none.settings = Value::object();
  EXPECT_EQ(hits("tv", none), std::vector<std::string>{"tv"});
  SearchOptions other;
  other.settings = Value::parse(R"({"synonyms":[{"words":["guide","map"]}]})");
  EXPECT_EQ(hits("guide", other), (std::vector<std::string>{"tv", "nyc"}));
  EXPECT_EQ(hits("tv"), (std::vector<std::string>{"tv", "television"})) << "the stored ones are unchanged";
  EXPECT_EQ(hits("guide"), std::vector<std::string>{"tv"});
}

INSTANTIATE_TEST_SUITE_P(Shards, SynonymTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::to_string(p.param) + "shards";
                         });

// The typo step adds corrected words as leaf terms of no query position: they are mapped too,
// and a run of words counts whatever step put a word in its place.
TEST(SynonymRewrite, MapsLeafTermsWhateverMadeThem) {
  auto compiled = detail::compile_schema(schema(), detail::TermPrefixes::short_codes);
  ASSERT_TRUE(compiled) << compiled.error().message;
  const detail::Schema& s = *compiled;
  auto settings = detail::parse_settings(s, Value::parse(R"({"synonyms":[
    {"words":["tv","television"]},{"from":"new york","words":["nyc"]}]})"));
  ASSERT_TRUE(settings) << settings.error().message;
  const std::string body = s.find("body")->prefix;

  Xapian::WritableDatabase db(std::string(), Xapian::DB_BACKEND_INMEMORY);
  auto add = [&](const std::string& id, const std::vector<std::string>& words) {
    Xapian::Document d;
    d.set_data(id);
    Xapian::termpos pos = 0;
    for (const auto& w : words) d.add_posting(body + w, ++pos);
    db.add_document(d);
  };
  add("tv", {"tv"});
  add("nyc", {"nyc"});
  auto found = [&](const Xapian::Query& q) {
    Xapian::Enquire e(db);
    e.set_query(detail::with_synonyms(q, s, *settings));
    std::set<std::string> out;
    auto mset = e.get_mset(0, 10);
    for (auto it = mset.begin(); it != mset.end(); ++it) out.insert(it.get_document().get_data());
    return out;
  };
  using Q = Xapian::Query;
  // "televison" corrected to "television": the correction maps to "tv".
  EXPECT_EQ(found(Q(Q::OP_OR, Q(body + "televison", 1, 1), Q(body + "television"))),
            std::set<std::string>{"tv"});
  // "new yrok", its second word corrected: the run is "new york".
  const Q corrected(Q::OP_OR, Q(body + "new", 1, 1), Q(Q::OP_OR, Q(body + "yrok", 1, 2), Q(body + "york")));
  EXPECT_EQ(found(corrected), std::set<std::string>{"nyc"});
  // Words not in a row are no phrase.
  EXPECT_EQ(found(Q(Q::OP_OR, Q(body + "new", 1, 1), Q(body + "york", 1, 3))), std::set<std::string>{});
  // A field weight around the word keeps its factor and gains the synonyms.
  EXPECT_EQ(found(Q(Q::OP_SCALE_WEIGHT, Q(body + "television", 1, 1), 2.5)), std::set<std::string>{"tv"});
}

}  // namespace
}  // namespace quon::search_engine
