/*
 * Runs the search engine through its public calls against real data directories and checks the
 * replies, the error kinds and texts, and what is left on disk. Most tests share a fixture that
 * owns one temporary directory and one engine; reopening destroys that engine and opens a new one
 * on the same directory, which is how persistence is checked. Results pass through helpers that
 * record a failure and hand back an empty value, so a test runs on after a failed call. Tests that
 * need special options build an engine of their own. The crash tests run the writer in a child
 * process, so the parent has to let go of its engine first and opens the directory again after the
 * kill.
 */
#include "quon/search_engine/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <quon/testing/child.hpp>
#include <quon/testing/deadline.hpp>
#include <quon/testing/temp_dir.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quon::search_engine {
namespace {

namespace fs = std::filesystem;
using json::Value;
using ::testing::HasSubstr;

using quon::testing::Child;
using quon::testing::kMaxTestWaitTime;
using quon::testing::report;
// A fresh directory holds the data directory, so tests can check nothing escapes it.
using quon::testing::TempDir;

// The flags match what db_info fills in for a text field that gives just a name and a type, as
// CreateListInfoDelete shows. "unknown_fields" is left out, so it is "reject": tests on this
// schema use a member such as "colour" to get a document refused.
Value default_schema() {
  return Value::parse(R"({"fields":[
    {"name":"id","type":"str","stored":true,"indexed":true,"fast":false,"tokenizer":"default"},
    {"name":"title","type":"text","stored":true,"indexed":true,"fast":false,"tokenizer":"default"},
    {"name":"body","type":"text","stored":true,"indexed":true,"fast":false,"tokenizer":"default"}]})");
}

// What is in `dir` besides the engine's own lock file.
std::set<std::string> listing(const fs::path& dir) {
  // A set gives the names a fixed order. The order in which directory_iterator yields entries is
  // unspecified, so a vector could not be compared with a literal.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  // Erasing an absent name does nothing, so the helper also works on directories without a lock
  // file, such as the temporary directory above the data directory.
  names.erase(".lock");
  return names;
}

// Gives each test a new directory and an open engine. GoogleTest builds a new fixture object per
// test, so databases created in one test are not there in the next and names such as "db" can be
// reused freely.
class EngineTest : public ::testing::Test {
 protected:
  // A fatal failure inside reopen() during SetUp makes GoogleTest skip the test body, so the
  // bodies can use engine_ without checking it.
  void SetUp() override { reopen(); }

  void reopen() {
    // The old engine has to go before the new one opens: it holds the lock on the data directory,
    // and a second open beside it is refused (see OneEngineAtATimePerDataDirectory). Assigning the
    // new engine over the old one would open first and destroy second.
    engine_.reset();
    auto e = Engine::open(data_dir());
    ASSERT_TRUE(e) << e.error().message;
    engine_ = std::move(*e);
  }
  // The fixture does not create this directory. Engine::open makes it, with any missing parents,
  // so each first open also covers the creation path.
  fs::path data_dir() const { return tmp_.path() / "data"; }

  // Uses EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a
  // failure the caller gets a null Value, and the checks that follow fail by comparison instead of
  // reading the value of a failed result.
  Value ok(Result<Value> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : Value();
  }
  BatchResult ok(Result<BatchResult> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : BatchResult();
  }
  // For setup where the reply does not matter. The ASSERT returns from this helper and not from
  // the test that called it, so a failed create is reported here and the test goes on to fail on
  // its own checks.
  void create(const std::string& name, const Value& schema = default_schema()) {
    ASSERT_TRUE(engine_->db_create(name, schema));
  }
  Value add(const std::string& db, const std::string& doc) {
    return ok(engine_->doc_add(db, Value::parse(doc)));
  }
  // "total" counts the matches regardless of `limit`, so tests that want a count alone pass limit
  // 0 and read "total" from a reply with no hits.
  Value search(const std::string& db, const std::string& match, std::int64_t limit = 10,
               std::int64_t offset = 0) {
    return ok(engine_->search(db, Value{{"match", match}}, limit, offset));
  }
  // Keeps the order of the hits, which is their ranking. Tests that care just about which
  // documents matched turn the result into a set.
  std::vector<std::string> ids(const Value& result) {
    std::vector<std::string> out;
    for (const auto& h : result["hits"]) out.push_back(h["id"].get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order of declaration. With tmp_ first, engine_ closes while
  // the directory object still exists; swapping the two would take the directory away from under
  // an open engine.
  TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

template <class T>
void expect_error(const Result<T>& r, Errc kind, const std::string& text) {
  // Has to come first and be fatal: error() may be read only from a failed result. The return ends
  // this helper alone, so the calling test continues with its next check.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kind) << r.error().message;
  // A substring match lets a table row give the telling part of a message, such as "got object",
  // without repeating the rest. The kind is still compared exactly.
  EXPECT_THAT(r.error().message, HasSubstr(text));
}

TEST(DbName, ValidationTable) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The pairs of 64 and 65 bytes sit on either side of the length limit. The last row passes its
  // length, 3, because a string built from the bare literal would stop at the NUL and become "a",
  // which is valid. The row with \xc3\xa9 holds a letter outside ASCII in UTF-8.
  const std::vector<Case> cases{{"a", true},
                                {"Zz_09-x", true},
                                {std::string(64, 'n'), true},
                                {"", false},
                                {std::string(65, 'n'), false},
                                {"-a", false},
                                {"../x", false},
                                {"a/b", false},
                                {".hidden", false},
                                {".", false},
                                {"..", false},
                                {"a b", false},
                                {"caf\xc3\xa9", false},
                                {std::string("a\0b", 3), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_db_name(c.name), c.valid);
  }
}

TEST_F(EngineTest, BadNamesAreRejectedAndNothingIsCreated) {
  // Taken after the fixture opened its engine, so it already contains "data". A name like "../x",
  // joined to the data directory, would show up here as a sibling of "data".
  const auto outside_before = listing(tmp_.path());
  // "/etc" is here because joining an absolute path with std::filesystem drops the left side:
  // data_dir / "/etc" is "/etc". The name therefore has to be refused before any path is built
  // from it.
  for (const std::string& name :
       std::vector<std::string>{"../x", "a/b", ".hidden", "", std::string(65, 'n'), "-a", "..", "/etc"}) {
    SCOPED_TRACE(name);
    expect_error(engine_->db_create(name, default_schema()), Errc::invalid_argument, "invalid database name");
    expect_error(engine_->db_delete(name), Errc::invalid_argument, "invalid database name");
    expect_error(engine_->db_info(name), Errc::invalid_argument, "invalid database name");
    expect_error(engine_->doc_add(name, Value{{"id", "1"}}), Errc::invalid_argument, "invalid database name");
    expect_error(engine_->search(name, Value{{"match", "x"}}, 10, 0), Errc::invalid_argument,
                 "invalid database name");
    // db_exists returns a plain bool and has no way to report a bad name, so an invalid name is
    // expected to read as absent.
    EXPECT_FALSE(engine_->db_exists(name));
  }
  EXPECT_EQ(listing(tmp_.path()), outside_before);
  // The listing leaves out the lock file, so empty means that none of the refused calls left a
  // directory or a temporary behind.
  EXPECT_TRUE(listing(data_dir()).empty());
}

TEST_F(EngineTest, SchemaValidationTable) {
  struct Case {
    std::string schema;
    std::string message;
  };
  // Each message leads with the path of the member at fault, so a caller can find it in a long
  // schema. In the duplicate row the second "t" is the third field, reported as schema.fields[2],
  // and the message also points back to the first one at schema.fields[0].
  const std::vector<Case> cases{
      {R"([])", "parameter \"schema\" must be an object, found array"},
      {R"({})", "schema: missing \"fields\""},
      {R"({"fields":[],"x":1})", "schema: unknown member \"x\""},
      {R"({"fields":{}})", "schema.fields must be an array, got object"},
      {R"({"fields":[]})", "schema.fields must not be empty"},
      {R"({"fields":[3]})", "schema.fields[0] must be an object, got integer"},
      {R"({"fields":[{"type":"text"}]})", "schema.fields[0]: missing \"name\""},
      {R"({"fields":[{"name":1,"type":"text"}]})", "schema.fields[0].name must be a string, got integer"},
      {R"({"fields":[{"name":"a b","type":"text"}]})",
       "schema.fields[0].name \"a b\" is not a valid field name"},
      {R"({"fields":[{"name":"9a","type":"text"}]})", "is not a valid field name"},
      {R"({"fields":[{"name":"t"}]})", "schema.fields[0]: missing \"type\""},
      {R"({"fields":[{"name":"t","type":"string"}]})", "schema.fields[0].type \"string\" is not a type"},
      {R"({"fields":[{"name":"t","type":"text","stored":"yes"}]})",
       "schema.fields[0].stored must be a boolean, got string"},
      {R"({"fields":[{"name":"t","type":"text","fast":1}]})", "schema.fields[0].fast must be a boolean"},
      {R"({"fields":[{"name":"t","type":"text","tokenizer":"porter"}]})",
       "schema.fields[0].tokenizer \"porter\" is not a tokenizer (expected default, raw, ca_stem, da_stem, "
       "de_stem, en_stem, es_stem, fi_stem, fr_stem, hu_stem, id_stem, it_stem, nl_stem, no_stem, pt_stem, "
       "ro_stem, ru_stem, sv_stem, tr_stem)"},
      {R"({"fields":[{"name":"t","type":"text","boost":2}]})", "schema.fields[0]: unknown member \"boost\""},
      {R"({"fields":[{"name":"t","type":"text","weight":0}]})",
       "schema.fields[0].weight must be a number above 0 (at most 1e6), got 0"},
      {R"({"fields":[{"name":"t","type":"text","weight":"2"}]})",
       "schema.fields[0].weight must be a number above 0 (at most 1e6), got \"2\""},
      {R"({"fields":[{"name":"t","type":"str","weight":2}]})",
       "schema.fields[0].weight: only text fields have a weight, \"t\" is \"str\""},
      {R"({"fields":[{"name":"t","type":"text"},{"name":"u","type":"i64"},{"name":"t","type":"str"}]})",
       "schema.fields[2]: duplicate field name \"t\" (also schema.fields[0])"},
      {R"({"fields":[{"name":"id","type":"i64"}]})",
       "the field \"id\" identifies documents and must have type \"str\""},
      {R"({"fields":[{"name":"t","type":"text"}],"unknown_fields":"keep"})",
       "schema.unknown_fields must be \"reject\", \"ignore\" or \"store\", got \"keep\""},
      {R"({"fields":[{"name":"t","type":"text"}],"unknown_fields":true})",
       "schema.unknown_fields must be \"reject\", \"ignore\" or \"store\", got true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // Each row reuses the name "db". If a refused schema left its name taken, the next row would
    // get already_exists instead of its own message, besides failing the two checks below.
    expect_error(engine_->db_create("db", Value::parse(c.schema)), Errc::invalid_argument, c.message);
    EXPECT_FALSE(engine_->db_exists("db"));
    EXPECT_TRUE(listing(data_dir()).empty());
  }
}

TEST_F(EngineTest, CreateListInfoDelete) {
  EXPECT_EQ(ok(engine_->db_create("beta", default_schema())), (Value{{"name", "beta"}, {"created", true}}));
  // Created after "beta" but expected before it in the list below, so the listing has to be
  // ordered by name and not by creation.
  create("alpha", Value::parse(R"({"fields":[{"name":"body","type":"text"}]})"));
  expect_error(engine_->db_create("beta", default_schema()), Errc::already_exists,
               "database \"beta\" already exists");

  const Value list = ok(engine_->db_list());
  EXPECT_EQ(list,
            Value::parse(R"({"databases":[{"name":"alpha","num_docs":0},{"name":"beta","num_docs":0}]})"));

  const Value info = ok(engine_->db_info("alpha"));
  EXPECT_EQ(info["name"], "alpha");
  EXPECT_EQ(info["num_docs"], 0);
  // The schema was created with a name and a type alone. db_info is expected to report the
  // defaults filled in, so a client sees the settings in force and not the text it sent.
  EXPECT_EQ(info["schema"], Value::parse(R"({"fields":[{"name":"body","type":"text","stored":true,
      "indexed":true,"fast":false,"tokenizer":"default"}],"unknown_fields":"reject"})"));
  // The exact size depends on the storage layer, so the test asks just for a size above zero, even
  // with no documents.
  EXPECT_GT(info["disk_bytes"].get<std::uint64_t>(), 0u);

  EXPECT_EQ(ok(engine_->db_delete("beta")), (Value{{"name", "beta"}, {"deleted", true}}));
  expect_error(engine_->db_delete("beta"), Errc::not_found, "database \"beta\" not found");
  expect_error(engine_->db_info("beta"), Errc::not_found, "database \"beta\" not found");
  expect_error(engine_->doc_add("beta", Value{{"id", "1"}}), Errc::not_found, "not found");
  // The directory is expected to be gone as soon as db_delete returns. A leftover would also stand
  // in the way of creating "beta" again below.
  EXPECT_EQ(listing(data_dir()), (std::set<std::string>{"alpha"}));

  // The name is free again, with a fresh database.
  create("beta");
  add("beta", R"({"id":"x"})");
  EXPECT_EQ(ok(engine_->db_info("beta"))["num_docs"], 1);
}

TEST_F(EngineTest, DocumentValidationTable) {
  create("db", Value::parse(R"({"fields":[
      {"name":"id","type":"str"}, {"name":"title","type":"text"}, {"name":"tags","type":"str"},
      {"name":"n","type":"i64"}, {"name":"u","type":"u64"}, {"name":"price","type":"f64"},
      {"name":"ok","type":"bool"}, {"name":"at","type":"date"}]})"));
  struct Case {
    std::string doc;
    std::string message;
  };
  // The numeric rows fail for different reasons: 1.5 is not an integer, 18446744073709551615 is an
  // integer but past the signed 64-bit maximum 9223372036854775807, and -1 is below the unsigned
  // range. The date rows give a day that does not exist, a date without a time, and a time without
  // an offset.
  const std::vector<Case> cases{
      {R"([1])", "document must be a JSON object, got array"},
      {R"("text")", "document must be a JSON object, got string"},
      {R"({"colour":"red"})", "document: unknown field \"colour\" (not in the schema)"},
      {R"({"title":1})", "field \"title\": expected a string or an array of strings, got integer"},
      {R"({"title":null})", "field \"title\": expected a string or an array of strings, got null"},
      {R"({"title":{"a":1}})", "got object"},
      {R"({"tags":["a",2]})", "field \"tags\"[1]: expected a string, got integer"},
      {R"({"tags":[["a"]]})", "field \"tags\"[0]: expected a string, got array"},
      {R"({"id":""})", "field \"id\": expected a non-empty string, got an empty string"},
      {R"({"id":["a"]})", "field \"id\": expected a non-empty string, got array"},
      {R"({"id":7})", "field \"id\": expected a non-empty string, got integer"},
      {R"({"id":")" + std::string(300, 'x') + R"("})", "an id has at most 244 bytes, got 300"},
      {R"({"tags":")" + std::string(300, 'x') + R"("})", "has at most"},
      {R"({"n":1.5})",
       "field \"n\": expected a signed 64-bit integer or an array of signed 64-bit integers, got number 1.5"},
      {R"({"n":18446744073709551615})", "expected a signed 64-bit integer"},
      {R"({"u":-1})",
       "field \"u\": expected an unsigned 64-bit integer or an array of unsigned 64-bit integers, got number "
       "-1"},
      {R"({"price":"3"})", "field \"price\": expected a number or an array of numbers, got string"},
      {R"({"ok":1})", "field \"ok\": expected a boolean or an array of booleans, got integer"},
      {R"({"at":"2024-02-30T00:00:00Z"})", "field \"at\": expected an RFC 3339 date-time string"},
      {R"({"at":"2024-01-01"})", "expected an RFC 3339 date-time string"},
      {R"({"at":"2024-01-01T10:00:00"})", "expected an RFC 3339 date-time string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    expect_error(engine_->doc_add("db", Value::parse(c.doc)), Errc::invalid_argument, c.message);
  }
  // The count is still zero after the whole table, so a document that fails on one field leaves
  // nothing of itself in the index.
  EXPECT_EQ(ok(engine_->db_info("db"))["num_docs"], 0);

  // Every type accepts its values, alone and in arrays.
  add("db", R"({"id":"a","title":["one","two"],"tags":"x","n":-5,"u":18446744073709551615,"price":2,
                "ok":false,"at":["2024-02-29T23:59:60.5+01:00","1999-12-31t00:00:00z"]})");
  // The accepted document uses values close to the refused ones: 18446744073709551615 fits u64,
  // the integer 2 is a number for f64, and 2024 has a 29 February where the table's 30th failed.
  // RFC 3339 allows the lower-case t and z of the second date.
  EXPECT_EQ(ok(engine_->db_info("db"))["num_docs"], 1);
}

