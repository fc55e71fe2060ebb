// quon_indexer_ctl against the real server on a temporary socket and data directory, with the
// Jargon corpus.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <quon/json/json.hpp>
#include <quon/testing/deadline.hpp>
#include <quon/testing/raw_client.hpp>
#include <quon/testing/subprocess.hpp>
#include <quon/testing/temp_dir.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace testing = quon::testing;
namespace json = quon::json;
using ::testing::HasSubstr;
using ::testing::Not;

using quon::testing::kMaxTestWaitTime;
const std::string kCorpus = std::string(QUON_SOURCE_DIR) + "/apps/quon_indexer_ctl/test/data/jargon.jsonl";

std::string bin(const std::string& name) {
  return std::string(QUON_BIN_DIR) + "/" + name;
}

// Only connects and sends no request: true means that something listens on the socket, not yet
// that a call was answered.
bool can_connect(const std::string& path) {
  testing::RawClient c(path, std::chrono::seconds(1));
  return c.connected();
}

std::vector<std::string> corpus_lines() {
  std::vector<std::string> lines;
  std::ifstream in(kCorpus);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ends every line with a newline, the last one too, so index i of the vector stays line i + 1 of
// the written file.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Documents keyed by id.
std::map<std::string, json::Value> by_id(const std::string& ndjson) {
  // A map makes two exports comparable whatever the order of their lines and the layout of their
  // JSON. A later line with the same id replaces the earlier one.
  std::map<std::string, json::Value> out;
  std::istringstream in(ndjson);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto v = json::parse(line);
    // Records the failure and goes on without the line: the fatal ASSERT form cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(v) << line;
    if (v) out[(*v)["id"].get<std::string>()] = *v;
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so a caller sees it as a failed
// comparison and not as an error here.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own server, socket and data directory, so a database name such as "jargon"
// can be used again in another test. Commands go through ctl(), which runs the real binary; their
// effect is read back through rpc(), which talks to the socket directly, so a mistake in the tool
// cannot hide itself.
class CtlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, with server_ still null.
    if (!fs::exists(kCorpus)) GTEST_SKIP() << "needs " << kCorpus;
    testing::ProcessOptions o;
    o.env = {{"QUON_LOG", "warn"}};
    server_ = std::make_unique<testing::Subprocess>(
        bin("quon_indexer_server"),
        std::vector<std::string>{"--socket", socket_, "--data-dir", dir_.file("data")}, o);
    // Waiting ends when the server accepts a connection or has exited, so one that dies at startup
    // does not use up the whole wait. Both make `up` true, which is why running() is checked
    // first, with the server's error output as the message.
    const bool up = testing::eventually([&] { return !server_->running() || can_connect(socket_); });
    ASSERT_TRUE(server_->running()) << server_->stderr_so_far();
    ASSERT_TRUE(up) << "server did not come up";
  }
  void TearDown() override {
    // The pointer is null after a skip, and the process may already have ended. Otherwise the
    // server is asked to stop and is waited for before the members, the data directory among them,
    // are destroyed.
    if (server_ && server_->running()) {
      server_->signal(SIGTERM);
      server_->wait(kMaxTestWaitTime);
    }
  }

  // Runs the tool to its end against this test's server. Standard input is empty unless given,
  // which matters for commands that take "-" as their file.
  testing::ProcessResult ctl(std::vector<std::string> args, std::string stdin_data = {}) {
    args.insert(args.begin(), {"--socket", socket_});
    testing::ProcessOptions o;
    o.stdin_data = std::move(stdin_data);
    return testing::run_process(bin("quon_indexer_ctl"), args, o);
  }

  // One JSON-RPC call; the `result` (or the whole reply when it has none).
  json::Value rpc(const std::string& method, const json::Value& params) {
    const std::string body =
        json::Value{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}}.dump();
    testing::RawClient c(socket_, std::chrono::seconds(30));
    EXPECT_TRUE(c.connected());
    // "connection: close" makes the server close after its reply, which is how read_all knows the
    // end. The length is counted from the body, so the params can be of any size.
    c.send(
        "POST /rpc HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\nconnection: close\r\n"
        "content-length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string reply = c.read_all();
    // The JSON starts four bytes past the start of the blank line that ends the headers. This
    // relies on a body sent in one piece, since nothing here decodes chunks.
    auto v = json::parse(std::string_view(reply).substr(reply.find("\r\n\r\n") + 4));
    EXPECT_TRUE(v) << reply;
    if (!v) return {};
    // An error reply comes back whole, so tests can read ["error"]["code"] from the same return
    // value.
    return v->contains("result") ? (*v)["result"] : *v;
  }

  // Gives 0 when the reply has no count, as with the error for an unknown database. A 0 alone
  // therefore does not show that the database exists.
  std::uint64_t num_docs(const std::string& db) {
    return rpc("db.info", {{"db", db}}).value("num_docs", std::uint64_t{0});
  }

  // True when the server has doc.scan (export needs it).
  bool has_scan() {
    // The database need not exist: any other error, such as an unknown database, still shows that
    // the method is there. Only -32601, method not found, counts as missing.
    const json::Value r = rpc("doc.scan", {{"db", "none"}});
    return !(r.contains("error") && r["error"].value("code", 0) == -32601);
  }

  // The order of these members matters: socket_ is built from dir_, and server_, declared last, is
  // destroyed before the directory it works in.
  testing::TempDir dir_;
  std::string socket_ = dir_.file("s/rpc.sock");
  std::unique_ptr<testing::Subprocess> server_;
};

