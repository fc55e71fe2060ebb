// doc.get, doc.delete, doc.scan, db.info statistics and search.query's options against the real
// server, on the Jargon File corpus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "harness.hpp"

namespace quon::integration {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Reads the corpus one JSON object per line and keeps file order, so index 6 holds the entry with
// id "jargon-7". A line that does not parse is skipped, and a file that cannot be opened gives an
// empty vector instead of an error; the size check of 2307 in the first test is what notices
// either case.
std::vector<json::Value> jargon() {
  std::vector<json::Value> docs;
  std::ifstream in(std::string(QUON_SOURCE_DIR) + "/tests/integration/data/jargon.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = json::parse(line)) docs.push_back(*v);
  }
  return docs;
}

/// One JSON-RPC exchange: `result` or `error` is set.
struct Reply {
  // A member absent from the response stays null, and ok() relies on that: a null `error` is its
  // sign of success. `text` keeps the raw response for failure messages.
  json::Value result;
  json::Value error;
  std::string text;
};

class Toolkit : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests can assume a
  // server that answers on socket_.
  void SetUp() override {
    if (!fs::exists(bin("quon_indexer_server"))) GTEST_SKIP() << "needs " << bin("quon_indexer_server");
    server_ = std::make_unique<ServerProcess>(socket_, data_);
    ASSERT_TRUE(server_->wait_ready()) << server_->log();
  }

  // Sends one request and hands back whatever came, without judging it. Tests that expect an error
  // call this directly, while the others go through ok(). `params` may be any JSON value, and one
  // case passes an array to provoke the type error.
  Reply rpc(const std::string& method, json::Value params) {
    json::Value req = json::Value::object();
    req["jsonrpc"] = "2.0";
    req["id"] = 1;
    req["method"] = method;
    req["params"] = std::move(params);
    auto raw = raw_call(socket_, http_post(req.dump()));
    Reply r;
    r.text = raw.text;
    if (raw.body.contains("result")) r.result = raw.body["result"];
    if (raw.body.contains("error")) r.error = raw.body["error"];
    return r;
  }
  // Uses EXPECT because gtest's fatal assertions need a function returning void. After an error
  // the test therefore carries on with a null result, and later checks may fail as a consequence;
  // the first message, with the method name, is the one to read.
  json::Value ok(const std::string& method, json::Value params) {
    auto r = rpc(method, std::move(params));
    EXPECT_TRUE(r.error.is_null()) << method << ": " << r.error.dump();
    return r.result;
  }

  void create(const std::string& db, const json::Value& schema) {
    ok("db.create", {{"name", db}, {"schema", schema}});
  }
  // Sends all documents as one batch. The call can succeed while single documents are refused, so
  // the `failed` count is checked too. The ASSERT leaves only this helper, not the test that
  // called it.
  void load(const std::string& db, const std::vector<json::Value>& docs) {
    json::Value list = json::Value::array();
    for (const auto& d : docs) list.push_back(d);
    auto r = ok("doc.add_batch", {{"db", db}, {"documents", std::move(list)}});
    ASSERT_EQ(r["failed"], 0) << r.dump().substr(0, 500);
  }
  static json::Value default_schema() {
    return json::parse(R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text"},
                                     {"name":"body","type":"text"}]})")
        .value();
  }
  // `extra` carries options such as limit, filter or sort and is taken by value, because the
  // database and query are written into it. A "db" or "query" already present there would be
  // overwritten.
  json::Value search(const std::string& db, const std::string& match,
                     json::Value extra = json::Value::object()) {
    extra["db"] = db;
    extra["query"] = {{"match", match}};
    return ok("search.query", std::move(extra));
  }
  // Every hit of `match`, by asking for all of them.
  json::Value all_hits(const std::string& db, const std::string& match,
                       json::Value extra = json::Value::object()) {
    // Replaces any limit the caller passed. 10000 is the largest limit these tests use and lies
    // well above the 2307 corpus entries, so the size of the result serves as the true match
    // count.
    extra["limit"] = 10000;
    return search(db, match, std::move(extra))["hits"];
  }

  // Order matters here: socket_ and data_ are built from dir_, so dir_ has to be declared first.
  // Members are destroyed in reverse, so the server object goes before the directory it works in.
  testing::TempDir dir_;
  std::string socket_ = dir_.file("s/rpc.sock");
  std::string data_ = dir_.file("data");
  std::unique_ptr<ServerProcess> server_;
};

