/*
 * Drives the method table through JSON-RPC dispatch against a real engine in a temporary
 * directory, with client processes played by a map of pids. A call turns a method and its params
 * into request text, runs the dispatch coroutine to its end and parses the reply, which the tests
 * compare as a result or as one string of code and message. Databases and selections live in the
 * fixture, so they last for one test. The remaining tests need no fixture: they fork real children
 * to check start times and remembered keys, or compare default paths for given environments.
 */
#include "methods.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <quon/rpc_server/dispatch.hpp>
#include <quon/testing/run_coro.hpp>
#include <quon/testing/temp_dir.hpp>
#include <string>
#include <vector>

#include "config.hpp"
#include "scopes.hpp"
#include "selection.hpp"

namespace quon::server {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// Client processes are fake: pid -> start time, changed by the test to play "process gone".
struct FakeProcesses {
  std::map<pid_t, std::uint64_t> alive;
  KeyFn fn() {
    // The lambda keeps a pointer to this object, so it must outlive the Selections that holds the
    // function. The fixture declares procs_ before selections_ for that reason.
    return [this](pid_t pid) -> std::optional<ProcessKey> {
      auto it = alive.find(pid);
      if (it == alive.end()) return std::nullopt;
      return ProcessKey{pid, it->second};
    };
  }
};

class MethodsTest : public ::testing::Test {
 protected:
  // Selections is built from a KeyFn, so it looks each pid up again on every request and a change
  // to procs_.alive shows at the next call.
  MethodsTest()
      : engine_(search_engine::Engine::open(dir_.path() / "data").value()), selections_(procs_.fn()) {
    // These are the pids a test can call from. They share the start time 1, so the pid alone tells
    // their keys apart until a test changes one.
    procs_.alive = {{100, 1}, {200, 1}, {300, 1}};
    Services s;
    s.engine = engine_.get();
    // Searches and writes get separate pools, which lets a test block the one and still expect
    // answers from the other.
    s.pool = search_pool_.get_executor();
    s.writes = pool_.get_executor();
    s.selections = &selections_;
    table_ = make_methods(s);
  }
  ~MethodsTest() override {
    // Both pools are joined before the engine is closed, so no handler is still running on it at
    // that point.
    search_pool_.join();
    pool_.join();
    engine_->close();
  }

  // The parsed reply of one request sent by process `pid`.
  json::Value call(pid_t pid, const std::string& method, const json::Value& params = json::Value::object()) {
    // The id can be the same for every request, because each call waits for its reply before the
    // next one is sent.
    return call_text(
        pid, json::Value{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}}.dump());
  }
  // The same for a body as written (a value cannot hold a repeated member).
  json::Value call_text(pid_t pid, const std::string& body) {
    // Only the pid differs between clients here; the other two members are zero for all of them.
    const rpc_server::RequestContext ctx{pid, 0, 0};
    // Back on its own executor before it ends, as the server's connection loop is (offload_reply).
    auto request = [&]() -> asio::awaitable<std::optional<std::string>> {
      auto r = co_await rpc_server::dispatch(table_, body, ctx);
      co_await asio::dispatch(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return r;
    };
    auto reply = testing::run_coro(request());
    // Two optionals are checked, the outer one from run_coro and the inner one from dispatch. If
    // either is empty the caller gets a plain string to compare, not a dereference of nothing.
    if (!reply || !*reply) return "no reply";
    return json::parse(**reply).value();
  }
  // Joins code and message with a space: code -32602 with message missing parameter "name" becomes
  // -32602 missing parameter "name". A reply without an error gives its whole text, so a failed
  // comparison shows what came back.
  static std::string error_of(const json::Value& reply) {
    if (!reply.contains("error")) return "no error: " + reply.dump();
    return std::to_string(reply["error"]["code"].get<int>()) + " " +
           reply["error"]["message"].get<std::string>();
  }

  // The order of these members matters. The directory exists before the engine opens inside it,
  // and since destruction runs in reverse, it is removed after the engine is gone; the table goes
  // first, before the engine, selections and pools its methods use.
  testing::TempDir dir_;
  FakeProcesses procs_;
  std::unique_ptr<search_engine::Engine> engine_;
  Selections selections_;
  asio::thread_pool pool_{4};
  // One thread, so a single blocking task is enough to occupy the whole pool.
  asio::thread_pool search_pool_{1};
  rpc_server::MethodTable table_;
};

// Documents may use just these three fields; the batch test relies on "colour" not being among
// them.
const json::Value kSchema = json::parse(R"({"fields":[
  {"name":"id","type":"str","stored":true,"indexed":true,"fast":false,"tokenizer":"default"},
  {"name":"title","type":"text","stored":true,"indexed":true,"fast":false,"tokenizer":"default"},
  {"name":"body","type":"text","stored":true,"indexed":true,"fast":false,"tokenizer":"default"}]})")
                                .value();

