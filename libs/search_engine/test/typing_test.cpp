// Queries as people type them: typos, a last word not finished, stray operators, pasted text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <quon/testing/temp_dir.hpp>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "expansion.hpp"
#include "query_text.hpp"
#include "quon/search_engine/engine.hpp"

namespace quon::search_engine {
namespace {

using json::Value;
using quon::testing::TempDir;

// Edit distance with swaps of neighbours, the plain way.
std::size_t brute_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

detail::Vocabulary::Words words_of(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  detail::Vocabulary::Words v;
  v.starts.push_back(0);
  for (const std::string& w : words) {
    v.chars += w;
    v.starts.push_back(static_cast<std::uint32_t>(v.chars.size()));
    v.freqs.push_back(1);
  }
  return v;
}

// The walk over the sorted words finds exactly what comparing with every word finds.
TEST(TypoWalk, FindsWhatComparingEveryWordFinds) {
  std::mt19937 rng(7);
  std::vector<std::string> words;
  auto random_word = [&](std::size_t min_len) {
    std::string w(min_len + rng() % 5, 'a');
    for (char& c : w) c = static_cast<char>('a' + rng() % 4);  // few letters: many near words
    return w;
  };
  for (int i = 0; i < 3000; ++i) words.push_back(random_word(1));
  // Prefixes of each other, swaps at the start and end, words of one letter.
  for (const char* w : {"a", "ab", "abc", "abcd", "abdc", "bacd", "abcdd", "abcda"}) words.emplace_back(w);
  const detail::Vocabulary::Words v = words_of(words);
  std::vector<std::string> queries{"abcd", "abdc", "a", "ab", "dcba", "aaaaaaaaaa"};
  for (int i = 0; i < 60; ++i) queries.push_back(random_word(2));
  for (const std::string& q : queries) {
    for (const std::size_t edits : {1u, 2u}) {
      SCOPED_TRACE(q + " within " + std::to_string(edits));
      std::set<std::pair<std::string, std::size_t>> expected, found;
      for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string w(v.word(i));
        const std::size_t d = brute_distance(q, w);
        if (d > 0 && d <= edits && w[0] == q[0]) expected.emplace(w, d);
      }
      for (const auto& [index, d] : detail::words_within(v, q, edits))
        found.emplace(std::string(v.word(index)), d);
      EXPECT_EQ(found, expected);
    }
  }
  // A word with a non-ASCII letter is counted in letters: e for é is one edit, though two bytes.
  const detail::Vocabulary::Words accented = words_of({"cafes", "caf\xc3\xa9", "cafxyz", "caf\xc3\xa9s"});
  std::set<std::pair<std::string, std::size_t>> near;
  for (const auto& [index, d] : detail::words_within(accented, "caf\xc3\xa9s", 1))
    near.emplace(accented.word(index), d);
  EXPECT_EQ(near, (std::set<std::pair<std::string, std::size_t>>{{"cafes", 1}, {"caf\xc3\xa9", 1}}));
}

TEST(QueryText, TheLastWordIsOpenUntilTheTextMovesOn) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"kludg", "kludg"},
      {"hacker Kludg", "kludg"},
      {"title:prog", "prog"},
      {"kludg ", std::nullopt},
      {"\"kludg", std::nullopt},
      {"\"a b\" kludg", "kludg"},
      {"\"a kludg\"", std::nullopt},
      {"kludg*", std::nullopt},
      {"kludg.", std::nullopt},
      {"foo AND", std::nullopt},
      {"", std::nullopt},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [text, last] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detail::open_last_word(text), last);
  }
}

class TypingTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto e = Engine::open(tmp_.path() / "data");
    ASSERT_TRUE(e) << e.error().message;
    engine_ = std::move(*e);
    ASSERT_TRUE(engine_->db_create("db", Value::parse(R"({"fields":[
        {"name":"id","type":"str"}, {"name":"title","type":"text"}, {"name":"body","type":"text"},
        {"name":"tag","type":"str"}]})"),
                                   GetParam()));
    auto added = engine_->doc_add_batch("db", Value::parse(R"([
        {"id":"programmer","title":"programmer","body":"one who writes programs","tag":"person"},
        {"id":"program","title":"program","body":"a set of instructions for a machine"},
        {"id":"guild","title":"programmers guild","body":"a society of the trade"},
        {"id":"kludge","title":"kludge","body":"a clumsy but working fix","tag":"kludge"},
        {"id":"colour","title":"colour","body":"what the eye sees"},
        {"id":"colours","title":"colours","body":"flags and paints"},
        {"id":"i18n","title":"internationalization","body":"making software fit every language"},
        {"id":"and","title":"and","body":"a joining word"}])"));
    ASSERT_TRUE(added) << added.error().message;
  }

  TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