TEST_F(CtlServer, ImportReportsEachFailedLineAndStoresTheRest) {
  std::vector<std::string> lines = corpus_lines();
  // The numbers below rest on this size: 2307 lines less the two spoiled ones leave 2305. A
  // changed corpus stops the test here instead of failing in several places.
  ASSERT_EQ(lines.size(), 2307u);
  lines[99] = R"({"id": "broken", "title": )";                        // not JSON: found by the client
  lines[1499] = R"({"id": "extra", "colour": "not in the schema"})";  // refused by the server
  const std::string input = dir_.write_file("in.jsonl", join_lines(lines));

  // Batches of 300 spread the input over several requests, so the line numbers in the errors must
  // count from the start of the input and not of a batch.
  auto r = ctl({"import", "jargon", input, "--create", "--batch-size", "300"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "added 2305, replaced 0, failed 2\n");
  EXPECT_THAT(r.err, HasSubstr("line 100: "));
  EXPECT_THAT(r.err, HasSubstr("line 1500: document: unknown field \"colour\""));
  EXPECT_LT(r.err.find("line 100: "), r.err.find("line 1500: ")) << "failures are reported in input order";
  EXPECT_THAT(r.err, Not(HasSubstr("docs/s"))) << "no progress when stderr is not a terminal";
  EXPECT_EQ(num_docs("jargon"), 2305u);

  // The same input again from standard input, as one array: every stored document is replaced.
  std::vector<std::string> good;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Leaves out the two spoiled lines, so the array holds exactly the 2305 documents already
    // stored.
    if (i != 99 && i != 1499) good.push_back(lines[i]);
  }
  std::string array = "[\n";
  // JSON allows no comma after the last element, so that one gets only a newline.
  for (std::size_t i = 0; i < good.size(); ++i) array += good[i] + (i + 1 < good.size() ? ",\n" : "\n");
  array += "]\n";
  // No --create, as the database is there from the first run. The tool has to tell an array from
  // line-by-line input by itself, since no option says which it is.
  auto again = ctl({"import", "jargon", "-"}, array);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "added 0, replaced 2305, failed 0\n");
  EXPECT_EQ(num_docs("jargon"), 2305u);
}