// A member the schema does not name: refused with its document, dropped, or kept in the stored
// document without being searchable; the setting is the database's own and outlives a restart.
TEST_F(EngineTest, UnknownFieldsAreRejectedIgnoredOrStored) {
  // Holds two unknown members, one of them nested and containing a null, so "store" has to keep
  // structure and not just strings.
  const std::string doc = R"({"id":"a","title":"hello","colour":"red","extra":{"n":[1,null]}})";
  struct Case {
    const char* setting;  // nullptr: not given
    const char* shown;
    const char* stored;  // nullptr: the document is refused
  };
  // The first two rows separate an absent setting from an explicit "reject": both must behave
  // alike, and db_info shows "reject" for both.
  const Case cases[] = {
      {nullptr, "reject", nullptr},
      {"reject", "reject", nullptr},
      {"ignore", "ignore", R"({"id":"a","title":"hello"})"},
      {"store", "store", R"({"id":"a","title":"hello","colour":"red","extra":{"n":[1,null]}})"},
  };
  for (const Case& c : cases) {
    // A database per setting, named after it. They stay in place until the end of the test, where
    // the reopened engine is asked whether db_store, db_ignore and db_default still behave
    // differently.
    const std::string db = std::string("db_") + (c.setting ? c.setting : "default");
    SCOPED_TRACE(db);
    Value schema = Value::parse(R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text"}]})");
    if (c.setting) schema["unknown_fields"] = c.setting;
    create(db, schema);
    EXPECT_EQ(ok(engine_->db_info(db))["schema"]["unknown_fields"], c.shown);
    auto added = engine_->doc_add(db, Value::parse(doc));
    if (!c.stored) {
      expect_error(added, Errc::invalid_argument, "document: unknown field \"colour\" (not in the schema)");
      // The document was refused, so there is nothing to read back; the checks below apply to the
      // rows that stored something.
      continue;
    }
    ASSERT_TRUE(added) << added.error().message;
    const Value expected = Value::parse(c.stored);
    EXPECT_EQ(ok(engine_->doc_get(db, "a"))["doc"], expected);
    EXPECT_EQ(search(db, "hello")["hits"][0]["doc"], expected);
    EXPECT_EQ(search(db, "red")["total"], 0) << "an unknown member is never indexed";
    SearchOptions colour;
    colour.fields = Value::parse(R"(["colour"])");
    auto only = engine_->search(db, Value{{"match", "hello"}}, 10, 0, colour);
    // Asking for "colour" in `fields` follows the setting. Where unknown members are kept, the
    // name may exist in a stored document and the hit is cut down to it; where they are dropped,
    // the name can be nothing but a mistake and is refused.
    if (std::string(c.shown) == "store") {
      ASSERT_TRUE(only) << only.error().message;
      EXPECT_EQ((*only)["hits"][0]["doc"], (Value{{"colour", "red"}}));
    } else {
      expect_error(only, Errc::invalid_argument, "fields[0]: unknown field \"colour\"");
    }
  }
  // Without an "id" field in the schema, a member "id" would pass for the document's id: it is
  // refused whatever the setting.
  create("no_id", Value::parse(R"({"fields":[{"name":"title","type":"text"}],"unknown_fields":"store"})"));
  expect_error(engine_->doc_add("no_id", Value::parse(R"({"id":"x","title":"t"})")), Errc::invalid_argument,
               "document: unknown field \"id\"");

  reopen();
  EXPECT_EQ(ok(engine_->db_info("db_store"))["schema"]["unknown_fields"], "store");
  EXPECT_EQ(ok(engine_->doc_get("db_store", "a"))["doc"]["colour"], "red");
  // Reading old documents after the reopen would not show that the setting was loaded. Adding new
  // ones does: "size" is kept here, dropped in db_ignore, and the same kind of member is refused
  // in db_default.
  add("db_store", R"({"id":"b","title":"later","size":3})");
  EXPECT_EQ(ok(engine_->doc_get("db_store", "b"))["doc"]["size"], 3);
  add("db_ignore", R"({"id":"b","title":"later","size":3})");
  EXPECT_FALSE(ok(engine_->doc_get("db_ignore", "b"))["doc"].contains("size"));
  expect_error(engine_->doc_add("db_default", Value::parse(doc)), Errc::invalid_argument, "unknown field");
}