// Complete error texts are compared, so a change of wording fails here as well as a change of
// code. -32602 is JSON-RPC's code for invalid params, while -32001 is what an unknown database
// gets.
TEST_F(MethodsTest, ChecksParamsAndSaysWhichMemberIsWrong) {
  // Database "a" must exist, so that the cases naming it fail on the member under test and not on
  // a missing database.
  ASSERT_FALSE(call(100, "db.create", {{"name", "a"}, {"schema", kSchema}}).contains("error"));
  struct Case {
    std::string method;
    json::Value params;
    std::string error;
  };
  // No case selects a database that exists, so pid 100 stays without a selection and db.info
  // without "db" must say so. The offset cases take the first value past the bound, 100001, and
  // the largest int64, to which even a limit of 1 could not be added without overflow.
  const std::vector<Case> cases = {
      {"db.create", {{"schema", kSchema}}, R"(-32602 missing parameter "name")"},
      {"db.create",
       {{"name", 5}, {"schema", kSchema}},
       R"(-32602 parameter "name" must be a string, found integer)"},
      {"db.create", {{"name", "b"}}, R"(-32602 missing parameter "schema")"},
      {"db.create",
       {{"name", "b"}, {"schema", "x"}},
       R"(-32602 parameter "schema" must be an object, found string)"},
      {"db.create", json::Value::array({1}), "-32602 params must be an object, found array"},
      {"db.delete", json::Value::object(), R"(-32602 missing parameter "name")"},
      {"db.select", {{"name", nullptr}}, R"(-32602 parameter "name" must be a string, found null)"},
      {"db.select", {{"name", "nope"}}, R"(-32001 database "nope" not found)"},
      {"doc.add", {{"db", "a"}}, R"(-32602 missing parameter "document")"},
      {"doc.add",
       {{"db", 7}, {"document", json::Value::object()}},
       R"(-32602 parameter "db" must be a string, found integer)"},
      {"doc.add_batch",
       {{"db", "a"}, {"documents", json::Value::object()}},
       R"(-32602 parameter "documents" must be an array, found object)"},
      {"search.query", {{"db", "a"}}, R"(-32602 missing parameter "query")"},
      {"search.query",
       {{"db", "a"}, {"query", {{"match", "x"}}}, {"limit", -1}},
       R"(-32602 parameter "limit" must not be negative, got -1)"},
      {"search.query",
       {{"db", "a"}, {"query", {{"match", "x"}}}, {"offset", -5}},
       R"(-32602 parameter "offset" must not be negative, got -5)"},
      {"search.query",
       {{"db", "a"}, {"query", {{"match", "x"}}}, {"offset", 100001}},
       R"(-32602 parameter "offset" must be at most 100000, got 100001)"},
      {"search.query",
       {{"db", "a"}, {"query", {{"match", "x"}}}, {"offset", std::int64_t{9223372036854775807}}},
       R"(-32602 parameter "offset" must be at most 100000, got 9223372036854775807)"},
      {"search.query",
       {{"db", "a"}, {"query", {{"match", "x"}}}, {"limit", 10001}},
       R"(-32602 parameter "limit" must be at most 10000, got 10001)"},
      {"search.query",
       {{"db", "a"}, {"query", {{"match", "x"}}}, {"limit", 1.5}},
       R"(-32602 parameter "limit" must be an integer, found floating point)"},
      {"search.query",
       {{"db", "a"}, {"query", {{"match", "x"}}}, {"limit", "3"}},
       R"(-32602 parameter "limit" must be an integer, found string)"},
      {"db.info", json::Value::object(), R"(-32602 no database selected: call db.select first or pass "db")"},
      {"db.settings", json::Value::object(), R"(-32602 missing parameter "name")"},
      {"db.settings", {{"name", "nope"}}, R"(-32001 database "nope" not found)"},
      {"db.set_settings", {{"name", "a"}}, R"(-32602 missing parameter "settings")"},
      {"db.set_settings",
       {{"name", "nope"}, {"settings", json::Value::object()}},
       R"(-32001 database "nope" not found)"},
      {"db.set_settings",
       {{"name", "a"}, {"settings", {{"weights", {{"title", -1}}}}}},
       "-32602 settings.weights.title must be a number > 0, got -1"},
      {"search.query",
       {{"db", "a"}, {"query", {{"match", "x"}}}, {"settings", {{"synonyms", {{{"words", {"tv", ""}}}}}}}},
       R"(-32602 settings.synonyms[0].words[1] must be a non-empty string, got "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    EXPECT_EQ(error_of(call(100, c.method, c.params)), c.error);
  }
}

// The list is what the table serves: every name answers, and a client relying on the list finds
// the methods the admin page needs without calling one to see whether it fails.
TEST_F(MethodsTest, DiscoverListsTheMethodsTheTableServes) {
  const json::Value reply = call(100, "rpc.discover");
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const json::Value& methods = reply["result"]["methods"];
  ASSERT_TRUE(methods.is_array());
  std::vector<std::string> names;
  for (const auto& m : methods) names.push_back(m.get<std::string>());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // adjacent_find compares neighbours only, so it finds every duplicate just because the names
  // were shown to be sorted.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    // A method can be registered under either of two lookups, so a name counts as served when one
    // of them finds it.
    EXPECT_TRUE(table_.find(n) != nullptr || table_.find_text(n) != nullptr);
  }
  // This is a minimum, not the full list: adding a method does not break the test, while dropping
  // one of these does.
  for (const char* needed :
       {"rpc.discover", "server.ping", "db.info", "doc.get", "doc.delete", "search.query"})
    EXPECT_NE(std::find(names.begin(), names.end(), needed), names.end()) << needed;
  // -32601 is JSON-RPC's code for an unknown method.
  EXPECT_THAT(error_of(call(100, "no.such")), HasSubstr("-32601"));
}