// Checks the contract between `total` and `total_exact`: an inexact total is a lower bound, an
// exact one equals the real count. The cases mix repeated terms, phrases, exclusions, fields,
// prefixes, no match and the empty query, with limits from 0 to 10, since a small limit is where
// counting could stop early.
TEST_F(Toolkit, TotalsNeverExceedTheTrueCount) {
  create("j", default_schema());
  const auto docs = jargon();
  ASSERT_EQ(docs.size(), 2307u);
  load("j", docs);
  struct Case {
    std::string match;
    std::int64_t limit;
  };
  const Case cases[] = {
      {"hacker hacker", 10},
      {"hacker", 10},
      {"hacker", 0},
      {"\"hacker ethic\"", 10},
      {"hacker NOT unix", 5},
      {"hacker -unix", 10},
      {"title:hacker", 10},
      {"zzqqxx", 10},
      {"", 10},
      {"the", 1},
      {"the OR a OR of", 1},
      {"hack*", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match + " limit " + std::to_string(c.limit));
    // The reference comes from the same query with every hit requested, so it needs no
    // hand-written counts. For "the" with limit 1, a total below this number is accepted only if
    // total_exact is false.
    const auto truth = all_hits("j", c.match).size();
    auto r = search("j", c.match, {{"limit", c.limit}});
    ASSERT_TRUE(r["total_exact"].is_boolean()) << r.dump().substr(0, 300);
    const auto total = r["total"].get<std::uint64_t>();
    EXPECT_LE(total, truth);
    if (r["total_exact"].get<bool>()) {
      EXPECT_EQ(total, truth);
    }
    // Small match sets are always counted exactly.
    if (truth < 1000) {
      EXPECT_TRUE(r["total_exact"].get<bool>());
    }
  }
  // Repeating a word must not count its documents twice. The next two checks pin the extremes: no
  // match gives 0 and the empty query matches all 2307 documents.
  EXPECT_EQ(search("j", "hacker hacker")["total"], search("j", "hacker")["total"]);
  EXPECT_EQ(search("j", "zzqqxx")["total"], 0);
  EXPECT_EQ(search("j", "")["total"], 2307);
}