TEST_P(TypingTest, QueriesAndTheirTopHits) {
  struct Case {
    std::string match;
    std::string options;             // the search's optional members, as JSON
    std::vector<std::string> first;  // the first hits, in order
    std::set<std::string> all;       // every hit
    std::string corrections;         // the reply's member, "" when absent
  };
  const std::vector<Case> cases{
      // One edit from 5 letters, two from 9; the reply says what it read.
      {"programmr ",
       "{}",
       {"programmer"},
       {"programmer", "program", "guild"},
       R"([{"from":"programmr","to":"programmer"}])"},
      {"porgrammer ",
       "{}",
       {"programmer"},
       {"programmer", "guild"},
       R"([{"from":"porgrammer","to":"programmer"}])"},
      {"intrnationalizaton ", "{}", {"i18n"}, {"i18n"}, ""},
      {"intrnationalizaton ", R"({"typos":1})", {}, {}, ""},
      {"intrnationalizaton ", R"({"typos":2})", {"i18n"}, {"i18n"}, ""},
      {"programmr ", R"({"typos":0})", {}, {}, ""},
      {"programmr ", R"({"typos":1})", {"programmer"}, {"programmer"}, ""},
      {"klugde", "{}", {"kludge"}, {"kludge"}, R"([{"from":"klugde","to":"kludge"}])"},
      // Short words match as typed.
      {"fixd ", "{}", {}, {}, ""},
      // The exact word first, its corrections after it; a word found as typed is not "corrected".
      {"colour ", "{}", {"colour", "colours"}, {"colour", "colours"}, ""},
      {"colours ", "{}", {"colours", "colour"}, {"colours", "colour"}, ""},
      // The last word is completed, the complete word first, unless the text moved on.
      {"progr", "{}", {}, {"programmer", "program", "guild"}, ""},
      {"program", "{}", {"program"}, {"programmer", "program", "guild"}, ""},
      {"klud", "{}", {"kludge"}, {"kludge"}, ""},
      {"klud ", "{}", {}, {}, ""},
      {"\"klud", "{}", {}, {}, ""},
      {"klud", R"({"prefix":false})", {}, {}, ""},
      {"title:klu", "{}", {"kludge"}, {"kludge"}, ""},
      {"body:klu", "{}", {}, {}, ""},
      // Ids and other str fields match as typed.
      {"tag:kludgee", "{}", {}, {}, ""},
      {"tag:kludge", "{}", {"kludge"}, {"kludge"}, ""},
      {"id:progra", "{}", {}, {}, ""},
      // An excluded word excludes only itself.
      {"program -programmr", "{}", {"program"}, {"program", "programmer"}, ""},
      // Stray operators and quotes are words unless strict syntax is asked for (and a stop word
      // among others is dropped; alone it is kept).
      {"kludge AND", "{}", {}, {"kludge"}, ""},
      {"AND", "{}", {}, {"and", "colours"}, ""},
      {"\"clumsy but", "{}", {"kludge"}, {"kludge"}, ""},
      {"kludge AND fix", "{}", {"kludge"}, {"kludge"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match + " " + c.options);
    const Value o = Value::parse(c.options);
    SearchOptions options;
    options.typos = o.value("typos", Value());
    options.prefix = o.value("prefix", Value());
    options.syntax = o.value("syntax", Value());
    auto r = engine_->search("db", Value{{"match", c.match}}, 10, 0, options);
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> ids;
    for (const auto& h : (*r)["hits"]) ids.push_back(h["id"].get<std::string>());
    ASSERT_GE(ids.size(), c.first.size());
    EXPECT_EQ(
        std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(c.first.size())),
        c.first);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.all);
    if (!c.corrections.empty()) {
      EXPECT_EQ((*r)["corrections"], Value::parse(c.corrections));
    }
    if (c.all.empty()) {
      EXPECT_FALSE(r->contains("corrections"));
    }
    // The text writer answers the same.
    auto text = engine_->search_json("db", Value{{"match", c.match}}, 10, 0, options);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(Value::parse(*text), *r);
  }
}