TEST_F(EngineTest, UpsertByIdAndGeneratedIds) {
  create("db");
  const Value first = add("db", R"({"id":"k1","title":"old title"})");
  // The reply is compared whole, so a new member added to it fails here. "replaced" is what tells
  // an insert from an update.
  EXPECT_EQ(first, (Value{{"id", "k1"}, {"replaced", false}, {"committed", true}}));
  const Value second = add("db", R"({"id":"k1","title":"new title","body":"fresh"})");
  EXPECT_EQ(second["replaced"], true);
  EXPECT_EQ(ok(engine_->db_info("db"))["num_docs"], 1);
  // Replacing a document must also take its old words out of the index. "old" stood in the first
  // title alone, so a hit here would mean that its terms outlived it.
  EXPECT_EQ(search("db", "old")["total"], 0);
  const Value hit = search("db", "new")["hits"][0];
  EXPECT_EQ(hit["id"], "k1");
  EXPECT_EQ(hit["doc"], Value::parse(R"({"id":"k1","title":"new title","body":"fresh"})"));

  // Without an id the engine assigns one, stores it in the "id" field and upserts by it later.
  const Value gen = add("db", R"({"title":"anonymous"})");
  const std::string id = gen["id"].get<std::string>();
  EXPECT_EQ(id.size(), 16u);
  // The same content added twice gets two ids, so a generated id is not derived from the document.
  // This call also adds a document, which counts in the total below.
  EXPECT_NE(add("db", R"({"title":"anonymous"})")["id"], id);
  // The generated id is written into the stored document, not just returned, so it can be searched
  // for and sent back like one the caller chose.
  EXPECT_EQ(search("db", "id:" + id)["hits"][0]["doc"], (Value{{"id", id}, {"title", "anonymous"}}));
  EXPECT_EQ(add("db", R"({"id":")" + id + R"(","title":"named"})")["replaced"], true);
  // Three documents: k1 and the two anonymous ones. The add just above carried the generated id
  // and so replaced one of them without adding to the count.
  EXPECT_EQ(ok(engine_->db_info("db"))["num_docs"], 3);

  // Twice in one batch: the later one wins, still one document.
  const BatchResult batch = ok(engine_->doc_add_batch(
      "db", Value::parse(R"([{"id":"b","title":"first"},{"id":"b","title":"second"}])")));
  // `added` counts documents accepted and applied, not the documents that remain: both entries
  // count although the second replaces the first. The total below goes from 3 to 4, for the one
  // new id "b".
  EXPECT_EQ(batch.added, 2);
  EXPECT_EQ(search("db", "id:b")["hits"][0]["doc"]["title"], "second");
  EXPECT_EQ(ok(engine_->db_info("db"))["num_docs"], 4);
}

TEST_F(EngineTest, SchemaWithoutIdFieldStillReturnsIds) {
  create("db", Value::parse(R"({"fields":[{"name":"body","type":"text"}]})"));
  const std::string id = add("db", R"({"body":"plain words"})")["id"].get<std::string>();
  const Value r = search("db", "plain");
  ASSERT_EQ(r["hits"].size(), 1u);
  // With no "id" field in the schema the id comes back beside the document and not within it: the
  // hit carries it, and "doc" holds exactly what was sent.
  EXPECT_EQ(r["hits"][0]["id"], id);
  EXPECT_EQ(r["hits"][0]["doc"], (Value{{"body", "plain words"}}));
}

TEST_F(EngineTest, BatchReportsEachDocument) {
  create("db");
  const auto r =
      engine_->doc_add_batch("db", Value::parse(R"([{"id":"a","title":"x"},{"colour":"red"},{"id":"b"},7])"));
  ASSERT_TRUE(r) << r.error().message;
  // Two of the four documents pass. Entries 0 and 2 are queued, so the second result that comes
  // back belongs to entry 2 and has to be mapped there; entries 1 and 3 carry their own errors.
  // One bad document does not fail the call.
  EXPECT_EQ(r->added, 2);
  EXPECT_EQ(r->failed, 2);
  ASSERT_EQ(r->items.size(), 4u);
  EXPECT_EQ(r->items[0].index, 0u);
  EXPECT_EQ(r->items[0].id, "a");
  EXPECT_FALSE(r->items[0].replaced);
  EXPECT_FALSE(r->items[0].error);
  EXPECT_EQ(r->items[1].index, 1u);
  ASSERT_TRUE(r->items[1].error);
  // The failures keep their position in the batch. A caller can match an error to what it sent by
  // `index`, even when the refused document has no id.
  EXPECT_EQ(r->items[1].error->kind, Errc::invalid_argument);
  EXPECT_THAT(r->items[1].error->message, HasSubstr("unknown field \"colour\""));
  EXPECT_EQ(r->items[2].id, "b");
  ASSERT_TRUE(r->items[3].error);
  EXPECT_THAT(r->items[3].error->message, HasSubstr("must be a JSON object"));
  EXPECT_EQ(ok(engine_->db_info("db"))["num_docs"], 2);

  expect_error(engine_->doc_add_batch("db", Value::object()), Errc::invalid_argument,
               "parameter \"documents\" must be an array, found object");
  // An empty batch is a success with nothing added. No document is queued, so the call answers at
  // once instead of waiting for an acknowledgement.
  const auto empty = engine_->doc_add_batch("db", Value::array());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->added, 0);

  // One over the cap is refused whole: nothing of it is stored.
  Value too_many = Value::array();
  // The loop runs to and including the limit, which makes 100001 documents. The size is checked
  // before the database is looked up or a document is prepared, so the contents do not matter and
  // empty objects will do.
  for (std::size_t i = 0; i <= kMaxBatchDocuments; ++i) too_many.push_back(Value::object());
  expect_error(engine_->doc_add_batch("db", too_many), Errc::invalid_argument, "at most 100000 per batch");
  EXPECT_EQ(ok(engine_->db_info("db"))["num_docs"], 2);
}

// Batches are tokenised on the executor handed in. A helper that cannot start (every pool thread
// busy, here the only one) must not hold the batch up: the caller does the work itself.
TEST(EnginePrepare, BatchesUseTheExecutorAndNeverWaitForIt) {
  TempDir tmp;
  // A single thread, so that one blocked task is enough to take up the whole pool.
  boost::asio::thread_pool pool(1);
  // Declared after the pool on purpose. If a setup assertion returns early, the promise is
  // destroyed first, its shared future becomes ready, the blocked task ends and the pool can join
  // its thread. In the other order the pool would wait for a promise that nobody sets.
  std::promise<void> release;
  boost::asio::post(pool, [f = release.get_future().share()] { f.wait(); });
  EngineOptions options;
  options.prepare_executor = pool.get_executor();
  auto engine = Engine::open(tmp.path() / "data", std::move(options));
  ASSERT_TRUE(engine) << engine.error().message;
  ASSERT_TRUE((*engine)->db_create("db", default_schema()));
  Value docs = Value::array();
  // 1000 documents at 128 per chunk make (1000 + 127) / 128 = 8 chunks. Helpers are posted only
  // when there is more than one chunk, so a batch of 128 or fewer would pass without touching the
  // executor.
  for (int i = 0; i < 1000; ++i)
    docs.push_back(Value{{"id", std::to_string(i)}, {"body", "word" + std::to_string(i)}});
  // Falls in the fourth chunk, documents 384 to 511, away from its ends. A mix-up of positions
  // between chunks would move the error off index 500.
  docs[500] = Value{{"colour", "red"}};
  // Runs on a thread of its own so that the wait can be given a limit; called directly, a batch
  // that waited for the executor would hang the test instead of failing it.
  auto blocked = std::async(std::launch::async, [&] { return (*engine)->doc_add_batch("db", docs); });
  ASSERT_EQ(blocked.wait_for(kMaxTestWaitTime), std::future_status::ready)
      << "the batch waited for a busy executor";
  const auto first = blocked.get();
  // The result was read before this line, so the batch finished while the pool was still blocked.
  // Helpers posted for it start now and find the shared chunk counter at or past its end; they
  // claim nothing and do not touch the documents or results they hold references to.
  release.set_value();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->added, 999);
  ASSERT_TRUE(first->items[500].error);

  // With the pool free, the same outcome, item by item.
  for (auto& d : docs)
    if (d.contains("id")) d["body"] = "again";
  // The same ids go in again, so the accepted items must come back as replaced. With helpers and
  // the caller filling the results side by side, the loop below checks that each result landed at
  // its own index.
  const auto second = (*engine)->doc_add_batch("db", docs);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->added, 999);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(second->items[i].index, i);
    EXPECT_EQ(second->items[i].error.has_value(), i == 500);
    if (i != 500) {
      EXPECT_EQ(second->items[i].id, std::to_string(i));
      EXPECT_TRUE(second->items[i].replaced);
    }
  }
  // The limit of 2000 is above the 999 expected hits, so the number of hits and the total can be
  // compared with the same figure.
  const Value again = (*engine)->search("db", Value{{"match", "again"}}, 2000, 0).value();
  EXPECT_EQ(again["hits"].size(), 999u);
  EXPECT_EQ(again["total"], 999);
}

TEST_F(EngineTest, LongQueriesAreRefusedNamingTheLimit) {
  create("db");
  add("db", R"({"id":"1","body":"a word"})");
  // Joins n copies with single spaces. The copies may hold more than one word: 1000 times "a OR"
  // is 2000 words, since the operator counts too.
  auto words = [](std::size_t n, const std::string& word) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += (i ? " " : "") + word;
    return text;
  };
  struct Case {
    std::string text;
    std::string strict;   // the error in strict syntax; empty: accepted
    std::string lenient;  // the error in lenient syntax (the default)
  };
  const std::string too_many = "query.match has 257 words; at most 256 are allowed";
  // The word limit holds in strict syntax alone, the byte limit in both. "a OR" 20000 times is 4 *
  // 20000 + 19999 = 99999 bytes and far over the word limit too, so its message shows that bytes
  // are checked first. The last row counts parts between hyphens: 129 * 3 = 387 words.
  const std::vector<Case> cases{
      {words(kMaxQueryWords, "word"), "", ""},
      {std::string(kMaxQueryBytes, 'a'), "", ""},
      {words(kMaxQueryWords + 1, "word"), too_many, ""},
      {words(1000, "a OR"), "query.match has 2000 words; at most 256 are allowed", ""},
      {words(20000, "a OR"), "query.match has 99999 bytes", "query.match has 99999 bytes"},
      {std::string(kMaxQueryBytes + 1, 'a'), "query.match has 8193 bytes; at most 8192 are allowed",
       "query.match has 8193 bytes; at most 8192 are allowed"},
      {words(129, "caf\xc3\xa9-au-lait"), "has 387 words", ""},
  };
  SearchOptions strict;
  strict.syntax = "strict";
  for (const auto& c : cases) {
    // Cut to 40 bytes because some of these queries run to nearly 100000, which would bury the
    // failure message.
    SCOPED_TRACE(c.text.substr(0, 40));
    for (const auto& [options, message] :
         {std::pair{SearchOptions{}, c.lenient}, std::pair{strict, c.strict}}) {
      auto r = engine_->search("db", Value{{"match", c.text}}, 10, 0, options);
      if (message.empty()) {
        EXPECT_TRUE(r) << r.error().message;
      } else {
        expect_error(r, Errc::invalid_argument, message);
      }
    }
  }
}