TEST_F(Toolkit, GetScanAndDeleteRoundTrip) {
  create("j", default_schema());
  auto docs = jargon();
  load("j", docs);

  auto got = ok("doc.get", {{"db", "j"}, {"id", "jargon-7"}});
  EXPECT_EQ(got["id"], "jargon-7");
  // Depends on `docs` still being in file order, so it has to come before the sort further down.
  EXPECT_EQ(got["doc"], docs[6]);

  // Every document comes back once, in id order, through pages.
  std::vector<json::Value> scanned;
  // Starts as null, which means no "after" parameter on the first request. Each page's `next` is
  // then passed back as the position to continue from, until a null `next` ends the loop.
  json::Value cursor;
  int pages = 0;
  do {
    json::Value p = {{"db", "j"}, {"limit", 500}};
    if (!cursor.is_null()) p["after"] = cursor;
    auto page = ok("doc.scan", p);
    ASSERT_TRUE(page["docs"].is_array()) << page.dump().substr(0, 300);
    for (auto& d : page["docs"]) scanned.push_back(d);
    cursor = page["next"];
    // Bounds the loop, so a cursor that never becomes null fails the test instead of hanging it.
    // At 500 per page, 2307 documents need four full pages and one of 307, the five expected
    // below.
    ASSERT_LT(++pages, 10);
  } while (!cursor.is_null());
  // Ids compare as strings, not numbers: "jargon-10" comes before "jargon-2". The scan has to
  // return the same order, and comparing whole vectors also catches lost, repeated or altered
  // documents.
  std::sort(docs.begin(), docs.end(), [](const json::Value& a, const json::Value& b) {
    return a["id"].get<std::string>() < b["id"].get<std::string>();
  });
  EXPECT_EQ(scanned, docs);
  EXPECT_EQ(pages, 5);

  // An id listed twice is deleted and counted once, and an unknown id is reported in `missing`
  // without failing the call. So four ids give two deletions and one missing entry.
  auto del = ok("doc.delete", {{"db", "j"}, {"ids", {"jargon-1", "jargon-2", "nope", "jargon-1"}}});
  EXPECT_EQ(del, json::parse(R"({"committed":true,"deleted":2,"missing":["nope"]})").value());
  EXPECT_EQ(ok("doc.delete", {{"db", "j"}, {"id", "jargon-3"}})["deleted"], 1);
  EXPECT_EQ(rpc("doc.get", {{"db", "j"}, {"id", "jargon-1"}}).error,
            json::parse(R"({"code":-32004,"message":"document \"jargon-1\" not found"})").value());
  // 2307 less the two deleted by list and the one deleted by "id".
  EXPECT_EQ(ok("db.info", {{"db", "j"}})["num_docs"], 2304);
  EXPECT_TRUE(all_hits("j", "id:jargon-2").empty());
  // With 1, 2 and 3 gone, "jargon-10" is the smallest id left in string order. `next` is the last
  // id returned, and the scan resumes strictly after it.
  auto first = ok("doc.scan", {{"db", "j"}, {"limit", 1}});
  EXPECT_EQ(first["docs"][0]["id"], "jargon-10");
  EXPECT_EQ(first["next"], "jargon-10");
  // "jargon-999" sorts last in string order, after "jargon-2307" too, so nothing follows and the
  // cursor is null.
  EXPECT_EQ(ok("doc.scan", {{"db", "j"}, {"after", "jargon-999"}})["next"], nullptr);

  // Acknowledged deletions are on disk: a killed server does not bring them back.
  ok("doc.delete", {{"db", "j"}, {"ids", {"jargon-4"}}});
  // The kill has to come first: make_unique starts the new process before the assignment destroys
  // the old object, and both use the same socket and data directory. Reusing data_ is what makes
  // this a test of what reached the disk.
  server_->kill9();
  server_ = std::make_unique<ServerProcess>(socket_, data_);
  ASSERT_TRUE(server_->wait_ready()) << server_->log();
  EXPECT_EQ(rpc("doc.get", {{"db", "j"}, {"id", "jargon-4"}}).error["code"], -32004);
  EXPECT_EQ(ok("db.info", {{"db", "j"}})["num_docs"], 2303);
}

// Pins the exact code and full message for bad input: -32602 for a wrong parameter, -32001 for an
// unknown database and -32004 for an unknown document. Clients may see these texts, so changing
// the wording on the server means changing this table.
TEST_F(Toolkit, DocumentMethodErrors) {
  create("j", default_schema());
  struct Case {
    std::string method;
    std::string params;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"doc.get", R"({"db":"j"})", -32602, "missing parameter \"id\""},
      {"doc.get", R"({"db":"j","id":5})", -32602, "parameter \"id\" must be a string, found integer"},
      {"doc.get", R"({"db":"nope","id":"a"})", -32001, "database \"nope\" not found"},
      {"doc.get", R"({"db":"j","id":""})", -32602, "id must not be empty"},
      {"doc.get", R"({"db":"j","id":"a"})", -32004, "document \"a\" not found"},
      {"doc.delete", R"({"db":"j"})", -32602, "missing parameter \"id\" (or \"ids\")"},
      {"doc.delete", R"({"db":"j","id":"a","ids":["b"]})", -32602, "pass either \"id\" or \"ids\", not both"},
      {"doc.delete", R"({"db":"j","ids":"a"})", -32602,
       "parameter \"ids\" must be an array of strings, found string"},
      {"doc.delete", R"({"db":"j","ids":["a",1]})", -32602,
       "parameter \"ids\"[1] must be a string, found integer"},
      {"doc.delete", R"({"db":"j","ids":["a",""]})", -32602, "ids[1] must not be empty"},
      {"doc.delete", R"({"db":"nope","ids":["a"]})", -32001, "database \"nope\" not found"},
      {"doc.scan", R"({"db":"j","limit":0})", -32602,
       "parameter \"limit\" must be between 1 and 10000, got 0"},
      {"doc.scan", R"({"db":"j","limit":10001})", -32602,
       "parameter \"limit\" must be between 1 and 10000, got 10001"},
      {"doc.scan", R"({"db":"j","after":3})", -32602, "parameter \"after\" must be a string, found integer"},
      {"doc.scan", R"({"db":"nope"})", -32001, "database \"nope\" not found"},
      {"doc.scan", R"([])", -32602, "params must be an object, found array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    auto r = rpc(c.method, json::parse(c.params).value());
    EXPECT_EQ(r.error["code"], c.code) << r.text;
    EXPECT_EQ(r.error["message"], c.message);
  }
  // An empty list deletes nothing and needs no commit.
  EXPECT_EQ(ok("doc.delete", {{"db", "j"}, {"ids", json::Value::array()}}),
            json::parse(R"({"committed":true,"deleted":0,"missing":[]})").value());
}