TEST_P(TypingTest, StrictSyntaxAndBadOptionsAreRefused) {
  struct Case {
    std::string match;
    std::string options;
    std::string message;
  };
  const std::vector<Case> cases{
      {"kludge AND", R"({"syntax":"strict"})", "invalid query: Syntax: <expression> AND <expression>"},
      {"AND kludge", R"({"syntax":"strict"})", "invalid query"},
      {"x", R"({"typos":3})", "typos must be \"auto\", 0, 1 or 2, got 3"},
      {"x", R"({"typos":"1"})", "typos must be \"auto\", 0, 1 or 2, got \"1\""},
      {"x", R"({"prefix":"yes"})", "prefix must be a boolean, got string"},
      {"x", R"({"syntax":"loose"})", "syntax must be \"lenient\" or \"strict\", got \"loose\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match + " " + c.options);
    const Value o = Value::parse(c.options);
    SearchOptions options;
    options.typos = o.value("typos", Value());
    options.prefix = o.value("prefix", Value());
    options.syntax = o.value("syntax", Value());
    auto r = engine_->search("db", Value{{"match", c.match}}, 10, 0, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Errc::invalid_argument);
    EXPECT_THAT(r.error().message, ::testing::HasSubstr(c.message));
  }
}

// A query that finds nothing says what may have been meant, unasked; one that finds something
// says so only when asked.
TEST_P(TypingTest, NothingFoundComesWithASuggestion) {
  auto r = engine_->search("db", Value{{"match", "fixd "}}, 10, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["total"], 0);
  EXPECT_EQ((*r)["suggestion"], "fix ");
  auto found = engine_->search("db", Value{{"match", "fixd kludge"}}, 10, 0);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_FALSE(found->contains("suggestion"));
  auto none = engine_->search("db", Value{{"match", "qqqqq "}}, 10, 0);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ((*none)["total"], 0);
  EXPECT_FALSE(none->contains("suggestion"));
}

// A pasted text of more words than a query may have is answered from its rarest known words.
TEST_P(TypingTest, LongTextsKeepTheirMostSelectiveWords) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "filler" + std::to_string(i) + " ";
  text += "a a a kludge";
  auto r = engine_->search("db", Value{{"match", text}}, 10, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["total"], 1) << r->dump();  // the document holding "kludge" ("a" is a stop word)
  EXPECT_EQ((*r)["hits"][0]["id"], "kludge");
}

// What a hit matched through a correction or completion is marked in its highlights, and a text
// read as plain words is highlighted as such.
TEST_P(TypingTest, HighlightsMarkCorrectedAndCompletedWords) {
  SearchOptions options;
  options.highlight = true;
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"kludg", "kludge", R"({"title":"<mark>kludge</mark>"})"},
      {"kludge AND", "kludge", R"({"title":"<mark>kludge</mark>"})"},
      {"programmr ", "programmer",
       R"({"title":"<mark>programmer</mark>","body":"one who writes <mark>programs</mark>"})"},
  };
  for (const auto& [match, id, highlights] : cases) {
    SCOPED_TRACE(match);
    auto r = engine_->search("db", Value{{"match", match}}, 10, 0, options);
    ASSERT_TRUE(r) << r.error().message;
    const auto hit =
        std::find_if((*r)["hits"].begin(), (*r)["hits"].end(), [&](const Value& h) { return h["id"] == id; });
    ASSERT_NE(hit, (*r)["hits"].end()) << r->dump();
    EXPECT_EQ((*hit)["highlights"], Value::parse(highlights));
  }
}