// A repeated member anywhere in the params is refused whole, whatever the method would have
// taken from it: nothing is written, no database chosen by guessing.
TEST_F(MethodsTest, ARepeatedMemberInParamsOrADocumentIsRefused) {
  // Both databases exist, so a call that picked either of the two repeated "db" values would find
  // a real one and could go through unnoticed.
  for (const char* name : {"a", "b"})
    ASSERT_FALSE(call(100, "db.create", {{"name", name}, {"schema", kSchema}}).contains("error"));
  struct Case {
    std::string method;
    std::string params;
    std::string error;
  };
  // The error gives the path of the object holding the repeat. At the top level there is no
  // prefix, in the second document of a batch it is documents[1], and inside a title object it is
  // document.title.
  const std::vector<Case> cases = {
      {"doc.add", R"({"db":"a","db":"b","document":{"id":"x"}})", R"(repeated member "db")"},
      {"doc.add", R"({"db":"b","document":{"id":"m2","id":"m3"}})", R"(document: repeated member "id")"},
      {"doc.add", R"({"db":"b","document":{"id":"n","title":{"t":1,"t":2}}})",
       R"(document.title: repeated member "t")"},
      {"doc.add_batch", R"({"db":"b","documents":[{"id":"ok"},{"id":"m2","id":"m3"}]})",
       R"(documents[1]: repeated member "id")"},
      {"doc.delete", R"({"db":"b","ids":["x"],"db":"a"})", R"(repeated member "db")"},
      {"doc.get", R"({"db":"b","id":"x","id":"y"})", R"(repeated member "id")"},
      {"search.query", R"({"db":"b","query":{"match":"x","match":"y"}})",
       R"(query: repeated member "match")"},
      {"db.create", R"({"name":"c","name":"d","schema":{"fields":[]}})", R"(repeated member "name")"},
      {"db.delete", R"({"name":"a","name":"b"})", R"(repeated member "name")"},
      {"db.set_settings", R"({"name":"a","settings":{"prefix":true,"prefix":false}})",
       R"(settings: repeated member "prefix")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const auto reply = call_text(
        100, R"({"jsonrpc":"2.0","method":")" + c.method + R"(","params":)" + c.params + R"(,"id":1})");
    EXPECT_EQ(error_of(reply), "-32602 " + c.error);
  }
  // The list shows that the refusals had no effect. Both counts are 0, so even the valid document
  // "ok" at the head of the batch was not written; "a" and "b" both survived the db.delete, and
  // neither "c" nor "d" was created.
  EXPECT_EQ(call(100, "db.list")["result"], json::parse(R"({"databases":[
      {"name":"a","num_docs":0},{"name":"b","num_docs":0}]})")
                                                .value());
}