TEST_F(Toolkit, HighlightsMarkMatchesAndEscapeMarkup) {
  create("j", default_schema());
  auto docs = jargon();
  // The added document contains markup in both title and body, so one entry shows escaping and
  // marking together. It brings the corpus to 2308 documents.
  docs.push_back(json::parse(R"({"id":"m1","title":"Markup <i>test</i>",
      "body":"A hacker writes <script>alert(1)</script> & <b>bold</b> words."})")
                     .value());
  load("j", docs);

  // The id clause lifts m1 above the other hacker entries, so limit 1 is enough. The length of 500
  // exceeds the whole body, which lets the check compare the full text rather than a cut snippet.
  auto r = search("j", "id:m1 hacker", {{"highlight", {{"length", 500}}}, {"limit", 1}});
  ASSERT_EQ(r["hits"][0]["id"], "m1") << r.dump().substr(0, 400);
  const std::string body = r["hits"][0]["highlights"]["body"];
  EXPECT_EQ(body,
            "A <mark>hacker</mark> writes &lt;script&gt;alert(1)&lt;/script&gt; &amp; "
            "&lt;b&gt;bold&lt;/b&gt; words.");
  EXPECT_FALSE(r["hits"][0]["highlights"].contains("title")) << "the title does not match";

  // Custom markers appear as given while the document's own tags are escaped: "<i>test</i>"
  // becomes "&lt;i&gt;[[test]]&lt;/i&gt;". "Markup" keeps its capital although the query is in
  // lower case.
  auto custom = search("j", "title:markup OR test",
                       {{"highlight", {{"fields", {"title"}}, {"pre", "[["}, {"post", "]]"}}}});
  ASSERT_FALSE(custom["hits"].empty());
  EXPECT_EQ(custom["hits"][0]["highlights"],
            json::parse(R"({"title":"[[Markup]] &lt;i&gt;[[test]]&lt;/i&gt;"})").value());

  // On the corpus: every hit of the top ten explains itself, and only query words are marked.
  auto top = search("j", "\"hacker ethic\" OR kludge*", {{"highlight", true}});
  // No limit is sent, so this also relies on the server's default of ten hits.
  ASSERT_EQ(top["hits"].size(), 10u);
  for (const auto& hit : top["hits"]) {
    SCOPED_TRACE(hit["id"].get<std::string>());
    ASSERT_FALSE(hit["highlights"].empty());
    for (const auto& [field, text] : hit["highlights"].items()) {
      const std::string t = text;
      EXPECT_THAT(t, HasSubstr("<mark>"));
      // Walks every marked stretch. The 6 in the substr below is the length of "<mark>", so
      // `marked` holds just the text between the tags.
      for (std::size_t p = t.find("<mark>"); p != std::string::npos; p = t.find("<mark>", p + 1)) {
        const auto e = t.find("</mark>", p);
        ASSERT_NE(e, std::string::npos);
        std::string marked = t.substr(p + 6, e - p - 6);
        // Lower case, runs of white space as one space: a phrase may span a line break.
        std::string norm;
        for (char ch : marked) {
          if (std::isspace(static_cast<unsigned char>(ch))) {
            // Adds a space only if the last character is not one already, so "Hacker\n  Ethic"
            // becomes "hacker ethic". A phrase has to be marked as one stretch; "hacker" marked
            // alone would fail the check.
            if (!norm.ends_with(' ')) norm += ' ';
          } else {
            norm += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          }
        }
        marked = norm;
        EXPECT_TRUE(marked == "hacker ethic" || marked.starts_with("kludge")) << marked;
      }
    }
  }
  // `fields` keeps only the named stored fields.
  auto slim = search("j", "kludge", {{"fields", {"title"}}, {"limit", 3}});
  // The one member left is the title. The id is still given on the hit itself, but not inside
  // `doc`.
  for (const auto& hit : slim["hits"]) EXPECT_EQ(hit["doc"].size(), 1u) << hit.dump();
}