// Each hit says which words it matched, how, and what each added: the parts make up its score.
TEST_P(TypingTest, ExplainTellsTheWordsMatchedAndTheirShare) {
  SearchOptions options;
  options.explain = true;
  const Value q{{"match", "kludge programmr machin"}};
  auto r = engine_->search("db", q, 10, 0, options);
  ASSERT_TRUE(r) << r.error().message;
  std::map<std::string, std::set<std::string>> how;  // id -> "field word how from"
  for (const auto& h : (*r)["hits"]) {
    const Value& e = h["explain"];
    EXPECT_DOUBLE_EQ(e["score"].get<double>(), h["score"].get<double>());
    double sum = 0, last = std::numeric_limits<double>::infinity();
    for (const auto& m : e["matches"]) {
      sum += m["score"].get<double>();
      EXPECT_LE(m["score"].get<double>(), last) << "parts by score, highest first";
      last = m["score"].get<double>();
      how[h["id"].get<std::string>()].insert(m["field"].get<std::string>() + " " +
                                             m["word"].get<std::string>() + " " +
                                             m["how"].get<std::string>() + " " + m.value("from", "-"));
    }
    EXPECT_NEAR(sum, h["score"].get<double>(), 1e-9 * h["score"].get<double>()) << h.dump();
  }
  // A sentence also ranks by the words fed back from its first hits: here the one that stands
  // out, whose exact words outweigh the corrections and completions the others match through.
  EXPECT_EQ(how["kludge"],
            (std::set<std::string>{"title kludge exact -", "title kludg stem -", "body clumsy feedback -",
                                   "body fix feedback -", "body working feedback -"}));
  EXPECT_EQ(how["programmer"],
            (std::set<std::string>{"title programmer typo programmr", "body programs typo programmr"}));
  EXPECT_EQ(how["program"], (std::set<std::string>{"title program typo programmr",
                                                   "body machine prefix machin", "body machin stem -"}));
  // The text writer answers the same.
  auto text = engine_->search_json("db", q, 10, 0, options);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(Value::parse(*text), *r);

  auto phrase = engine_->search("db", Value{{"match", "\"clumsy but\" kludge "}}, 10, 0, options);
  ASSERT_TRUE(phrase) << phrase.error().message;
  ASSERT_EQ((*phrase)["hits"].size(), 1u);
  std::set<std::string> parts;
  for (const auto& m : (*phrase)["hits"][0]["explain"]["matches"])
    parts.insert(m["field"].get<std::string>() + " " + m["word"].get<std::string>() + " " +
                 m["how"].get<std::string>());
  EXPECT_EQ(parts, (std::set<std::string>{"body clumsy phrase", "body but phrase", "title kludge exact",
                                          "title kludg stem"}));
  // A short field holding exactly the words typed.
  auto whole = engine_->search("db", Value{{"match", "kludge"}}, 1, 0, options);
  ASSERT_TRUE(whole) << whole.error().message;
  std::set<std::string> whole_parts;
  for (const auto& m : (*whole)["hits"][0]["explain"]["matches"])
    whole_parts.insert(m["field"].get<std::string>() + " " + m["word"].get<std::string>() + " " +
                       m["how"].get<std::string>());
  EXPECT_TRUE(whole_parts.contains("title kludge exact_field")) << (*whole)["hits"][0].dump();
}

// Which words a query's words are read as, where the database holds enough of them to tell: a
// word many documents hold was meant, a rare one near a common one is corrected, and the entry a
// word being typed names comes before hits that merely hold a rarer completion of it.
class ReadAsMeantTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto e = Engine::open(tmp_.path() / "data");
    ASSERT_TRUE(e) << e.error().message;
    engine_ = std::move(*e);
    ASSERT_TRUE(engine_->db_create("db", Value::parse(R"({"fields":[
        {"name":"id","type":"str"}, {"name":"title","type":"text"}, {"name":"body","type":"text"}]})"),
                                   GetParam()));
    Value docs = Value::parse(R"([
        {"id":"plate1","title":"steel plate"}, {"id":"plate2","title":"plate armour"},
        {"id":"plate3","title":"plate glass"}, {"id":"plane1","title":"plane"},
        {"id":"plane2","title":"plane tree"}, {"id":"papre","title":"papre mache"},
        {"id":"kludge","title":"kludge"}, {"id":"kludgeries","title":"kludgeries of old"}])");
    for (int i = 0; i < 20; ++i)  // a word most titles hold weighs little by itself
      docs.push_back(Value{{"id", "kludge " + std::to_string(i)}, {"title", "kludge " + std::to_string(i)}});
    for (const char* w :
         {"cup", "bag", "mill", "trail", "towel", "doll", "clip", "knife", "money", "boat", "hat", "chain"})
      docs.push_back(Value{{"id", std::string("paper ") + w}, {"title", std::string("paper ") + w}});
    auto added = engine_->doc_add_batch("db", docs);
    ASSERT_TRUE(added) << added.error().message;
  }

  TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

TEST_P(ReadAsMeantTest, QueriesAndTheirHits) {
  struct Case {
    std::string match;
    std::string first;                // the first hit
    std::optional<std::size_t> hits;  // how many, when it tells
  };
  const std::vector<Case> cases{
      // Two words as common as each other: each was meant, neither is read as the other.
      {"plate ", "plate1", 3},
      {"plane ", "plane1", 2},
      // A word one document holds, a letter swap from one most of them hold: both are read.
      {"papre ", "papre", 13},
      // The entry named by the word being typed, before a title holding a rarer completion; once
      // it is a word, the entry it names exactly.
      {"kludg", "kludge", 22},
      {"kludge", "kludge", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match);
    auto r = engine_->search("db", Value{{"match", c.match}}, 30, 0);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_FALSE((*r)["hits"].empty());
    EXPECT_EQ((*r)["hits"][0]["id"], c.first) << r->dump();
    if (c.hits) {
      EXPECT_EQ((*r)["hits"].size(), *c.hits) << r->dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, TypingTest, ::testing::Values(1, 4));
INSTANTIATE_TEST_SUITE_P(Shards, ReadAsMeantTest, ::testing::Values(1, 4));

}  // namespace
}  // namespace quon::search_engine