// The engine's outcome in the reply: each document by index, refused ones with the code and text
// a whole request with that fault would get.
TEST_F(MethodsTest, BatchReplyReportsEachDocument) {
  ASSERT_FALSE(call(100, "db.create", {{"name", "a"}, {"schema", kSchema}}).contains("error"));
  // The first and third documents share the id "x" and the second has an unknown field. The
  // refusal of the second must not stop the third, which replaces the first although both came in
  // the same batch. A replacement still counts as added, hence 2 added and 1 failed.
  const auto reply =
      call(100, "doc.add_batch",
           {{"db", "a"},
            {"documents", json::parse(R"([{"id":"x","title":"one"},{"colour":"red"},{"id":"x"}])").value()}});
  EXPECT_EQ(reply["result"], json::parse(R"json({"added":2,"failed":1,"committed":true,"results":[
      {"index":0,"id":"x","replaced":false},
      {"index":1,"error":{"code":-32602,"message":"document: unknown field \"colour\" (not in the schema)"}},
      {"index":2,"id":"x","replaced":true}]})json")
                                 .value());
  EXPECT_EQ(error_of(call(100, "doc.add", {{"db", "a"}, {"document", {{"colour", "red"}}}})),
            R"(-32602 document: unknown field "colour" (not in the schema))");
}

// Long searches hold every search thread: a client's writes, and the calls it makes before
// them, still go through.
TEST_F(MethodsTest, WritesNeverQueueBehindSearches) {
  ASSERT_FALSE(call(100, "db.create", {{"name", "a"}, {"schema", kSchema}}).contains("error"));
  std::promise<void> release;
  // The task holds the search pool's only thread until release is set below. Any call made before
  // then that needed this pool would have to wait for it.
  asio::post(search_pool_, [f = release.get_future().share()] { f.wait(); });
  // Selecting works while the search thread is held, and it lets the calls below leave out "db".
  EXPECT_FALSE(call(100, "db.select", {{"name", "a"}}).contains("error"));
  EXPECT_EQ(call(100, "doc.add", {{"document", {{"id", "w"}}}})["result"]["committed"], true);
  EXPECT_EQ(
      call(100, "doc.add_batch", {{"documents", json::Value::array({{{"id", "v"}}})}})["result"]["added"], 1);
  // One document came from doc.add and one from the batch, and both are already counted.
  EXPECT_EQ(call(100, "db.info", json::Value::object())["result"]["num_docs"], 2);
  EXPECT_FALSE(call(100, "db.list").contains("error"));
  release.set_value();
  // With the thread free again, the search runs and finds both documents.
  EXPECT_EQ(call(100, "search.query", {{"query", {{"match", ""}}}})["result"]["total"], 2);
}