// The corpus with fields derived from each entry: what the filters, sorts and facets act on.
json::Value with_fast_fields(const json::Value& d, std::size_t i) {
  json::Value out = d;
  const std::string title = d["title"];
  // Only the first byte of the title counts. An empty title, or one starting with a digit or
  // punctuation, goes under '#', so every document has a letter to facet and sort on.
  const char c = title.empty() ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(title[0])));
  out["letter"] = std::string(1, std::isalpha(static_cast<unsigned char>(c)) ? c : '#');
  // Counts bytes, not characters. `long` is derived from it, so a body of exactly 1000 bytes is
  // not long.
  out["length"] = d["body"].get<std::string>().size();
  out["long"] = out["length"].get<std::size_t>() > 1000;
  char date[32];
  // Spreads the dates by position and keeps the day at 28 or less, so each is valid in any month.
  // Index 2 gives 2020-03-03 and index 14 gives 2020-03-15, so the March filter below selects
  // every twelfth document.
  std::snprintf(date, sizeof date, "2020-%02zu-%02zuT00:00:00Z", i % 12 + 1, i % 28 + 1);
  out["added"] = date;
  return out;
}

TEST_F(Toolkit, FiltersSortAndFacetsOnFastFields) {
  create("f", json::parse(R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text"},
      {"name":"body","type":"text"},{"name":"letter","type":"str","fast":true},
      {"name":"length","type":"u64","fast":true},{"name":"long","type":"bool"},
      {"name":"added","type":"date","fast":true}]})")
                  .value());
  std::vector<json::Value> docs;
  // Gives the full document for an id, needed later because `scores` holds only ids and numbers.
  std::map<std::string, json::Value> by_id;
  const auto raw = jargon();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    docs.push_back(with_fast_fields(raw[i], i));
    by_id[docs.back()["id"]] = docs.back();
  }
  load("f", docs);

  // Facet counts equal a count by hand over every hit.
  auto counted = search("f", "hacker", {{"facets", {{"field", "letter"}, {"size", 100}}}, {"limit", 10000}});
  std::map<std::string, int> by_hand;
  for (const auto& h : counted["hits"]) by_hand[h["doc"]["letter"]]++;
  std::map<std::string, int> faceted;
  for (const auto& e : counted["facets"]["letter"]) faceted[e["value"]] = e["count"];
  EXPECT_EQ(faceted, by_hand);
  auto top3 = search("f", "hacker", {{"facets", {{"field", "letter"}, {"size", 3}}}});
  ASSERT_EQ(top3["facets"]["letter"].size(), 3u);
  EXPECT_GE(top3["facets"]["letter"][0]["count"], top3["facets"]["letter"][1]["count"]);
  EXPECT_EQ(top3["total_exact"], true);

  // Filters select exactly the documents a check by hand selects, without changing scores.
  std::map<std::string, double> scores;
  // The unfiltered scores are the baseline. Their keys are also the full set of "hacker" matches
  // from which the expected ids are picked.
  for (const auto& h : all_hits("f", "hacker")) scores[h["id"]] = h["score"];
  struct FilterCase {
    std::string match;
    std::string filter;
    std::function<bool(const json::Value&)> keep;
  };
  // Each filter is paired with a predicate stating the same condition in C++. Members of a filter
  // combine with "and", values in an array with "or". For lengths above 2000 the predicate leaves
  // out `long`, which is then true anyway. A range that contradicts itself selects nothing and is
  // no error.
  const FilterCase filters[] = {
      {"hacker", R"({"letter":"h"})", [](const json::Value& d) { return d["letter"] == "h"; }},
      {"hacker", R"({"letter":["a","b"],"long":true})",
       [](const json::Value& d) { return (d["letter"] == "a" || d["letter"] == "b") && d["long"] == true; }},
      {"", R"({"length":{"gte":500,"lt":1000}})",
       [](const json::Value& d) { return d["length"] >= 500 && d["length"] < 1000; }},
      {"", R"({"length":{"gt":2000},"long":true})", [](const json::Value& d) { return d["length"] > 2000; }},
      {"", R"({"added":{"gte":"2020-03-01T00:00:00Z","lte":"2020-03-31T23:59:59Z"}})",
       [](const json::Value& d) { return d["added"].get<std::string>().starts_with("2020-03-"); }},
      {"", R"({"length":{"gt":10,"lt":5}})", [](const json::Value&) { return false; }},
  };
  for (const auto& c : filters) {
    SCOPED_TRACE(c.match + " " + c.filter);
    auto hits = all_hits("f", c.match, {{"filter", json::parse(c.filter).value()}});
    std::set<std::string> got;
    for (const auto& h : hits) {
      got.insert(h["id"]);
      if (!c.match.empty()) {
        EXPECT_DOUBLE_EQ(h["score"].get<double>(), scores[h["id"]]);
      }
    }
    std::set<std::string> want;
    // The candidates are all documents for the empty query, and otherwise the ones that matched
    // unfiltered. The loop keeps the temporary vector alive while it runs.
    for (const auto& h : c.match.empty() ? docs : [&] {
           std::vector<json::Value> v;
           for (const auto& [id, s] : scores) v.push_back(by_id[id]);
           return v;
         }()) {
      if (c.keep(h)) want.insert(h["id"]);
    }
    EXPECT_EQ(got, want);
  }

  // Sorts order by the field, relevance breaking ties.
  auto longest = search("f", "", {{"sort", {{{"field", "length"}, {"order", "desc"}}}}, {"limit", 20}});
  // Found by hand over all documents, so the first hit is checked against the whole corpus and not
  // just against the other 19.
  std::size_t max_length = 0;
  for (const auto& d : docs) max_length = std::max(max_length, d["length"].get<std::size_t>());
  ASSERT_EQ(longest["hits"].size(), 20u);
  EXPECT_EQ(longest["hits"][0]["doc"]["length"], max_length);
  for (std::size_t i = 1; i < 20; ++i)
    EXPECT_GE(longest["hits"][i - 1]["doc"]["length"], longest["hits"][i]["doc"]["length"]);
  // A bare field name sorts ascending; the object form sets the order. Neighbouring hits need
  // either a smaller letter first or the same letter with a length that does not grow.
  auto two_keys = all_hits("f", "kludge", {{"sort", {"letter", {{"field", "length"}, {"order", "desc"}}}}});
  ASSERT_GT(two_keys.size(), 5u);
  for (std::size_t i = 1; i < two_keys.size(); ++i) {
    const auto& a = two_keys[i - 1]["doc"];
    const auto& b = two_keys[i]["doc"];
    EXPECT_TRUE(a["letter"] < b["letter"] || (a["letter"] == b["letter"] && a["length"] >= b["length"]))
        << a["id"] << " before " << b["id"];
  }

  struct ErrorCase {
    std::string params;
    std::string message;
  };
  const ErrorCase errors[] = {
      {R"({"filter":{"body":"x"}})", "filter.body: \"body\" is a tokenized text field"},
      {R"({"filter":{"nope":1}})", "filter: unknown field \"nope\""},
      {R"({"filter":{"length":"x"}})", "filter.length: a u64 field cannot equal string"},
      {R"({"filter":{"long":{"gt":1}}})", "filter.long: ranges need a fast numeric or date field"},
      {R"({"filter":{"added":{"gt":"yesterday"}}})", "filter.added.gt must be an RFC 3339 date-time string"},
      {R"({"filter":[]})", "filter must be an object"},
      {R"({"sort":[{"field":"title"}]})", "sort[0]: \"title\" is not a fast field"},
      {R"({"sort":[{"field":"length","order":"up"}]})", "sort[0].order must be \"asc\" or \"desc\""},
      {R"({"facets":{"field":"length"}})", "facets: \"length\" is not a fast str field"},
      {R"({"facets":{"field":"letter","size":0}})", "facets.size must be between 1 and 1000, got 0"},
      {R"({"highlight":{"fields":["letter"]}})",
       "highlight.fields[0]: \"letter\" is not a stored, indexed text field"},
      {R"({"highlight":{"colour":"red"}})", "highlight: unknown member \"colour\""},
      {R"({"fields":["nope"]})", "fields[0]: unknown field \"nope\""},
      {R"({"suggest":"yes"})", "parameter \"suggest\" must be a boolean, found string"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.params);
    auto p = json::parse(c.params).value();
    // Adds a valid database and query to each case, so the option under test is the only thing
    // wrong with the request.
    p["db"] = "f";
    p["query"] = {{"match", "hacker"}};
    auto r = rpc("search.query", p);
    EXPECT_EQ(r.error["code"], -32602) << r.text;
    // Compares only the start, unlike the document method errors, so the server may add detail
    // after it.
    EXPECT_THAT(r.error["message"].get<std::string>(), StartsWith(c.message));
  }
}