// A search ends at its time limit, and every search soon after a stop, with timed_out; the
// matcher is interrupted, not waited for.
TEST(EngineLimits, SearchesEndAtTheirTimeLimitAndAtAStop) {
  TempDir tmp;
  Value docs = Value::array();
  // The words are the same in all 2000 documents, so a search for one has thousands of candidates
  // to go through and reaches a point where the clock is checked.
  for (int i = 0; i < 2000; ++i)
    docs.push_back(Value{{"id", std::to_string(i)}, {"body", "common words here"}});
  // Two ways to run out of time. A limit of 0 is over before the search begins; a limit of 60
  // seconds is too long to matter, so a timeout in that round can come from the stop alone.
  for (const auto limit : {std::chrono::milliseconds(0), std::chrono::milliseconds(60000)}) {
    SCOPED_TRACE(limit.count());
    EngineOptions options;
    options.search_time_limit = limit;
    auto engine = Engine::open(tmp.path() / ("data" + std::to_string(limit.count())), std::move(options));
    ASSERT_TRUE(engine) << engine.error().message;
    ASSERT_TRUE((*engine)->db_create("db", default_schema()));
    ASSERT_TRUE((*engine)->doc_add_batch("db", docs));
    // Matches one document. Such a search ends before the matcher gets to check the clock, so it
    // is expected to succeed even with no time left.
    const Value few = {{"match", "id:7"}};
    if (limit.count() == 0) {
      expect_error((*engine)->search("db", Value{{"match", "common"}}, 10, 0), Errc::timed_out,
                   "search stopped after");
      expect_error((*engine)->search_json("db", Value{{"match", "common OR words"}}, 10, 0), Errc::timed_out,
                   "search stopped after");
    } else {
      // The same query works before the stop. Without this check, a failure after it could have
      // some other cause.
      ASSERT_TRUE((*engine)->search("db", Value{{"match", "common"}}, 10, 0));
      (*engine)->stop_searches(std::chrono::milliseconds(0));
      expect_error((*engine)->search("db", Value{{"match", "common"}}, 10, 0), Errc::timed_out, "shutdown");
    }
    // One that needs only a few candidates still runs to its end.
    EXPECT_TRUE((*engine)->search("db", few, 10, 0));
    // Writes are not affected.
    EXPECT_TRUE((*engine)->doc_add("db", Value{{"id", "late"}}));
  }
}

// The deadline (and a stop) holds while a query is built and its hits highlighted, not only
// between matched candidates: with none left, a wildcard, a word to correct or a highlight ends
// the search at once, however few documents it meets.
TEST(EngineLimits, TheDeadlineHoldsWhileAQueryIsBuiltAndHighlighted) {
  TempDir tmp;
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "no time");
    EngineOptions options;
    // The second round uses a long limit and a stop, the first no time and no stop. Both are
    // expected to give the same error text, so the checks below are shared. Two documents are
    // enough here: the point is that the time limit holds outside the matching of candidates too.
    options.search_time_limit = std::chrono::milliseconds(stopped ? 60000 : 0);
    auto engine = Engine::open(tmp.path() / (stopped ? "stopped" : "none"), std::move(options));
    ASSERT_TRUE(engine) << engine.error().message;
    ASSERT_TRUE((*engine)->db_create("db", default_schema()));
    ASSERT_TRUE((*engine)->doc_add_batch("db", Value::parse(R"([{"id":"7","body":"seven words"},
                                                                {"id":"8","body":"eight"}])")));
    if (stopped) (*engine)->stop_searches(std::chrono::milliseconds(0));
    SearchOptions highlighted;
    highlighted.highlight = true;
    SearchOptions suggesting;
    suggesting.suggest = true;
    expect_error((*engine)->search("db", Value{{"match", "sev*"}}, 10, 0), Errc::timed_out,
                 "search stopped after");
    // The part "id:7" alone would succeed, as the last check shows. The wildcard has to be
    // expanded while the query is built, and that is the step which must notice the time limit.
    expect_error((*engine)->search_json("db", Value{{"match", "id:7 OR ei*"}}, 10, 0), Errc::timed_out,
                 "search stopped after");
    expect_error((*engine)->search("db", Value{{"match", "id:7"}}, 10, 0, highlighted), Errc::timed_out,
                 "search stopped after");
    // "sevem" is one letter away from the indexed word "seven", so the engine has a correction to
    // look for. The time limit has to end that search through the words as well.
    expect_error((*engine)->search("db", Value{{"match", "id:7 sevem"}}, 10, 0, suggesting), Errc::timed_out,
                 "search stopped after");
    // Words looked up for their corrections and completions.
    expect_error((*engine)->search("db", Value{{"match", "id:7 sevenn"}}, 10, 0), Errc::timed_out,
                 "search stopped after");
    // Without wildcards, highlights or suggestions, so few candidates end before the clock is read.
    EXPECT_TRUE((*engine)->search("db", Value{{"match", "id:7"}}, 10, 0));
  }
}

class SearchTest : public EngineTest {
 protected:
  void SetUp() override {
    // Comes first because create() and doc_add_batch below need the engine that the base class
    // opens.
    EngineTest::SetUp();
    create("db");
    // The texts overlap on purpose: "lazy" is in d1, d2 and d3, "fox" in d1 and in d3 beside the
    // title "Foxes", and d4 shares no topic word with the others. The id "x-5" has a hyphen, which
    // a query parser could take for an exclusion.
    ASSERT_TRUE(engine_->doc_add_batch("db", Value::parse(R"([
      {"id":"d1","title":"Quick brown fox","body":"The quick brown fox jumps over the lazy dog"},
      {"id":"d2","title":"Lazy dogs","body":"Dogs sleep all day; a brown dog is lazy"},
      {"id":"d3","title":"Foxes","body":"A fox is quick and clever, never lazy"},
      {"id":"d4","title":"Unrelated","body":"Compilers translate source code into machine code"},
      {"id":"x-5","title":"Programming","body":"A programmer writes programs and programming languages"}
    ])")));
  }
  // For tests about which documents match and not about their order. The limit of 100 is far above
  // the five documents, so nothing is lost to paging.
  std::set<std::string> found(const std::string& q, const SearchOptions& options = {}) {
    const auto v = ids(ok(engine_->search("db", Value{{"match", q}}, 100, 0, options)));
    return {v.begin(), v.end()};
  }
};

TEST_F(SearchTest, QuerySyntax) {
  struct Case {
    std::string query;
    std::set<std::string> ids;
  };
  // "title:fox" finds d3, whose title is "Foxes", so other forms of a word match as well. "fox
  // brown" as a phrase finds nothing because order counts, while "+brown fox" demands just the
  // first word and so brings in d2, which has no fox. The empty query matches all documents.
  const std::vector<Case> cases{
      {"fox", {"d1", "d3"}},
      {"FOX", {"d1", "d3"}},
      {"\"brown fox\"", {"d1"}},
      {"\"fox brown\"", {}},
      {"fox AND lazy", {"d1", "d3"}},
      {"fox AND dog", {"d1"}},
      {"fox OR compilers", {"d1", "d3", "d4"}},
      {"lazy NOT fox", {"d2"}},
      {"lazy -fox", {"d2"}},
      {"+brown fox", {"d1", "d2"}},
      {"title:fox", {"d1", "d3"}},
      {"title:quick", {"d1"}},
      {"title:dogs", {"d2"}},
      {"body:foxes", {"d1", "d3"}},
      {"id:d4", {"d4"}},
      {"id:x-5", {"x-5"}},
      {"lazy id:d2", {"d2"}},
      {"program*", {"x-5"}},
      {"comp*", {"d4"}},
      {"nothingmatchesthis", {}},
      {"", {"d1", "d2", "d3", "d4", "x-5"}},
  };
  // The words as typed: the last one not completed.
  SearchOptions as_typed;
  as_typed.prefix = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(found(c.query, as_typed), c.ids);
  }
}

TEST_F(SearchTest, RankingPagingAndStoredDocuments) {
  const Value all = search("db", "lazy", 10);
  // "lazy" is in three documents, so the total is 3 whatever the page asked for. The exact scores
  // depend on the ranking formula; the loop checks only that they do not rise from one hit to the
  // next, and that the last is still above zero.
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["limit"], 10);
  EXPECT_EQ(all["offset"], 0);
  ASSERT_EQ(all["hits"].size(), 3u);
  for (std::size_t i = 1; i < all["hits"].size(); ++i)
    EXPECT_GE(all["hits"][i - 1]["score"].get<double>(), all["hits"][i]["score"].get<double>());
  EXPECT_GT(all["hits"][2]["score"].get<double>(), 0.0);

  // A page of one at offset 1 must be the second hit of the full list, with the total unchanged.
  // An offset equal to the number of matches gives an empty page and not an error, and so does a
  // limit of 0.
  const Value page = search("db", "lazy", 1, 1);
  ASSERT_EQ(page["hits"].size(), 1u);
  EXPECT_EQ(page["hits"][0]["id"], all["hits"][1]["id"]);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["offset"], 1);
  EXPECT_TRUE(search("db", "lazy", 10, 3)["hits"].empty());
  EXPECT_TRUE(search("db", "lazy", 0)["hits"].empty());

  const Value d4 = search("db", "compilers")["hits"][0];
  EXPECT_EQ(d4["doc"], Value::parse(R"({"id":"d4","title":"Unrelated",
      "body":"Compilers translate source code into machine code"})"));
}