// Pids 100 and 200 select different databases and then write without naming one. Pid 300 selects
// nothing and reads both by name, so what it sees does not depend on either selection.
TEST_F(MethodsTest, EachProcessKeepsItsOwnSelection) {
  for (const char* db : {"a", "b"})
    ASSERT_FALSE(call(100, "db.create", {{"name", db}, {"schema", kSchema}}).contains("error"));
  EXPECT_EQ(call(100, "db.select", {{"name", "a"}})["result"],
            json::parse(R"({"name":"a","selected":true})").value());
  EXPECT_FALSE(call(200, "db.select", {{"name", "b"}}).contains("error"));
  EXPECT_FALSE(
      call(100, "doc.add", {{"document", {{"id", "from-100"}, {"title", "alpha"}}}}).contains("error"));
  EXPECT_FALSE(
      call(200, "doc.add", {{"document", {{"id", "from-200"}, {"title", "beta"}}}}).contains("error"));

  const auto ids_in = [&](const std::string& db) {
    std::vector<std::string> ids;
    auto r = call(300, "search.query", {{"db", db}, {"query", {{"match", ""}}}});
    for (const auto& h : r["result"]["hits"]) ids.push_back(h["id"].get<std::string>());
    return ids;
  };
  // Each database holds only the document of the process that had selected it, so neither write
  // followed the other's selection.
  EXPECT_EQ(ids_in("a"), std::vector<std::string>{"from-100"});
  EXPECT_EQ(ids_in("b"), std::vector<std::string>{"from-200"});
  EXPECT_EQ(call(100, "db.info")["result"]["name"], "a");
  EXPECT_EQ(call(200, "db.info")["result"]["name"], "b");
  EXPECT_EQ(call(200, "db.info", {{"db", "a"}})["result"]["name"], "a") << "an explicit db wins";
  // The searches pid 300 made with an explicit "db" did not leave a selection behind.
  EXPECT_THAT(error_of(call(300, "db.info")), HasSubstr("no database selected"));

  // Deleting a database clears the selections of it, and only those.
  EXPECT_FALSE(call(300, "db.delete", {{"name", "a"}}).contains("error"));
  // The delete came from pid 300, yet pid 100 loses its selection: entries are cleared by
  // database, not by caller. The write is then refused for having no selection rather than for an
  // unknown database.
  EXPECT_THAT(error_of(call(100, "doc.add", {{"document", {{"id", "x"}}}})),
              HasSubstr("no database selected"));
  EXPECT_EQ(call(200, "db.info")["result"]["name"], "b");
}

TEST_F(MethodsTest, ASelectionEndsWithItsProcess) {
  ASSERT_FALSE(call(100, "db.create", {{"name", "a"}, {"schema", kSchema}}).contains("error"));
  ASSERT_FALSE(call(100, "db.select", {{"name", "a"}}).contains("error"));
  ASSERT_FALSE(call(200, "db.select", {{"name", "a"}}).contains("error"));
  procs_.alive[100] = 2;  // pid 100 reused by a new process
  // The key is now {100, 2}, for which nothing was selected. The entry under {100, 1} is still
  // stored, but no lookup for the new process reaches it.
  EXPECT_THAT(error_of(call(100, "db.info")), HasSubstr("no database selected"));
  procs_.alive.erase(200);
  // Two entries go: {100, 1}, because pid 100 now has another start time, and {200, 1}, because
  // pid 200 is no longer alive.
  EXPECT_EQ(selections_.sweep(), 2u);
  EXPECT_EQ(selections_.size(), 0u);
}

// A method added without a decision would need admin on the TCP door by default: safe, but it
// should be chosen, and written in the scopes table the README shows.
TEST_F(MethodsTest, EveryMethodHasItsScopeInTheTable) {
  const auto scopes = method_scopes();
  // The check runs from the served names to the scopes, so a row for a method this table does not
  // serve passes unnoticed.
  for (const auto& name : table_.names()) {
    const bool listed =
        std::any_of(scopes.begin(), scopes.end(), [&](const MethodScope& m) { return m.method == name; });
    EXPECT_TRUE(listed) << name << " has no scope in scopes.cpp";
  }
}