TEST_F(Toolkit, SuggestionsForMisspeltWords) {
  create("j", default_schema());
  load("j", jargon());
  // Only the misspelt word changes; "ethic" is carried over as typed.
  auto r = search("j", "programer ethic", {{"suggest", true}});
  EXPECT_EQ(r["suggestion"], "programmer ethic") << r.dump().substr(0, 300);
  // The suggestion keeps the field prefix and the operator, so it can be sent back as a query. It
  // is also produced with limit 0, when no hits are returned.
  auto fielded = search("j", "title:kluge OR hackr", {{"suggest", true}, {"limit", 0}});
  EXPECT_EQ(fielded["suggestion"], "title:kluge OR hacker");
  // With nothing to correct the member is absent, not null.
  EXPECT_FALSE(search("j", "hacker ethic", {{"suggest", true}}).contains("suggestion"));
  EXPECT_FALSE(search("j", "programer")["hits"].is_null());
  EXPECT_FALSE(search("j", "programer").contains("suggestion")) << "only when asked for";
}

TEST_F(Toolkit, RepliesWithoutOptionsKeepTheirShape) {
  create("j", default_schema());
  load("j", jargon());
  for (const std::string match : {"hacker", "", "zzqqxx"}) {
    SCOPED_TRACE(match);
    auto plain = search("j", match, {{"limit", 3}});
    // Compares the complete set of names, so a new member that appears without being asked for
    // fails the test. The three queries cover many matches, all documents and none.
    std::set<std::string> members;
    for (const auto& [k, v] : plain.items()) members.insert(k);
    EXPECT_EQ(members, (std::set<std::string>{"hits", "limit", "offset", "total", "total_exact"}));
    for (const auto& h : plain["hits"]) {
      std::set<std::string> hm;
      for (const auto& [k, v] : h.items()) hm.insert(k);
      EXPECT_EQ(hm, (std::set<std::string>{"doc", "id", "score"}));
    }
    // Options given as off are the same as none.
    auto off = search("j", match,
                      {{"limit", 3},
                       {"highlight", nullptr},
                       {"fields", nullptr},
                       {"filter", nullptr},
                       {"sort", nullptr},
                       {"facets", nullptr},
                       {"suggest", false}});
    EXPECT_EQ(off, plain);
    // Fields naming every stored field give the same documents through the other writer.
    auto all_fields = search("j", match, {{"limit", 3}, {"fields", {"id", "title", "body"}}});
    EXPECT_EQ(all_fields, plain);
  }
}