TEST_F(SearchTest, BadQueriesAndPaging) {
  struct Case {
    Value query;
    std::int64_t limit;
    std::int64_t offset;
    std::string message;
  };
  // The two upper bounds are tested one past the cap, 10001 and 100001. The calls after the loop
  // use the caps themselves and have to succeed, so a check that is off by one fails on one side
  // or the other.
  const std::vector<Case> cases{
      {Value("fox"), 10, 0, "query must be an object {\"match\": TEXT}, got string"},
      {Value::object(), 10, 0, "query: missing \"match\""},
      {Value{{"match", 3}}, 10, 0, "query.match must be a string, got integer"},
      {Value{{"match", "x"}, {"sort", "t"}}, 10, 0, "query: unknown member \"sort\""},
      {Value{{"match", "x"}}, -1, 0, "parameter \"limit\" must not be negative, got -1"},
      {Value{{"match", "x"}}, 10001, 0, "parameter \"limit\" must be at most 10000, got 10001"},
      {Value{{"match", "x"}}, 10, -2, "parameter \"offset\" must not be negative, got -2"},
      {Value{{"match", "x"}}, 10, 100001, "parameter \"offset\" must be at most 100000, got 100001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error(engine_->search("db", c.query, c.limit, c.offset), Errc::invalid_argument, c.message);
  }
  EXPECT_EQ(search("db", "fox", kMaxLimit)["hits"].size(), 2u);
  EXPECT_TRUE(search("db", "fox", kMaxLimit, kMaxOffset)["hits"].empty());
}

TEST_F(EngineTest, TypedFastFieldsAndStemming) {
  create("db", Value::parse(R"({"fields":[
      {"name":"id","type":"str"}, {"name":"body","type":"text","tokenizer":"en_stem"},
      {"name":"name","type":"text","tokenizer":"raw"}, {"name":"price","type":"f64","fast":true},
      {"name":"year","type":"i64","fast":true}, {"name":"ok","type":"bool"},
      {"name":"at","type":"date","fast":true}]})"));
  // Document c leaves out "name", "ok" and "at". It must not turn up in searches on those fields,
  // as if a missing value were false or empty.
  ASSERT_TRUE(engine_->doc_add_batch("db", Value::parse(R"([
      {"id":"a","body":"running quickly","name":"Big Box","price":5.5,"year":1999,"ok":true,
       "at":"2020-01-01T00:00:00Z"},
      {"id":"b","body":"he runs","name":"small","price":15,"year":2005,"ok":false,
       "at":"2021-06-01T12:00:00+02:00"},
      {"id":"c","body":"the runner","price":25,"year":2010}])")));
  SearchOptions as_typed;  // "run" completed would find "runner"
  as_typed.prefix = false;
  auto found = [&](const std::string& q) {
    const auto v = ids(ok(engine_->search("db", Value{{"match", q}}, 100, 0, as_typed)));
    return std::set<std::string>(v.begin(), v.end());
  };
  // In the en_stem field "running" and "runs" share the stem "run", and "runner" does not, so c
  // stays out. Asking for "running" or "runs" has to give the same set as "run".
  EXPECT_EQ(found("run"), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(found("running"), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(found("body:runs"), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(found("price:10..30"), (std::set<std::string>{"b", "c"}));
  // The upper bound is part of the range: 2005 itself matches, 1999 is below it and 2010 is out.
  // Leaving out one side leaves that side open.
  EXPECT_EQ(found("year:..2005"), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(found("ok:true"), (std::set<std::string>{"a"}));
  EXPECT_EQ(found("year:2010"), (std::set<std::string>{"c"}));
  EXPECT_EQ(found("price:5.5"), (std::set<std::string>{"a"}));
  EXPECT_EQ(found("name:small"), (std::set<std::string>{"b"}));
  EXPECT_EQ(found("at:2020-01-01T00:00:00Z"), (std::set<std::string>{"a"}));
}

// The reply text written straight from storage must be exactly what the value path writes.
TEST_F(EngineTest, SearchJsonMatchesTheWrittenValue) {
  create("typed", Value::parse(R"({"fields":[
      {"name":"id","type":"str"}, {"name":"body","type":"text"}, {"name":"tags","type":"str"},
      {"name":"price","type":"f64"}, {"name":"year","type":"i64"}, {"name":"big","type":"u64"},
      {"name":"ok","type":"bool"}, {"name":"at","type":"date"}]})"));
  // No stored id: hits take it from the value slot.
  create("noid", Value::parse(R"({"fields":[
      {"name":"id","type":"str","stored":false}, {"name":"body","type":"text"}]})"));
  // The values are chosen for where a number's width changes: 127, 128 and -129, 255, 65535 and
  // 65536, -32769, -2147483649, 4294967296, and the ends of the 64-bit ranges. 16777217 is 2^24 +
  // 1, the first whole number a 32-bit float cannot hold. The strings hold quotes, backslashes,
  // control characters and text of two to four bytes a character.
  ASSERT_TRUE(engine_->doc_add_batch("typed", Value::parse(R"([
      {"id":"a","body":"word plain ascii","price":5.5,"year":-1999,"big":18446744073709551615,"ok":true,
       "at":"2020-01-01T00:00:00Z","tags":["x","y\"z"]},
      {"id":"b\u00e9\ud83d\ude00","body":"word caf\u00e9 \u65e5\u672c \ud83d\ude00 tab\there\nnew \\ \" \u0001 \u001f \u007f",
       "price":0.1,"year":0,"big":255,"ok":false},
      {"id":"c","body":"word","price":1e300,"year":-9223372036854775808,"big":65536,"tags":[]},
      {"id":"d","body":"word","price":-0.0,"year":127,"big":4294967296},
      {"id":"e","body":"word","price":3,"year":-32,"big":0},
      {"id":"f","body":"word","price":1.0e-7,"year":-33,"big":128},
      {"id":"g","body":"word","price":16777217,"year":-129,"big":65535},
      {"id":"h","body":"word","year":-32769},
      {"id":"i","body":"word","year":-2147483649}])")));
  ASSERT_TRUE(engine_->doc_add_batch("noid", Value::parse(R"([
      {"id":"n1","body":"word one"}, {"id":"n\u00fc","body":"word two"}])")));

  struct Case {
    const char* db;
    const char* match;
    std::int64_t limit, offset;
  };
  // Besides a full page, the rows cover a page that starts within the matches, a limit of 0, a
  // query without matches, and offset 50 past the nine documents. The last row uses the database
  // whose id is not stored.
  const Case cases[] = {{"typed", "word", 100, 0},   {"typed", "", 3, 2},       {"typed", "word", 0, 0},
                        {"typed", "nothing", 10, 0}, {"typed", "word", 10, 50}, {"noid", "word", 10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.db) + " '" + c.match + "' limit " + std::to_string(c.limit) + " offset " +
                 std::to_string(c.offset));
    const Value q{{"match", c.match}};
    auto value = engine_->search(c.db, q, c.limit, c.offset);
    auto text = engine_->search_json(c.db, q, c.limit, c.offset);
    ASSERT_TRUE(value) << value.error().message;
    ASSERT_TRUE(text) << text.error().message;
    std::string expected;
    // Writing the value with the library's own writer and comparing bytes also catches a different
    // member order, number format or escape, which comparing two parsed values would let through.
    ASSERT_TRUE(quon::json::write_compact(expected, *value));
    EXPECT_EQ(*text, expected);
  }
  // Guards the loop above: two empty replies would be equal too. All nine documents must be among
  // those compared.
  EXPECT_EQ(ok(engine_->search("typed", Value{{"match", "word"}}, 100, 0))["hits"].size(), 9u);

  // Errors are the value path's.
  for (const auto& [db, q, limit] :
       {std::tuple{"missing", Value{{"match", "x"}}, 10}, std::tuple{"typed", Value{{"m", "x"}}, 10},
        std::tuple{"typed", Value{{"match", "x"}}, -1}}) {
    // The two errors are compared with each other and not with a literal, so a reworded message
    // passes as long as both paths say the same.
    auto value = engine_->search(db, q, limit, 0);
    auto text = engine_->search_json(db, q, limit, 0);
    ASSERT_FALSE(value);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, value.error().kind);
    EXPECT_EQ(text.error().message, value.error().message);
  }
}

TEST_F(EngineTest, SearchJsonWithOptionsMatchesTheWrittenValue) {
  create("opts", Value::parse(R"({"fields":[
      {"name":"id","type":"str"}, {"name":"title","type":"text","tokenizer":"en_stem"},
      {"name":"body","type":"text"}, {"name":"kind","type":"str","fast":true},
      {"name":"n","type":"i64","fast":true}]})"));
  ASSERT_TRUE(engine_->doc_add_batch("opts", Value::parse(R"([
      {"id":"a","title":"Running <fast>","body":"a hacker & a \"kludge\"","kind":"x","n":3},
      {"id":"b","title":"Runs","body":"kludges everywhere","kind":"y","n":1},
      {"id":"c","title":"Walk","body":"nothing to see","kind":"x","n":2}])")));
  struct Case {
    const char* label;
    const char* match;
    const char* options;  // SearchOptions as JSON, suggest as a member
  };
  // The options are kept as JSON text so that a row can combine them. The labels name the part of
  // the reply under test: highlights, their markers, facets with a sort, a filter, a suggestion,
  // and a cut-down document whose highlights come from a field it no longer shows.
  const Case cases[] = {
      {"highlight", "run OR kludge*", R"({"highlight":true})"},
      {"highlight markers", "hacker", R"({"highlight":{"pre":"<<","post":">>","length":5}})"},
      {"facets and sort", "", R"({"facets":[{"field":"kind"}],"sort":[{"field":"n","order":"desc"}]})"},
      {"filter", "kludge*", R"({"filter":{"kind":"x","n":{"gte":1}}})"},
      {"suggestion", "hackr", R"({"suggest":true})"},
      {"fields", "kludge*", R"({"fields":["title"],"highlight":{"fields":["body"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Value o = Value::parse(c.options);
    SearchOptions options;
    // An option that the row does not name stays a null Value, just as in a default SearchOptions.
    options.highlight = o.value("highlight", Value());
    options.fields = o.value("fields", Value());
    options.filter = o.value("filter", Value());
    options.sort = o.value("sort", Value());
    options.facets = o.value("facets", Value());
    options.suggest = o.value("suggest", false);
    const Value q{{"match", c.match}};
    auto value = engine_->search("opts", q, 10, 0, options);
    auto text = engine_->search_json("opts", q, 10, 0, options);
    ASSERT_TRUE(value) << value.error().message;
    ASSERT_TRUE(text) << text.error().message;
    std::string expected;
    ASSERT_TRUE(quon::json::write_compact(expected, *value));
    EXPECT_EQ(*text, expected);
  }
  SearchOptions hl;
  hl.highlight = true;
  auto marked = ok(engine_->search("opts", Value{{"match", "running"}}, 10, 0, hl));
  ASSERT_EQ(marked["hits"].size(), 2u);
  // Text from the document is escaped and the markers are not: "<fast>" comes back as
  // "&lt;fast&gt;" beside a real <mark>. Putting the marks in first and escaping afterwards would
  // destroy them.
  EXPECT_EQ(marked["hits"][0]["highlights"]["title"], "<mark>Running</mark> &lt;fast&gt;");
  EXPECT_EQ(marked["hits"][1]["highlights"]["title"], "<mark>Runs</mark>") << "stems match in en_stem fields";
  // A field holding a list is highlighted across its elements; other members are stepped over.
  create("lists", Value::parse(R"({"fields":[{"name":"id","type":"str"},{"name":"n","type":"f64"},
      {"name":"notes","type":"text"},{"name":"tags","type":"str"}]})"));
  ASSERT_TRUE(engine_->doc_add_batch("lists", Value::parse(R"([{"id":"l1","n":1.5,"tags":["a","b"],
      "notes":["first <note>","a second kludge","third"]}])")));
  auto listed = ok(engine_->search("lists", Value{{"match", "kludge OR first"}}, 10, 0, hl));
  ASSERT_EQ(listed["hits"].size(), 1u);
  // The three elements are joined with newlines into one text. Both matching elements are marked,
  // the third is kept although nothing in it matches, and the number and the tags that come before
  // "notes" do not disturb it.
  EXPECT_EQ(listed["hits"][0]["highlights"]["notes"],
            "<mark>first</mark> &lt;note&gt;\na second <mark>kludge</mark>\nthird");

  // A word excluded in one field is excluded in every form: stems do not bring it back.
  auto excluded = ok(engine_->search("opts", Value{{"match", "runs -hacker"}}, 10, 0));
  // Documents a and b both hold a form of "run", and a also has "hacker" in its body. The
  // exclusion has to remove a even though the title field is stemmed and the body field is not.
  ASSERT_EQ(excluded["hits"].size(), 1u) << excluded.dump();
  EXPECT_EQ(excluded["hits"][0]["id"], "b");
}

// A mark holds the matched word alone, whatever stands beside it: words too long to be indexed,
// long runs of punctuation, multibyte text.
TEST_F(EngineTest, HighlightsMarkOnlyTheMatchedWords) {
  create("hl");
  // A word of 64 bytes is still indexed, as the "zz*" row shows by marking one; 65 is one byte
  // more. The two accented strings reach such lengths with two bytes a character: 40 letters make
  // 80 bytes and 33 make 66, so a count of characters instead of bytes would differ.
  const std::string a65(65, 'a'), a64(64, 'a'), b250(250, 'b'), b200(200, 'b');
  std::string e_acute40, e_upper33, e_lower33;
  for (int i = 0; i < 40; ++i) e_acute40 += "é";
  for (int i = 0; i < 33; ++i) e_upper33 += "É";  // 66 bytes in lower case too
  struct Case {
    std::string body;
    std::string match;
    std::string marked;
    int length = 200;
  };
  // A word longer than the length setting is cut to that length and gets an ellipsis: 250 b's
  // become 200 under the default here, and 65 a's become 20 in the last row. In the row before it
  // the long word comes after the match and is left out whole.
  const Case cases[] = {
      {"see " + a65 + " target here", "target", "see " + a65 + " <mark>target</mark> here"},
      {"see " + a64 + " target here", "target", "see " + a64 + " <mark>target</mark> here"},
      {"see " + b250 + " target here", "target", "see " + b200 + "… <mark>target</mark> here"},
      {"target " + a65 + " here", "target", "<mark>target</mark> " + a65 + " here"},
      {a65 + " target " + a65 + " target", "target",
       a65 + " <mark>target</mark> " + a65 + " <mark>target</mark>"},
      {"x " + e_acute40 + " target", "target", "x " + e_acute40 + " <mark>target</mark>"},
      {"TARGET " + e_upper33 + " end", "target", "<mark>TARGET</mark> " + e_upper33 + " end"},
      {"see " + std::string(40, '<') + " target", "target",
       [] {
         // Each "<" becomes four characters in the reply, so 40 of them grow to 160. The mark
         // still has to land on "target", which fails if positions in the escaped text are mixed
         // up with positions in the original.
         std::string lt;
         for (int i = 0; i < 40; ++i) lt += "&lt;";
         return "see " + lt + " <mark>target</mark>";
       }()},
      {"see " + std::string(100, '-') + " target here", "target",
       "see " + std::string(100, '-') + " <mark>target</mark> here"},
      {"don't " + std::string(40, 'd') + "'" + std::string(40, 'e') + " target", "target",
       "don't " + std::string(40, 'd') + "'" + std::string(40, 'e') + " <mark>target</mark>"},
      {"zz" + std::string(62, 'z') + " and " + a65, "zz*",
       "<mark>" + std::string(64, 'z') + "</mark> and " + a65},
      // Cut by the length: the long word past the cut stays out, one inside it is cut short.
      {"target and more words after it and " + a65, "target", "<mark>target</mark> and more words…", 20},
      {"and " + a65 + " target", "target", "and aaaaaaaaaaaaaaaaaaaa… <mark>target</mark>", 20},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    SearchOptions hl;
    hl.highlight = Value{{"length", c.length}};
    add("hl", Value{{"id", "h" + std::to_string(i)}, {"body", c.body}}.dump());
    // Rows add their documents to the same database, and nearly all contain "target". Tying the
    // query to this row's id keeps the hit from being an earlier row's document.
    const Value r =
        ok(engine_->search("hl", Value{{"match", "id:h" + std::to_string(i) + " AND " + c.match}}, 1, 0, hl));
    ASSERT_EQ(r["hits"].size(), 1u) << r.dump();
    EXPECT_EQ(r["hits"][0]["highlights"]["body"], c.marked);
  }
}

// All of a query's wildcards share one budget of words: each expands to its most frequent words
// (at most kMaxWildcardExpansion), and a query whose wildcards together need more than
// kMaxWildcardTerms is refused naming the limit, before any posting list is opened.
TEST_F(EngineTest, WildcardsShareOneBudgetOfWords) {
  create("words");
  // 1,100 words per letter: "a0000".."a0999" in two documents each, "a1000".."a1099" in one. The
  // c words are in both text fields.
  Value docs = Value::array();
  // Pads the number to four digits, so word('a', 7) is "a0007" and a prefix picks a predictable
  // block. n must stay below 10000: with five digits the subtraction would wrap around.
  auto word = [](char letter, int n) {
    std::string digits = std::to_string(n);
    return std::string(1, letter) + std::string(4 - digits.size(), '0') + digits;
  };
  // For each letter, 100 bodies of ten words are stored twice, which makes 200 documents for the
  // words 0 to 999, and ten more hold the words 1000 to 1099 once. A query that reached all of a
  // letter's words would therefore count 210, and one limited to the frequent words 200.
  for (const char letter : {'a', 'b', 'c'}) {
    for (int copy = 0; copy < 2; ++copy) {
      for (int d = 0; d < 100; ++d) {
        std::string body;
        for (int k = 0; k < 10; ++k) body += word(letter, d * 10 + k) + " ";
        docs.push_back(
            Value{{"id", std::string(1, letter) + "f" + std::to_string(copy) + "-" + std::to_string(d)},
                  {"body", body},
                  {"title", letter == 'c' ? body : ""}});
      }
    }
    for (int d = 0; d < 10; ++d) {
      std::string body;
      for (int k = 0; k < 10; ++k) body += word(letter, 1000 + d * 10 + k) + " ";
      docs.push_back(Value{{"id", std::string(1, letter) + "r-" + std::to_string(d)},
                           {"body", body},
                           {"title", letter == 'c' ? body : ""}});
    }
  }
  ASSERT_EQ(ok(engine_->doc_add_batch("words", docs)).failed, 0);
  // The totals below are worked out from these two limits. If one of them changes, the build stops
  // here instead of leaving wrong numbers to be puzzled over.
  static_assert(kMaxWildcardExpansion == 1000 && kMaxWildcardTerms == 2000, "the fixture's sizes");
  // One wildcard: its 1,000 most frequent words, which the rare ones' documents do not hold.
  EXPECT_EQ(search("words", "a*", 0)["total"], 200);
  // "a10*" covers a1000 to a1099, which is 100 words and within the limit, so the ten documents
  // that "a*" had to leave out are found.
  EXPECT_EQ(search("words", "a10*", 0)["total"], 10) << "a narrower prefix reaches the rare words";
  // Two take the whole budget; a third word of theirs is one too many.
  EXPECT_EQ(search("words", "a* b*", 0)["total"], 400);
  // A plain word does not draw on the wildcards' budget. c0000 stands in two documents, one of
  // each copy, so the total goes from 400 to 402.
  EXPECT_EQ(search("words", "a* OR b* OR c0000", 0)["total"], 402);
  // A wildcard over several fields is one wildcard: 1,000 words of them all.
  EXPECT_EQ(search("words", "c*", 0)["total"], 200);
  // The c words are in both title and body. Counted once per field they would use up 2000 by
  // themselves, and "a*" would push the query over; counted as one wildcard the two need exactly
  // 2000 and the search runs.
  EXPECT_EQ(search("words", "a* c*", 0)["total"], 400);
  const std::string refused = "query.match: its wildcards expand to more than 2000 words";
  expect_error(engine_->search("words", Value{{"match", "a* b* c*"}}, 10, 0), Errc::invalid_argument,
               refused);
  // "c000*" stands for ten words, c0000 to c0009, so the need is 2010. The query is refused as a
  // whole; the last wildcard is not quietly cut to what is left.
  expect_error(engine_->search("words", Value{{"match", "a* b* c000*"}}, 10, 0), Errc::invalid_argument,
               refused);
  // An excluded wildcard counts as well: "c0*" covers 1000 words, and with "a*" and "b*" the sum
  // is 3000 although its documents would be taken away from the result.
  expect_error(engine_->search_json("words", Value{{"match", "x AND (a* OR b*) AND NOT c0*"}}, 10, 0),
               Errc::invalid_argument, refused);
  // Many narrower wildcards (100 words each) add up the same way.
  std::string many;
  // Cuts a word such as "a0300" to "a03", so the wildcard covers a0300 to a0399. Thirty of them at
  // 100 words each need 3000, though none comes near the limit for a single wildcard.
  for (const char letter : {'a', 'b', 'c'})
    for (int p = 0; p < 10; ++p) many += word(letter, p * 100).substr(0, 3) + "* ";
  expect_error(engine_->search("words", Value{{"match", many}}, 10, 0), Errc::invalid_argument, refused);
}

TEST_F(EngineTest, PersistsAcrossReopen) {
  create("keep");
  // Has no documents and a tokenizer other than the default, so its schema has to come back from
  // what was saved at creation and not from anything a write left behind.
  create("empty", Value::parse(R"({"fields":[{"name":"body","type":"text","tokenizer":"en_stem"}]})"));
  add("keep", R"({"id":"p1","title":"persistent data","body":"written before close"})");
  ASSERT_TRUE(engine_->doc_add_batch("keep", Value::parse(R"([{"id":"p2"},{"id":"p3","body":"close"}])")));
  reopen();
  EXPECT_EQ(ok(engine_->db_list()),
            Value::parse(R"({"databases":[{"name":"empty","num_docs":0},{"name":"keep","num_docs":3}]})"));
  EXPECT_EQ(ok(engine_->db_info("empty"))["schema"]["fields"][0]["tokenizer"], "en_stem");
  EXPECT_EQ(ids(search("keep", "persistent")), std::vector<std::string>{"p1"});
  // "close" is in the bodies of p1 and p3. One was written by a single add and the other in a
  // batch, so both kinds of write are read back.
  EXPECT_EQ(search("keep", "close")["total"], 2);
  EXPECT_TRUE(engine_->load_problems().empty());
}

TEST_F(EngineTest, OpenSkipsLeftoversAndDamagedDatabases) {
  create("good");
  // The engine is closed before the entries are planted, because they are looked at when a data
  // directory is opened. Reopening is what puts them to the test.
  engine_.reset();
  fs::create_directories(data_dir() / ".creating-x-1234" / "xapian");
  fs::create_directories(data_dir() / "broken");
  std::ofstream(data_dir() / "broken" / "schema.json") << "{not json";
  std::ofstream(data_dir() / "notes.txt") << "kept";
  reopen();
  // Three kinds of stray entry are treated differently: the unfinished create is removed, the
  // database with an unreadable schema is kept and reported, and a file that is no database is
  // left alone.
  EXPECT_EQ(listing(data_dir()), (std::set<std::string>{"broken", "good", "notes.txt"}));
  EXPECT_EQ(ok(engine_->db_list())["databases"].size(), 1u);
  ASSERT_EQ(engine_->load_problems().size(), 1u);
  EXPECT_THAT(engine_->load_problems()[0], HasSubstr("broken"));
  // A database that could not be loaded still occupies its name. Creating over it would destroy
  // files that someone may yet want to recover.
  expect_error(engine_->db_create("broken", default_schema()), Errc::already_exists, "already exists");
}

TEST_F(EngineTest, OneEngineAtATimePerDataDirectory) {
  create("mine");
  // A second engine would delete this one's unfinished creates and find its databases locked.
  fs::create_directories(data_dir() / ".creating-y-99" / "xapian");
  auto second = Engine::open(data_dir());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message, HasSubstr("is in use by another process"));
  // The refused open must not have cleaned up: the leftover is still there, so the lock has to be
  // taken before anything in the directory is changed. Here the leftover stands for a create that
  // the running engine might be in the middle of.
  EXPECT_TRUE(fs::exists(data_dir() / ".creating-y-99"));
  EXPECT_EQ(ok(engine_->db_list())["databases"].size(), 1u);
  reopen();  // the lock goes with the engine that held it
  EXPECT_EQ(ok(engine_->db_info("mine"))["num_docs"], 0);
}

TEST_F(EngineTest, OpenMakesPrivateDirectories) {
  const fs::path nested = tmp_.path() / "a" / "b" / "data";
  // The engine is a temporary and closes at the end of this statement, so the permissions are read
  // with nothing open.
  ASSERT_TRUE(Engine::open(nested));
  // The parents are checked too. None of the three existed before, so all of them must have been
  // made by open, and for the owner alone whatever the umask.
  for (const fs::path& p : {tmp_.path() / "a", tmp_.path() / "a" / "b", nested}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  std::ofstream(tmp_.path() / "file") << "x";
  auto e = Engine::open(tmp_.path() / "file");
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message, HasSubstr("is not a directory"));
}

// Another user who can write to the data directory could read or swap the databases; a planted
// .lock symlink would have the engine create its target.
TEST_F(EngineTest, OpenRefusesADirectoryOthersControl) {
  // The engine has to be closed first, or the open below would be refused because of its lock and
  // not because of the directory's mode.
  engine_.reset();
  ::chmod(data_dir().c_str(), 0777);
  auto open = Engine::open(data_dir());
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error().message,
              HasSubstr("data directory " + data_dir().string() +
                        " is writable by its group or others (mode 0777); not using it"));
  ::chmod(data_dir().c_str(), 0700);

  // A lock file is left by the fixture's engine, and a symlink cannot be created over an existing
  // name.
  fs::remove(data_dir() / ".lock");
  fs::create_symlink(tmp_.path() / "victim", data_dir() / ".lock");
  open = Engine::open(data_dir());
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error().message, HasSubstr(".lock"));
  // The link pointed at a file that did not exist. Opening it with creation allowed and following
  // the link would have made that file outside the data directory.
  EXPECT_FALSE(fs::exists(tmp_.path() / "victim"));
}