// A repeated member is never resolved by guessing which one was meant: its line fails, with its
// number, and the other lines go in.
TEST_F(CtlServer, ImportFailsALineWithARepeatedMember) {
  const std::string input = dir_.write_file("rep.jsonl",
                                            "{\"id\":\"m1\",\"body\":\"x\"}\n"
                                            "{\"id\":\"m2\",\"id\":\"m3\",\"body\":\"x\"}\n"
                                            "{\"id\":\"m4\",\"body\":{\"a\":1,\"a\":2}}\n"
                                            "{\"id\":\"m5\",\"body\":\"x\"}\n");
  auto r = ctl({"import", "rep", input, "--create"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "added 2, replaced 0, failed 2\n");
  EXPECT_THAT(r.err, HasSubstr("line 2: repeated member \"id\"\n"));
  EXPECT_THAT(r.err, HasSubstr("line 3: body: repeated member \"a\"\n"));
  EXPECT_EQ(num_docs("rep"), 2u);
  // Neither of the two ids may be stored: finding m2 or m3 would mean that the first or the last
  // "id" had been picked.
  for (const char* id : {"m2", "m3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rpc("doc.get", {{"db", "rep"}, {"id", id}})["error"].value("code", 0), -32004);
  }
}

// Editors that save UTF-8 with a byte-order mark: the file (or standard input) is read as if it
// had none.
TEST_F(CtlServer, ImportSkipsALeadingByteOrderMark) {
  // These three bytes are the UTF-8 byte-order mark. JSON has no place for them before a value, so
  // left in they would spoil the first line.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string file =
      dir_.write_file("bom.jsonl", bom + "{\"id\":\"a\",\"body\":\"x\"}\n{\"id\":\"b\"}\n");
  auto r = ctl({"import", "bom", file, "--create"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "added 2, replaced 0, failed 0\n");
  // The array form needs its own check, because the mark stands before the bracket that shows the
  // input is an array. Here b is replaced and c is new, which with a makes three documents.
  auto piped = ctl({"import", "bom", "-"}, bom + "[{\"id\":\"b\"},{\"id\":\"c\"}]\n");
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, "added 1, replaced 1, failed 0\n");
  EXPECT_EQ(num_docs("bom"), 3u);
}

TEST_F(CtlServer, ImportFailsWholeOnAnUnknownDatabase) {
  // Without --create the missing database is one error for the whole command, and standard output
  // stays empty: no summary with 2307 failures.
  auto r = ctl({"import", "missing", kCorpus});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: RPC error -32001: database \"missing\" not found"));
  EXPECT_EQ(r.out, "");
}