// /proc/PID/stat shows the command name unescaped between parentheses as field 2. For the name set
// here, counting fields from the first closing parenthesis would take 1, 2 and the rest of the
// name for fields and miss the start time; counting has to begin after the last one.
TEST(ProcessStartTime, ReadsField22EvenWhenTheCommandNameHoldsParentheses) {
  // Two pipes fix the order: the child renames itself only after a byte on go, and the parent
  // reads the start time again only after a byte on ready. The two reads thus see the old name and
  // the new one.
  int go[2];
  int ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    ::prctl(PR_SET_NAME, "x) 1 2 (3 4 5", 0, 0, 0);
    // After this byte the child stays in pause, because the parent's second read needs the process
    // to exist.
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  const auto before = process_start_time(child);
  ASSERT_TRUE(::write(go[1], "g", 1) == 1);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto after = process_start_time(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);

  // These checks come after the child was killed and reaped, so a failure here cannot leave it
  // waiting.
  ASSERT_TRUE(before.has_value());
  // The rename lies between the two reads, and only the name may have changed.
  EXPECT_EQ(before, after);
  // Start times count clock ticks, so a child forked soon after its parent started can share the
  // parent's value; the comparison has to allow equality.
  EXPECT_GE(*before, *process_start_time(::getpid())) << "the child started after this process";
  // This depends on the waitpid above, since a killed process that is not yet reaped keeps its
  // /proc entry.
  EXPECT_EQ(process_start_time(child), std::nullopt) << "a reaped process has no start time";
}

// Uses the default constructor, whose keys come from /proc and are remembered, unlike the
// fixture's, which are looked up each time. The child blocks on the pipe so that it is alive for
// the first lookups and ends exactly when told to.
TEST(Selections, ARememberedProcessKeyEndsWithTheProcess) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char c;
    (void)::read(go[0], &c, 1);
    ::_exit(0);
  }
  Selections selections;  // keys from /proc, remembered with a pidfd
  const auto key = selections.key_of(child);
  ASSERT_TRUE(key.has_value());
  // The remembered key has to carry the same start time as a direct read of /proc.
  EXPECT_EQ(key->start_time, process_start_time(child));
  selections.select(*key, "books");
  // By now the pid is known, and a repeated lookup must give the same key as the first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(selections.key_of(child), key) << "lookup " << i;

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {go[0], go[1]}) ::close(fd);
  // The pid was remembered a moment ago, so a stored start time alone would still give the old
  // key. The lookup has to notice that the process has ended.
  EXPECT_EQ(selections.key_of(child), std::nullopt) << "a process that ended has no key";
  // The one entry dropped is the selection of "books", whose process is gone.
  EXPECT_EQ(selections.sweep(), 1u);
  EXPECT_EQ(selections.size(), 0u);
}

}  // namespace
}  // namespace quon::server

namespace quon::server {
namespace {

TEST(Defaults, SocketAndDataDirFollowTheEnvironmentLikeTheCli) {
  // The rules are tested in libs/env; here that the server's defaults are those rules.
  struct Case {
    env::Environment env;
    std::string socket;
    std::string data;
  };
  // The two variables work differently: QUON_SOCKET_DIR gets quon_indexer/rpc.sock appended, so
  // /run/q becomes /run/q/quon_indexer/rpc.sock, while QUON_DATA_DIR is used as it stands, so
  // /srv/d stays /srv/d. With both set, HOME does not show in either path.
  const std::vector<Case> cases = {
      {{}, "/root/quon/var/sockets/quon_indexer/rpc.sock", "/root/quon/var/data/quon_indexer"},
      {{{"HOME", "/home/u"}, {"QUON_SOCKET_DIR", "/run/q"}, {"QUON_DATA_DIR", "/srv/d"}},
       "/run/q/quon_indexer/rpc.sock",
       "/srv/d"},
      // A value that is not UTF-8 counts as unset for both, as the CLI reads them.
      {{{"HOME", "/home/\xfe"}},
       "/root/quon/var/sockets/quon_indexer/rpc.sock",
       "/root/quon/var/data/quon_indexer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    EXPECT_EQ(default_socket_path(c.env), c.socket);
    EXPECT_EQ(default_data_dir(c.env), c.data);
  }
  EXPECT_EQ(parse_log_level("debug"), rpc_server::LogLevel::debug);
  EXPECT_EQ(parse_log_level("warn"), rpc_server::LogLevel::warn);
  // Level names are case-sensitive, and an unknown one gives nothing rather than a default level.
  EXPECT_EQ(parse_log_level("DEBUG"), std::nullopt);
}

}  // namespace
}  // namespace quon::server