TEST_F(EngineTest, DeleteAndCloseCompleteQueuedWrites) {
  create("db");
  create("other");
  constexpr int writes = 50;
  std::atomic<int> calls{0};
  std::promise<void> all_done;
  // Accepts any outcome, since a write to "db" may be applied or may fail because the database is
  // deleted. What counts is that each of the 100 completions runs. fetch_add returns the old
  // value, so the call that finds 99 sets the promise, and no other one does.
  auto done = [&](Result<Value>) {
    if (calls.fetch_add(1) + 1 == 2 * writes) all_done.set_value();
  };
  for (int i = 0; i < writes; ++i) {
    engine_->doc_add_async("db", Value{{"id", std::to_string(i)}}, done);
    engine_->doc_add_async("other", Value{{"id", std::to_string(i)}}, done);
  }
  // Comes straight after the queueing, so some writes to "db" may still be waiting. Their
  // completions have to be called all the same; a caller blocked on one would otherwise wait for
  // ever.
  EXPECT_TRUE(engine_->db_delete("db"));
  engine_->close();
  ASSERT_EQ(all_done.get_future().wait_for(kMaxTestWaitTime), std::future_status::ready);
  EXPECT_EQ(calls.load(), 2 * writes);
  reopen();
  EXPECT_FALSE(engine_->db_exists("db"));
  // Every write queued before close was committed by it.
  EXPECT_EQ(ok(engine_->db_info("other"))["num_docs"], writes);
}