// An input that is not there is one line of error: no summary of an import that never started,
// and no database made for it.
TEST_F(CtlServer, ImportOfAMissingFileIsOneErrorAndCreatesNothing) {
  const std::string missing = dir_.file("missing.jsonl");
  const std::string expected =
      "Error: Failed to open " + missing + ": No such file or directory (os error 2)\n";
  ASSERT_EQ(ctl({"create", "there"}).exit_code, 0);
  // The first case has its database already; the second would have to create it, and must not get
  // that far.
  const std::vector<std::vector<std::string>> cases = {
      {"import", "there", missing},
      {"import", "made", missing, "--create"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = ctl(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected);
  }
  // Code -32001, unknown database, shows that the input is opened before the database is created.
  EXPECT_EQ(rpc("db.info", {{"db", "made"}})["error"].value("code", 0), -32001);
}

// An import script that creates its database can run again: the same schema goes on into the
// database there, another one stops before any input is sent, naming what differs.
TEST_F(CtlServer, ImportCreateIntoAnExistingDatabaseChecksTheSchema) {
  const std::string schema = dir_.write_file(
      "schema.json",
      R"({"fields":[{"name":"id","type":"str"},{"name":"body","type":"text","tokenizer":"en_stem"}]})");
  // Differs from the first schema only in leaving out the tokenizer, which then counts as
  // "default", as the expected error shows.
  const std::string other = dir_.write_file(
      "other.json", R"({"fields":[{"name":"id","type":"str"},{"name":"body","type":"text"}]})");
  const std::string input = dir_.write_file("in.jsonl", "{\"id\":\"a\",\"body\":\"x\"}\n");
  const std::string more = dir_.write_file("more.jsonl", "{\"id\":\"b\",\"body\":\"y\"}\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // The cases share one database and depend on their order: the first creates it, the second finds
  // the same schema and replaces the document, and the last two are refused. The last gives no
  // schema, so the default one is compared, and its "title" is what the database lacks.
  const std::vector<Case> cases = {
      {{"import", "notes", input, "--create", "--schema", schema}, 0, "added 1, replaced 0, failed 0\n", ""},
      {{"import", "notes", input, "--create", "--schema", schema}, 0, "added 0, replaced 1, failed 0\n", ""},
      {{"import", "notes", more, "--create", "--schema", other},
       1,
       "",
       "Error: database \"notes\" already exists with another schema: field \"body\": \"tokenizer\" is "
       "\"default\" in the schema given, \"en_stem\" in the database\n"},
      {{"import", "notes", more, "--create"},
       1,
       "",
       "Error: database \"notes\" already exists with another schema: field \"title\" is not in the "
       "database\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = ctl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Both refused imports carried document b. One stored document and no b show that they stopped
  // before sending it.
  EXPECT_EQ(num_docs("notes"), 1u);
  EXPECT_EQ(rpc("doc.get", {{"db", "notes"}, {"id", "b"}})["error"].value("code", 0), -32004);

  // The default schema the same way.
  ASSERT_EQ(ctl({"import", "plain", input, "--create"}).exit_code, 0);
  // The default schema, read back from the server, must compare equal to the one the tool would
  // send. The new id makes the count go from 1 to 2.
  auto again = ctl({"import", "plain", more, "--create"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(num_docs("plain"), 2u);
}

TEST_F(CtlServer, CreateAndImportTakeASchemaFile) {
  // The schema has no "title", unlike the default one. The second document uses that field and
  // fails, which shows that the file given was the schema applied.
  const std::string schema = dir_.write_file(
      "schema.json",
      R"({"fields":[{"name":"id","type":"str"},{"name":"body","type":"text"},{"name":"n","type":"i64","fast":true}]})");
  const std::string input =
      dir_.write_file("in.jsonl", "{\"id\":\"a\",\"body\":\"x\",\"n\":1}\n{\"id\":\"b\",\"title\":\"t\"}\n");
  auto r = ctl({"import", "typed", input, "--create", "--schema", schema});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "added 1, replaced 0, failed 1\n");
  EXPECT_THAT(r.err, HasSubstr("line 2: document: unknown field \"title\""));
  // A search in the compact text is enough here: it finds field n wherever the reply keeps its
  // schema.
  EXPECT_THAT(rpc("db.info", {{"db", "typed"}}).dump(), HasSubstr(R"("name":"n")"));

  // A schema that cannot be read creates nothing.
  const std::string bad = dir_.write_file("bad.json", "{");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Covers a file that is missing and one that ends inside an object, the latter with both
  // commands that take a schema. The parse error names the file as well as the position in it.
  const std::vector<Case> cases = {
      {{"create", "nope", "--schema", dir_.file("missing.json")},
       "Error: Failed to read schema " + dir_.file("missing.json") +
           ": No such file or directory (os error 2)\n"},
      {{"create", "nope", "--schema", bad},
       "Error: Schema " + bad + ": EOF while parsing an object at line 1 column 1\n"},
      {{"import", "nope", input, "--create", "--schema", bad},
       "Error: Schema " + bad + ": EOF while parsing an object at line 1 column 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto failed = ctl(c.args);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, c.error);
  }
  // Looks through the whole list, so a database left behind by any of the three failed commands
  // would show.
  EXPECT_THAT(rpc("db.list", json::Value::object()).dump(), Not(HasSubstr("nope")));
}

// A sharded database holds what the import sends and answers as one; compacting it keeps every
// document.
TEST_F(CtlServer, CreateWithShardsThenImportAndCompact) {
  auto created = ctl({"create", "split", "--shards", "3"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const json::Value info = rpc("db.info", {{"db", "split"}});
  // A server that does not report shards skips the test instead of failing it.
  if (!info.contains("shards")) GTEST_SKIP() << "the server has no shards yet";
  EXPECT_EQ(info["shards"], 3);
  ASSERT_EQ(ctl({"import", "split", kCorpus}).exit_code, 0);

  auto compacted = ctl({"compact", "split"});
  ASSERT_EQ(compacted.exit_code, 0) << compacted.err;
  auto c = json::parse(compacted.out);
  ASSERT_TRUE(c) << compacted.out;
  EXPECT_EQ((*c)["name"], "split");
  EXPECT_EQ((*c)["compacted"], true);
  // Only the size before is checked, as above zero. The size after is left open, so the test does
  // not depend on how much a compaction saves.
  EXPECT_GT((*c)["disk_bytes_before"].get<std::uint64_t>(), 0u);
  // The count must cover all three shards: the 2307 documents went in through one import and are
  // counted as one database.
  EXPECT_EQ(num_docs("split"), 2307u);
  // A rare word has to be found without saying which shard holds its document.
  const json::Value hit =
      rpc("search.query", {{"db", "split"}, {"query", {{"match", "attoparsec"}}}, {"limit", 10}});
  EXPECT_GE(hit.value("total", 0), 1) << hit.dump();

  auto missing = ctl({"compact", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("database \"nope\" not found"));
}

// settings prints what the server holds; --set replaces it from a file or standard input and
// prints the result; a file the server would misread, or a member it refuses, changes nothing.
TEST_F(CtlServer, SettingsShowsAndReplacesTheSearchSettings) {
  ASSERT_EQ(ctl({"create", "books"}).exit_code, 0);
  auto shown = ctl({"settings", "books"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  auto v = json::parse(shown.out);
  ASSERT_TRUE(v) << shown.out;
  // A new database already answers with a full set of settings, in which the synonyms are an empty
  // array and not absent.
  EXPECT_EQ((*v)["settings"]["synonyms"], json::Value::array());
  EXPECT_THAT(shown.out, HasSubstr("\n  \"settings\": {\n")) << "pretty, as every ctl result";

  const std::string file =
      dir_.write_file("settings.json", R"({"synonyms":[{"words":["tv","television"]}],"typos":1})");
  auto set = ctl({"settings", "books", "--set", file});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(json::parse(set.out).value()["settings"]["typos"], 1);
  // Read back over the socket, so this checks what the server stored and not only what the tool
  // printed.
  EXPECT_EQ(rpc("db.settings", {{"name", "books"}})["settings"]["synonyms"][0]["words"][1], "television");
  // Gives one member only. If --set merged, "typos" would still be 1 from the file before; it is
  // back to "auto", so members left out return to their defaults.
  auto piped = ctl({"settings", "books", "--set", "-"}, R"({"prefix":false})");
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  // Kept for the end of the test, where the settings must still equal this value after the refused
  // commands.
  const json::Value now = rpc("db.settings", {{"name", "books"}})["settings"];
  EXPECT_EQ(now["prefix"], false);
  EXPECT_EQ(now["typos"], "auto") << "replaced whole";

  // This file is stopped by the tool, with an error that names the file. The next one is
  // well-formed, so it reaches the server and comes back as an RPC error.
  const std::string twice = dir_.write_file("twice.json", R"({"typos":1,"typos":2})");
  const std::string bad = dir_.write_file("bad.json", R"({"weights":{"title":-1}})");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"settings", "books", "--set", dir_.file("missing.json")},
       "Error: Failed to read settings " + dir_.file("missing.json") +
           ": No such file or directory (os error 2)\n"},
      {{"settings", "books", "--set", twice}, "Error: Settings " + twice + ": repeated member \"typos\"\n"},
      {{"settings", "books", "--set", bad},
       "Error: RPC error -32602: settings.weights.title must be a number > 0, got -1\n"},
      {{"settings", "nope"}, "Error: RPC error -32001: database \"nope\" not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto failed = ctl(c.args);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, c.error);
  }
  // Compares the whole settings object, so a refused file that was applied in part would show as
  // well.
  EXPECT_EQ(rpc("db.settings", {{"name", "books"}})["settings"], now);
}

// A snapshot by name and one by a relative path come back as databases with every document; the
// server refuses to overwrite either.
TEST_F(CtlServer, SnapshotThenRestoreUnderAnotherName) {
  ASSERT_EQ(ctl({"import", "src", kCorpus, "--create"}).exit_code, 0);
  auto named = ctl({"snapshot", "src", "nightly"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  auto n = json::parse(named.out);
  ASSERT_TRUE(n) << named.out;
  // A plain name is placed under the server's data directory, in snapshots; the path form further
  // down lands where the caller stands.
  EXPECT_EQ((*n)["dir"], dir_.file("data/snapshots/nightly"));

  // A relative path is the caller's: made absolute against ctl's working directory.
  ::chmod(dir_.path().c_str(), 0700);
  // Run directly and not through ctl(), because the working directory has to be set. The server
  // has its own, so a path passed on as "./copy" could end up somewhere else.
  testing::ProcessOptions in_tmp;
  in_tmp.cwd = dir_.path().string();
  auto by_path = testing::run_process(bin("quon_indexer_ctl"),
                                      {"--socket", socket_, "snapshot", "src", "./copy"}, in_tmp);
  ASSERT_EQ(by_path.exit_code, 0) << by_path.err;
  EXPECT_TRUE(fs::exists(dir_.path() / "copy" / "snapshot.json"));

  auto restored = ctl({"restore", "nightly", "--as", "back"});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  auto r = json::parse(restored.out);
  ASSERT_TRUE(r) << restored.out;
  EXPECT_EQ((*r)["name"], "back");
  EXPECT_EQ((*r)["num_docs"], 2307);
  // Restores from the full path of the second snapshot, so both ways of naming one are used for
  // reading as well as for writing.
  auto second = ctl({"restore", (dir_.path() / "copy").string(), "--as", "back2"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(num_docs("back2"), 2307u);

  auto again = ctl({"snapshot", "src", "nightly"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, HasSubstr("already exists"));
  // Without --as the restored database takes the name it had when the snapshot was made, "src".
  // That one still exists, so the restore is refused.
  auto taken = ctl({"restore", "nightly"});
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_THAT(taken.err, HasSubstr("database \"src\" already exists"));
}

// With several batches in flight, a later line with the same id still wins, even when the server
// would finish the earlier batch later (a long document takes longer to tokenise).
TEST_F(CtlServer, ImportKeepsInputOrderForRepeatedIds) {
  ASSERT_EQ(ctl({"create", "dups"}).exit_code, 0);
  std::string words;
  // Makes 400000 words out of 5000 different ones, about 2.3 MB of text, so that a long document
  // takes clearly longer to index than the short one after it.
  for (int i = 0; i < 400000; ++i) words += "w" + std::to_string(i % 5000) + " ";
  std::string input;
  // Each round writes a long line and then a short one with the same id, which gives six lines:
  // the first is added and the other five replace it.
  for (int round = 0; round < 3; ++round) {
    input += R"({"id":"x","title":"t","body":")" + words + "early" + std::to_string(round) + "\"}\n";
    input += R"({"id":"x","title":"t","body":"late)" + std::to_string(round) + "\"}\n";
  }
  // With one line to a batch, lines with the same id travel in separate requests, so their order
  // depends on the tool and not on the order inside a batch.
  auto r = ctl({"import", "dups", dir_.write_file("dups.jsonl", input), "--batch-size", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "added 1, replaced 5, failed 0\n");
  // "late2" occurs only in the sixth line. If an earlier, slower batch had finished last, its text
  // would have replaced that line and this search would find nothing.
  const json::Value last =
      rpc("search.query", {{"db", "dups"}, {"query", {{"match", "late2"}}}, {"limit", 10}});
  EXPECT_EQ(last.value("total", 0), 1) << "the last line is the stored document";
}

TEST_F(CtlServer, ExportThenImportGivesTheSameDocuments) {
  if (!has_scan()) GTEST_SKIP() << "the server has no doc.scan yet";
  auto imported = ctl({"import", "jargon", kCorpus, "--create"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  const std::string first = dir_.file("first.jsonl");
  auto exported = ctl({"export", "jargon", first});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(exported.out, "exported 2307 documents\n");

  // Imports the tool's own output unchanged: an export must be valid input, with each document on
  // a line of its own.
  auto again = ctl({"import", "copy", first, "--create"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "added 2307, replaced 0, failed 0\n");
  auto second = ctl({"export", "copy"});  // to standard output
  ASSERT_EQ(second.exit_code, 0) << second.err;

  // Compared as parsed documents by id, since the corpus need not have the order or the member
  // layout of an export.
  const auto original = by_id(read_file(kCorpus));
  EXPECT_EQ(by_id(read_file(first)), original);
  EXPECT_EQ(by_id(second.out), original);
  EXPECT_EQ(read_file(first), second.out) << "exports of equal databases are equal byte for byte";
}

// Runs `args` with standard error (and output) on a pseudo-terminal; everything it wrote there.
std::string run_on_pty(const std::vector<std::string>& args, int& status) {
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, so the tool finds
  // itself on a screen. The parent keeps the other end and reads what is written there.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // The pointers refer to the strings in `args`, which stay alive until execv replaces the
    // process. The list must end in a null pointer, and args[0] has to be a path, as execv does
    // not search PATH.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string out;
  const auto end = std::chrono::steady_clock::now() + kMaxTestWaitTime;
  for (;;) {
    // Waits at most 100 ms at a time, so that the deadline below is also looked at while the child
    // is silent.
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child has gone and closed its side
      out.append(buf, static_cast<std::size_t>(n));
    } else if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      // The killed child is still waited for after the loop. Its status then says it was ended by
      // a signal, so a caller that checks WIFEXITED fails the test.
      break;
    }
  }
  ::close(master);
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(CtlServer, ProgressLineOnATerminalOnlyOrWhenAsked) {
  int status = -1;
  // The child's output and error arrive mixed in one string, so the checks look for pieces of it
  // and not for the whole text.
  const std::string screen = run_on_pty({bin("quon_indexer_ctl"), "--socket", socket_, "import", "jargon",
                                         kCorpus, "--create", "--batch-size", "100"},
                                        status);
  ASSERT_TRUE(WIFEXITED(status)) << screen;
  EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
  // Redrawn in place: carriage return, the line, erase to the end of the line.
  EXPECT_THAT(screen, HasSubstr("\r2307 docs, "));
  EXPECT_THAT(screen, HasSubstr(" docs/s, 0 failed, 100%\x1b[K"));
  // Checked without its newline, because a terminal turns that into a carriage return and a
  // newline.
  EXPECT_THAT(screen, HasSubstr("added 2307, replaced 0, failed 0"));

  // Not a terminal: nothing, unless --progress; then whole lines.
  auto quiet = ctl({"import", "jargon", kCorpus});
  // Here standard error is not a terminal, so a run without failures must leave it empty.
  EXPECT_EQ(quiet.err, "");
  auto asked = ctl({"import", "jargon", kCorpus, "--progress"});
  EXPECT_EQ(asked.exit_code, 0);
  EXPECT_THAT(asked.err, HasSubstr("2307 docs, "));
  EXPECT_THAT(asked.err, HasSubstr(" docs/s, 0 failed, 100%\n"));
  // --progress asks for the line, not for redrawing: a log file should get whole lines without
  // carriage returns.
  EXPECT_THAT(asked.err, Not(HasSubstr("\r")));
}

TEST_F(CtlServer, GetAndDeletePrintTheServersResult) {
  // Asks for a document in a database that need not exist, only to learn whether the method is
  // known; any other error lets the test go on.
  json::Value probe = rpc("doc.get", {{"db", "none"}, {"id", "x"}});
  if (probe.contains("error") && probe["error"].value("code", 0) == -32601) GTEST_SKIP() << "no doc.get yet";
  ASSERT_EQ(ctl({"import", "jargon", kCorpus, "--create"}).exit_code, 0);
  auto got = ctl({"get", "jargon", "jargon-2"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  auto v = json::parse(got.out);
  ASSERT_TRUE(v) << got.out;
  EXPECT_EQ((*v)["id"], "jargon-2");
  EXPECT_EQ((*v)["doc"]["title"], "-fu");
  // Parsing the output and printing it again must give the same bytes, which checks the layout
  // without writing the document out here.
  EXPECT_EQ(got.out, json::to_pretty(*v).value() + "\n") << "pretty JSON, members sorted";

  auto del = ctl({"delete", "jargon", "jargon-1", "jargon-2", "nope"});
  ASSERT_EQ(del.exit_code, 0) << del.err;
  auto d = json::parse(del.out);
  ASSERT_TRUE(d) << del.out;
  EXPECT_EQ((*d)["deleted"], 2);
  // An id that does not exist is listed as missing and does not fail the command: the exit status
  // above is 0.
  EXPECT_EQ((*d)["missing"], json::Value::array({"nope"}));
  EXPECT_EQ(num_docs("jargon"), 2305u);

  // More ids than the server takes in one call: the results of the calls add up.
  std::vector<std::string> many{"delete", "jargon"};
  // Names all 2307 ids, two of them deleted above, and then 8000 unknown ones. That makes 2307 - 2
  // = 2305 deleted and 2 + 8000 = 8002 missing.
  for (int i = 1; i <= 2307; ++i) many.push_back("jargon-" + std::to_string(i));
  for (int i = 0; i < 8000; ++i) many.push_back("m" + std::to_string(i));
  auto all = ctl(many);
  ASSERT_EQ(all.exit_code, 0) << all.err;
  auto a = json::parse(all.out);
  ASSERT_TRUE(a) << all.out;
  EXPECT_EQ((*a)["deleted"], 2305);
  EXPECT_EQ((*a)["missing"].size(), 8002u);
  // The first missing id is the first one given, so the lists from the separate calls are joined
  // in the order of the arguments.
  EXPECT_EQ((*a)["missing"][0], "jargon-1");
  EXPECT_EQ(num_docs("jargon"), 0u);

  // Unlike delete, get fails on an id that is not there: exit status 1 and the server's message on
  // standard error.
  auto gone = ctl({"get", "jargon", "jargon-2"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_THAT(gone.err, HasSubstr("document \"jargon-2\" not found"));
}

}  // namespace