TEST_F(Toolkit, DbInfoStatistics) {
  create("j", default_schema());
  load("j", jargon());
  auto info = ok("db.info", {{"db", "j"}});
  const auto& stats = info["stats"];
  EXPECT_EQ(stats["documents"], 2307);
  EXPECT_GT(stats["unique_terms"].get<int>(), 10000);
  EXPECT_GT(stats["average_length"].get<double>(), 50.0);
  ASSERT_TRUE(stats["last_commit"].is_string()) << stats.dump();
  // 20 is the length of a UTC time in whole seconds, in the form 2020-03-01T00:00:00Z.
  EXPECT_EQ(stats["last_commit"].get<std::string>().size(), 20u) << stats["last_commit"];
  ASSERT_EQ(info["fields"].size(), 3u);
  // The fields come back sorted by name, not in schema order: body, id, title. That is why index 1
  // below is the id field.
  EXPECT_EQ(info["fields"][0]["name"], "body");
  // Every id is one unique id term.
  EXPECT_EQ(info["fields"][1]["unique_terms"], 2307);
  // Deleting changes the figures at once.
  ok("doc.delete", {{"db", "j"}, {"ids", {"jargon-1"}}});
  EXPECT_EQ(ok("db.info", {{"db", "j"}})["stats"]["documents"], 2306);
}

}  // namespace
}  // namespace quon::integration