// Calls that found the database just before it was deleted fail as calls after it do: "not
// found", never a shutdown or a Xapian error naming a file that was moved away.
TEST_F(EngineTest, CallsRacingADeleteAreToldTheDatabaseIsGone) {
  constexpr int kRounds = quon::testing::kSanitized ? 4 : 12;
  // Each caller goes on until it has been told "not found" this often (or made this many calls).
  constexpr int kNotFoundSeen = 3;
  constexpr int kMaxCallsPerCaller = 20000;
  // The full message, quotes included. Comparing all of it keeps out other errors of the same kind
  // and any text that names an internal file.
  const std::string kGone = R"(database "gone" not found)";
  std::mutex m;
  std::vector<std::string> wrong;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Goes through one, two and three shards in turn, since the number of parts that a call has to
    // open and a delete has to close changes the timing.
    ASSERT_TRUE(engine_->db_create("gone", default_schema(), 1 + round % 3));
    for (int i = 0; i < 20; ++i) add("gone", R"({"id":")" + std::to_string(i) + R"(","body":"alpha beta"})");
    std::atomic<int> calls{0};
    // One thread runs one kind of call in a loop. An error is sorted into three groups: the exact
    // "not found" counts towards stopping, a missing document is ignored, and the rest goes into
    // `wrong`, which the mutex guards because six threads share it. The cap on calls ends the loop
    // if the expected error does not come.
    auto caller = [&](int which) {
      int not_found = 0;
      for (int n = 0; n < kMaxCallsPerCaller && not_found < kNotFoundSeen; ++n) {
        std::optional<EngineError> e;
        const Value q{{"match", n % 2 ? "alpha" : ""}};
        switch (which) {
          case 0:
            if (auto r = engine_->search_json("gone", q, 10, 0); !r) e = r.error();
            break;
          case 1:
            if (auto r = engine_->doc_get("gone", std::to_string(n % 20)); !r) e = r.error();
            break;
          case 2:
            if (auto r = engine_->doc_add("gone", Value{{"id", "w" + std::to_string(n)}, {"body", "beta"}});
                !r)
              e = r.error();
            break;
          case 3:
            if (auto r = engine_->doc_scan("gone", "", 5); !r) e = r.error();
            break;
          case 4:
            if (auto r = engine_->db_info("gone"); !r) e = r.error();
            break;
          default:
            if (auto r = engine_->search("gone", q, 5, 0); !r) e = r.error();
            break;
        }
        calls.fetch_add(1);
        if (!e) continue;
        if (e->kind == Errc::not_found && e->message == kGone) {
          ++not_found;
        } else if (e->kind != Errc::doc_not_found) {
          std::lock_guard lk(m);
          wrong.push_back(std::to_string(static_cast<int>(e->kind)) + " " + e->message);
        }
      }
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) callers.emplace_back(caller, t);
    // Makes sure that the callers are under way before the delete, ten calls per thread on
    // average. Without it the delete could finish before a thread had started, and the race would
    // not be tried.
    ASSERT_TRUE(quon::testing::eventually([&] { return calls.load() >= 60; }));
    EXPECT_TRUE(engine_->db_delete("gone"));
    // The threads hold references to `calls` and `caller`, which belong to this round, so they
    // must end before the next one begins. It also keeps them from meeting the database that the
    // next round creates under the same name.
    for (auto& t : callers) t.join();
  }
  EXPECT_THAT(wrong, ::testing::IsEmpty());
}

TEST_F(EngineTest, CloseRejectsLaterCalls) {
  create("db");
  engine_->close();
  // A closed engine still answers: calls get Errc::closed instead of reaching storage, and the
  // name of an existing database makes no difference.
  expect_error(engine_->db_list(), Errc::closed, "engine closed");
  expect_error(engine_->doc_add("db", Value{{"id", "1"}}), Errc::closed, "engine closed");
}

TEST_F(EngineTest, ConcurrentAddsAreAllCommittedAndAcknowledgedOnce) {
  create("db");
  constexpr int threads = 8;
  constexpr int per_thread = 25;
  std::vector<std::future<std::vector<std::string>>> workers;
  for (int t = 0; t < threads; ++t) {
    workers.push_back(std::async(std::launch::async, [this, t] {
      std::vector<std::string> acked;
      for (int i = 0; i < per_thread; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = engine_->doc_add("db", Value{{"id", id}, {"body", "concurrent words"}});
        // An add counts as acknowledged only if the reply carries its own id and says that it was
        // committed, so replies mixed up between threads show as missing ids below.
        if (r && (*r)["id"] == id && (*r)["committed"] == true) acked.push_back(id);
      }
      return acked;
    }));
  }
  std::set<std::string> acked;
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(kMaxTestWaitTime), std::future_status::ready);
    // insert() reports whether the id is new, so an id acknowledged twice fails here, and the size
    // check after the loop catches one that is missing.
    for (auto& id : w.get()) EXPECT_TRUE(acked.insert(id).second) << id;
  }
  EXPECT_EQ(acked.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_EQ(ok(engine_->db_info("db"))["num_docs"], threads * per_thread);

  // Asynchronous completions: each called exactly once, and each document searchable afterwards.
  std::atomic<int> calls{0};
  std::promise<void> all_done;
  constexpr int async_docs = 64;
  for (int i = 0; i < async_docs; ++i) {
    engine_->doc_add_async("db", Value{{"id", "async-" + std::to_string(i)}}, [&](Result<Value> r) {
      EXPECT_TRUE(r);
      if (calls.fetch_add(1) + 1 == async_docs) all_done.set_value();
    });
  }
  ASSERT_EQ(all_done.get_future().wait_for(kMaxTestWaitTime), std::future_status::ready);
  // A completion called once too often would come after the promise was set. This short wait gives
  // it time to show before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), async_docs);
  reopen();
  EXPECT_EQ(ok(engine_->db_info("db"))["num_docs"], threads * per_thread + async_docs);
  // The 64 asynchronous documents have no body, so this search counts just the 8 * 25 = 200 from
  // the threads, while the document count above includes both.
  EXPECT_EQ(search("db", "concurrent")["total"], threads * per_thread);
}

// Acknowledged means committed: a writer process killed with SIGKILL in the middle of concurrent
// adds loses nothing it acknowledged.
TEST_F(EngineTest, AcknowledgedAddsSurviveKill) {
  create("db");
  // The child opens the same directory and would be refused while this process still holds the
  // lock.
  engine_.reset();
  Child child([&](int fd) {
    auto e = Engine::open(data_dir());
    if (!e) return 3;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        // Has no end condition: the writers run until the parent kills the process, so the kill
        // falls among adds that are still under way.
        for (int i = 0;; ++i) {
          const std::string id = "k" + std::to_string(t) + "-" + std::to_string(i);
          if (!(*e)->doc_add("db", Value{{"id", id}, {"body", "survivor"}})) ::_exit(4);
          // Reported after doc_add returned, so an id that the parent reads was acknowledged
          // first. The reverse does not hold: an add may be acknowledged and the process killed
          // before this line, and the parent then does not ask for it.
          report(fd, id);
        }
      });
    }
    for (auto& w : writers) w.join();
    return 0;
  });
  ASSERT_TRUE(child.started());
  child.read_for(kMaxTestWaitTime, [](const auto& lines) { return lines.size() >= 60; });
  const int status = child.kill9();
  // The process must have died by the signal. A normal exit would mean that an add or the open
  // failed, and the test would then say nothing about a crash.
  EXPECT_TRUE(WIFSIGNALED(status)) << "writer ended early with status " << status;

  const std::vector<std::string> acked = child.lines();
  ASSERT_GE(acked.size(), 60u);
  reopen();
  for (const auto& id : acked) {
    SCOPED_TRACE(id);
    EXPECT_EQ(search("db", "id:" + id)["total"], 1);
  }
  // At least, not exactly: writes may have reached the disk without their report getting through.
  // Losing an acknowledged one is the failure, keeping an unreported one is not.
  EXPECT_GE(ok(engine_->db_info("db"))["num_docs"].get<std::size_t>(), acked.size());
}

// A batch is one transaction. Xapian commits by itself every 10,000 changes; a batch killed
// after such a flush must not leave its first part behind, visible or after a restart.
TEST_F(EngineTest, AKilledBatchLeavesNothingBehind) {
  // One shard: its committed revision is what the loop below watches.
  ASSERT_TRUE(engine_->db_create("db", default_schema(), 1));
  engine_.reset();
  // Large enough to pass the mark of 10,000 changes twice, so a batch that was not held in one
  // transaction would show an intermediate commit.
  constexpr int docs = 25000;
  Child child([&](int fd) {
    auto e = Engine::open(data_dir());
    if (!e) return 3;
    Value batch = Value::array();
    for (int i = 0; i < docs; ++i) batch.push_back(Value{{"id", "b" + std::to_string(i)}, {"body", "w"}});
    if (!(*e)->doc_add_batch("db", batch)) return 4;
    // After the report the child sleeps in pause() until it is killed, so it does not get to close
    // the engine and commit on the way out.
    report(fd, "acked");
    ::pause();
    return 0;
  });
  ASSERT_TRUE(child.started());
  // Watch the committed revision all through the batch; kill the writer as soon as any of it is
  // there, or when it is acknowledged.
  const fs::path index = data_dir() / "db" / "xapian";
  // Means that the batch must be there in full after the restart. It is also set when the whole
  // batch is seen in the index before the report arrives.
  bool acked = false;
  std::string why = "deadline";
  const auto until = std::chrono::steady_clock::now() + kMaxTestWaitTime;
  while (std::chrono::steady_clock::now() < until) {
    // Also paces the loop: the wait of up to a millisecond keeps it from spinning while the child
    // is still working.
    child.read_for(std::chrono::milliseconds(1), [](const auto& lines) { return !lines.empty(); });
    if (!child.lines().empty()) {
      acked = true;
      why = "acknowledged";
      break;
    }
    // The whole batch is committed a moment before it is acknowledged; a part of it never is.
    const auto committed = Xapian::Database(index.string()).get_doccount();
    // Each pass opens the index anew, because an open Xapian reader keeps to the revision it
    // started with and would not see a later commit.
    if (committed == docs) {
      acked = true;
      why = "committed whole";
      break;
    }
    if (committed > 0) {
      why = "committed part";
      break;
    }
  }
  child.kill9();
  SCOPED_TRACE(why);
  EXPECT_NE(why, "committed part") << "a part of an unacknowledged batch was committed";
  reopen();
  const auto n = ok(engine_->db_info("db"))["num_docs"].get<int>();
  // Two outcomes are allowed: all 25000 documents or none. A number in between would mean that the
  // restart brought back a part of the batch.
  if (acked) {
    EXPECT_EQ(n, docs);
  } else {
    EXPECT_EQ(n, 0) << "an unacknowledged batch left documents behind";
  }
}

TEST_F(EngineTest, SearchesRunConcurrentlyWithWrites) {
  create("db");
  // Added before the threads start, so a reader has a match from its first search on, and a total
  // below one is a failure and not a matter of timing.
  add("db", R"({"id":"seed","body":"steady"})");
  std::atomic<bool> stop{false};
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 40 && !stop; ++i)
      EXPECT_TRUE(engine_->doc_add("db", Value{{"id", "w" + std::to_string(i)}, {"body", "steady flow"}}));
  });
  std::vector<std::future<std::string>> readers;
  for (int t = 0; t < 4; ++t) {
    readers.push_back(std::async(std::launch::async, [&] {
      // Errors are gathered as text and compared on the test's own thread, so a failure there
      // shows all the messages of a reader together.
      std::string failures;
      for (int i = 0; i < 100; ++i) {
        auto r = engine_->search("db", Value{{"match", "steady"}}, 10, 0);
        if (!r)
          failures += r.error().message + "\n";
        else if ((*r)["total"].get<int>() < 1)
          failures += "no hits\n";
      }
      return failures;
    }));
  }
  ASSERT_EQ(writer.wait_for(kMaxTestWaitTime), std::future_status::ready);
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_for(kMaxTestWaitTime), std::future_status::ready);
    EXPECT_EQ(r.get(), "");
  }
  // The seed and the 40 documents of the writer. Its last add was acknowledged before this search,
  // so all of them must be visible.
  EXPECT_EQ(search("db", "steady")["total"], 41);
}

TEST_F(EngineTest, BlankQueriesRunConcurrently) {
  create("db");
  add("db", R"({"id":"a","body":"x"})");
  add("db", R"({"id":"b","body":"y"})");
  std::vector<std::future<std::string>> searchers;
  for (int t = 0; t < 8; ++t) {
    searchers.push_back(std::async(std::launch::async, [&] {
      std::string failures;
      for (int i = 0; i < 5000 && failures.empty(); ++i) {
        // Switches between an empty query and one of a single space, which must both match the two
        // documents. With limit 0 no hits are fetched, so the threads spend their time on the
        // query itself, and `failures` ends a loop at its first error.
        auto r = engine_->search_json("db", Value{{"match", i % 2 == 0 ? "" : " "}}, 0, 0);
        if (!r)
          failures = r.error().message;
        else if (r->find(R"("total":2)") == std::string::npos)
          failures = *r;
      }
      return failures;
    }));
  }
  for (auto& s : searchers) {
    ASSERT_EQ(s.wait_for(kMaxTestWaitTime), std::future_status::ready);
    EXPECT_EQ(s.get(), "");
  }
}

TEST_F(EngineTest, JargonSliceWithDefaultSchema) {
  create("jargon");
  // QUON_SOURCE_DIR is set by the build, so the data file is found whatever directory the test is
  // started from.
  std::ifstream in(std::string(QUON_SOURCE_DIR) + "/libs/search_engine/test/data/jargon200.jsonl");
  ASSERT_TRUE(in);
  Value docs = Value::array();
  for (std::string line; std::getline(in, line);) docs.push_back(Value::parse(line));
  // Checked before indexing, so a shortened data file is reported as such and not as a failure of
  // the engine.
  ASSERT_EQ(docs.size(), 200u);
  const BatchResult r = ok(engine_->doc_add_batch("jargon", docs));
  EXPECT_EQ(r.added, 200);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(ok(engine_->db_info("jargon"))["num_docs"], 200);

  const Value hackers = search("jargon", "hacker", 5);
  // More matches than the limit of 5, so the check on the number of hits below really tests that
  // the list is cut.
  EXPECT_GT(hackers["total"].get<int>(), 5);
  EXPECT_EQ(hackers["hits"].size(), 5u);
  const Value alice = search("jargon", "title:\"alice and bob\"");
  ASSERT_GE(alice["hits"].size(), 1u);
  EXPECT_EQ(alice["hits"][0]["doc"]["title"], "alice and bob");
  EXPECT_EQ(alice["hits"][0]["id"], alice["hits"][0]["doc"]["id"]);
  const Value by_id = search("jargon", "id:jargon-2");
  ASSERT_EQ(by_id["hits"].size(), 1u);
  // The whole stored document must equal the second line of the file, so real text survives the
  // trip through storage unchanged, not just the short strings of the other tests.
  EXPECT_EQ(by_id["hits"][0]["doc"], docs[1]);
  EXPECT_GT(search("jargon", "\"kung-fu\"")["total"].get<int>(), 0);
}

}  // namespace
}  // namespace quon::search_engine
