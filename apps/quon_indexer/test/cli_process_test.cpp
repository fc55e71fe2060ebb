// quon_indexer as a user runs it: a subprocess against the scripted fake server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <quon/testing/testing.hpp>
#include <string>
#include <vector>

namespace {

using quon::json::Value;
using quon::testing::Answer;
using quon::testing::FakeRpcServer;
using quon::testing::ProcessOptions;
using quon::testing::ProcessResult;
using quon::testing::TempDir;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// QUON_BIN_DIR is a string literal from the build, joined to the file name at compile time.
const std::string kBinary = QUON_BIN_DIR "/quon_indexer";

// Adds no --socket, so unless `args` has one the program dials the default it computes from its
// environment.
ProcessResult run_cli(const std::vector<std::string>& args, ProcessOptions options = {}) {
  return quon::testing::run_process(kBinary, args, options);
}

// Puts --socket in front of the subcommand. `args` is taken by value, so the caller's list stays
// as it was.
ProcessResult run_against(const FakeRpcServer& server, std::vector<std::string> args,
                          ProcessOptions options = {}) {
  args.insert(args.begin(), {"--socket", server.socket_path()});
  return run_cli(args, options);
}

std::vector<std::string> bodies(const FakeRpcServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.body);
  return out;
}

// Builds the exact body text expected on the wire, keys in the order jsonrpc, method, params, id.
// `params` must already be JSON text, since it is pasted in without quoting.
std::string req(const std::string& method, const std::string& params, int id) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":)" +
         std::to_string(id) + "}";
}

// The schema as exact bytes: the keys of each field are in alphabetical order, while the fields
// keep the order id, title, body. The tests compare it as text, so a change of spacing or order in
// what the program sends fails them.
const std::string kSchema =
    R"({"fields":[)"
    R"({"fast":false,"indexed":true,"name":"id","stored":true,"tokenizer":"default","type":"str"},)"
    R"({"fast":false,"indexed":true,"name":"title","stored":true,"tokenizer":"default","type":"text"},)"
    R"({"fast":false,"indexed":true,"name":"body","stored":true,"tokenizer":"default","type":"text"}]})";

// Runs the program once per table row against a fresh fake server, then checks the exit status,
// both output streams, the request bodies in order and the connections made.
TEST(CliRun, EverySubcommandSendsItsRequestsAndPrintsTheResult) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> bodies;
    std::string out;
  };
  // Commands that work inside a database expect db.select with id 1 and their own call with id 2;
  // the others send a single call with id 1. Printed objects have their keys sorted, whatever
  // order the server used. The document row with two titles shows the reader at work: the later
  // "U" replaces "T", 1.50 is sent as 1.5 and the keys go out sorted. An empty database name and a
  // negative limit are passed on to the server unchanged.
  const Case cases[] = {
      {{"health"}, {req("rpc.health", "{}", 1)}, "{\n  \"status\": \"ok\"\n}\n"},
      {{"ping"}, {req("server.ping", "{}", 1)}, "{\n  \"status\": \"up\",\n  \"version\": \"9.9\"\n}\n"},
      {{"db", "list"}, {req("db.list", "{}", 1)}, "{\n  \"a\": [],\n  \"b\": {}\n}\n"},
      {{"db", "create", "books"},
       {req("db.create", R"({"name":"books","schema":)" + kSchema + "}", 1)},
       "{\n  \"created\": \"books\"\n}\n"},
      {{"db", "create", ""},
       {req("db.create", R"({"name":"","schema":)" + kSchema + "}", 1)},
       "{\n  \"created\": \"books\"\n}\n"},
      {{"db", "delete", "old"}, {req("db.delete", R"({"name":"old"})", 1)}, "{}\n"},
      {{"db", "info", "books"},
       {req("db.select", R"({"name":"books"})", 1), req("db.info", "{}", 2)},
       "{\n  \"docs\": 3,\n  \"name\": \"books\"\n}\n"},
      {{"search", "books", "  two \"words\" "},
       {req("db.select", R"({"name":"books"})", 1),
        req("search.query", R"({"query":{"match":"  two \"words\" "},"limit":10})", 2)},
       "{\n  \"hits\": [\n    {\n      \"id\": \"1\",\n      \"score\": 0.5\n    }\n  ],\n  \"total\": "
       "1\n}\n"},
      {{"search", "books", "q", "--limit=-3"},
       {req("db.select", R"({"name":"books"})", 1),
        req("search.query", R"({"query":{"match":"q"},"limit":-3})", 2)},
       "{\n  \"hits\": [\n    {\n      \"id\": \"1\",\n      \"score\": 0.5\n    }\n  ],\n  \"total\": "
       "1\n}\n"},
      {{"doc", "add", "books", R"({"title":"T","id":"7","n":1.50,"title":"U"})"},
       {req("db.select", R"({"name":"books"})", 1),
        req("doc.add", R"({"document":{"id":"7","n":1.5,"title":"U"}})", 2)},
       "{\n  \"id\": \"7\",\n  \"note\": \"\xC3\xA9\\u0001\"\n}\n"},
      {{"doc", "add", "books", " 42 "},
       {req("db.select", R"({"name":"books"})", 1), req("doc.add", R"({"document":42})", 2)},
       "{\n  \"id\": \"7\",\n  \"note\": \"\xC3\xA9\\u0001\"\n}\n"},
      {{"doc", "add", "books", R"(["x",null])"},
       {req("db.select", R"({"name":"books"})", 1), req("doc.add", R"({"document":["x",null]})", 2)},
       "{\n  \"id\": \"7\",\n  \"note\": \"\xC3\xA9\\u0001\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new server for each row, so its requests and connections are counted from zero.
    FakeRpcServer server;
    // The reply carries an `uptime` that the expected output lacks: the result goes through a
    // typed record, and just `status` is printed.
    server.on("rpc.health",
              Answer::raw_body(R"({"jsonrpc":"2.0","result":{"status":"ok","uptime":12},"id":1})"));
    server.on("server.ping", Answer::result(Value{{"version", "9.9"}, {"status", "up"}}));
    // Sent as raw text with b before a, so the expected a before b proves that the program sorts
    // the keys.
    server.on("db.list", Answer::raw_body(R"({"jsonrpc":"2.0","result":{"b":{},"a":[]},"id":1})"));
    server.on("db.create", Answer::result(Value{{"created", "books"}}));
    server.on("db.delete", Answer::result(Value::object()));
    // This reply does not appear in any expected output, because the handlers check db.select for
    // an error and print the second call's result.
    server.on("db.select", Answer::result(Value{{"selected", true}}));
    server.on("db.info", Answer::result(Value{{"name", "books"}, {"docs", 3}}));
    // The raw reply has to carry id 2 itself, as db.select has used id 1 on the same transport.
    server.on(
        "search.query",
        Answer::raw_body(R"({"jsonrpc":"2.0","result":{"total":1,"hits":[{"score":0.5,"id":"1"}]},"id":2})"));
    server.on("doc.add",
              Answer::raw_body(
                  "{\"jsonrpc\":\"2.0\",\"result\":{\"note\":\"\\u00e9\\u0001\",\"id\":\"7\"},\"id\":2}"));

    const auto r = run_against(server, c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // Compares whole bodies in order, so an extra, missing or swapped request fails as well.
    EXPECT_THAT(bodies(server), ElementsAreArray(c.bodies));
    // The probe sends nothing; then one connection per request, every one closed.
    ASSERT_TRUE(server.wait_connections_closed(1 + c.bodies.size()));
    const auto conns = server.connections();
    // An ASSERT, since the lines below index into `conns`. For `db info` the count is 3: the
    // probe, db.select and db.info.
    ASSERT_EQ(conns.size(), 1 + c.bodies.size());
    EXPECT_EQ(conns[0].received, "");
    // Starts at 1 to pass over the probe, which carries no request.
    for (std::size_t i = 1; i < conns.size(); ++i) EXPECT_EQ(conns[i].requests, 1u);
  }
}

// Pins the complete HTTP request, header order and letter case included. The content length of 58
// is the byte count of the JSON body below it, so a longer method name or id changes both.
TEST(CliRun, RequestOnTheWire) {
  FakeRpcServer server;
  server.on("rpc.health", Answer::result(Value::object()));
  const auto r = run_against(server, {"health"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].raw(),
      "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: 58\r\n\r\n"
      R"({"jsonrpc":"2.0","method":"rpc.health","params":{},"id":1})");
}

// Two separate processes must send the same schema, and its text must match kSchema byte for byte.
TEST(CliRun, TwoRunsOfDbCreateSendTheSameSchema) {
  FakeRpcServer server;
  server.on("db.create", Answer::result(Value::object()));
  ASSERT_EQ(run_against(server, {"db", "create", "one"}).exit_code, 0);
  ASSERT_EQ(run_against(server, {"db", "create", "two"}).exit_code, 0);
  const auto reqs = server.requests("db.create");
  ASSERT_EQ(reqs.size(), 2u);
  // Compares the parsed values; the dump on the next line then pins the key order too.
  EXPECT_EQ(reqs[0].params["schema"], reqs[1].params["schema"]);
  EXPECT_EQ(reqs[0].params["schema"].dump(), kSchema);
}

// Each row scripts one failure and expects status 1, nothing on standard output, the error line on
// standard error and no request after the one that failed.
TEST(CliRun, FailuresPrintOneErrorLineAndStopTheRun) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    // Sets the server's answers for this row. A method left without one is answered with error
    // -32601, which the "unknown method" row relies on.
    std::function<void(FakeRpcServer&)> script;
    std::string err;                   // the whole standard error
    std::vector<std::string> methods;  // what the server saw
  };
  // The rows cover errors from the server, replies that do not fit the typed record, and documents
  // refused by the JSON reader. In `{"a":1} {"b":2}` the first object takes columns 1 to 7 and the
  // space column 8, so the trailing text is reported at column 9.
  const Case cases[] = {
      {"db.select error stops db.info",
       {"db", "info", "nope"},
       [](FakeRpcServer& s) { s.on("db.select", Answer::error(-32001, "Database not found: nope")); },
       "Error: RPC error -32001: Database not found: nope\n",
       {"db.select"}},
      {"db.select error stops search.query",
       {"search", "nope", "q"},
       [](FakeRpcServer& s) {
         // An error with data has it appended to the message as compact JSON in parentheses.
         s.on("db.select", Answer::error(-32001, "no", Value{{"db", "nope"}}));
       },
       "Error: RPC error -32001: no (data: {\"db\":\"nope\"})\n",
       {"db.select"}},
      {"db.select error stops doc.add",
       {"doc", "add", "nope", "{}"},
       [](FakeRpcServer& s) { s.on("db.select", Answer::status_body(500, "down")); },
       "Error: Transport error: HTTP 500 Internal Server Error from /rpc: down\n",
       {"db.select"}},
      {"unknown method",
       {"db", "list"},
       [](FakeRpcServer&) {},
       "Error: RPC error -32601: Method not found: db.list\n",
       {"db.list"}},
      {"numeric health status",
       {"health"},
       [](FakeRpcServer& s) {
         // The call itself succeeds here, but the record wants a string for `status`, so the run
         // fails instead of printing the number.
         s.on("rpc.health", Answer::result(Value{{"status", 5}}));
       },
       "Error: Deserialization error: Failed to deserialize result: invalid type: integer `5`, expected a "
       "string\n",
       {"rpc.health"}},
      {"db.list array",
       {"db", "list"},
       [](FakeRpcServer& s) { s.on("db.list", Answer::result(Value::array())); },
       "Error: Deserialization error: Failed to deserialize result: invalid type: array, expected struct "
       "DbListOutput\n",
       {"db.list"}},
      {"db.info null result",
       {"db", "info", "x"},
       [](FakeRpcServer& s) {
         // db.select has to succeed in this row, or db.info would not be sent at all.
         s.on("db.select", Answer::result(Value::object()));
         // A null result counts as no result, so it is an error rather than a printed null.
         s.on("db.info", Answer::result(Value()));
       },
       "Error: Invalid response: Response contains neither result nor error\n",
       {"db.select", "db.info"}},
      {"doc add invalid JSON after the connection check",
       {"doc", "add", "books", "{not json"},
       [](FakeRpcServer&) {},
       "",
       {}},
      {"doc add trailing characters",
       {"doc", "add", "books", R"({"a":1} {"b":2})"},
       [](FakeRpcServer&) {},
       "Error: trailing characters at line 1 column 9\n",
       {}},
      {"doc add empty document",
       {"doc", "add", "books", ""},
       [](FakeRpcServer&) {},
       "Error: EOF while parsing a value at line 1 column 0\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRpcServer server;
    // The answers must be in place before the program starts.
    c.script(server);
    const auto r = run_against(server, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // This label is compared as text with the one in the table, so rename both together. Otherwise
    // the row falls to the exact comparison below and fails against its empty `err`.
    if (c.label == "doc add invalid JSON after the connection check") {
      // The reader's wording for a bad key is its own; the position and the single line are ours.
      EXPECT_THAT(r.err, StartsWith("Error: "));
      EXPECT_THAT(r.err, HasSubstr(" at line 1 column "));
      // One line feed in total means the failure is a single line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(server.methods(), c.methods);
    // An empty list marks the rows whose document is refused before any request. The transport is
    // opened before the document is read, so the probe connection is still made.
    if (c.methods.empty()) {
      // Only the transport's probe reached the server.
      EXPECT_TRUE(server.wait_connections_closed(1));
      EXPECT_EQ(server.connection_count(), 1u);
    }
  }
}

// The connection is tried before the document is read, so the rows with a bad or empty document
// report the missing socket and not a JSON error.
TEST(CliRun, MissingSocketIsReportedBeforeAnythingElse) {
  TempDir dir;
  // Just a name inside the fresh directory; no file is created there, which gives error 2, no such
  // file.
  const std::string path = dir.file("absent.sock");
  const std::string expected =
      "Error: Connection error: Failed to connect to " + path + ": No such file or directory (os error 2)\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"health"}, {"db", "info", "x"}, {"doc", "add", "D", "{not json"}, {"doc", "add", "D", ""}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto full = args;
    full.insert(full.begin(), {"--socket", path});
    const auto r = run_cli(full);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected);
  }
  // A relative path is reported as given.
  ProcessOptions in_dir;
  // Running inside the temporary directory keeps a rel.sock elsewhere from being dialled by
  // chance.
  in_dir.cwd = dir.path().string();
  // Here --socket follows the subcommand, which works because the option is global.
  const auto rel = run_cli({"ping", "--socket", "rel.sock"}, in_dir);
  EXPECT_EQ(
      rel.err,
      "Error: Connection error: Failed to connect to rel.sock: No such file or directory (os error 2)\n");
}

TEST(CliRun, ResultThatCannotBeWrittenFailsTheRun) {
  // A script must not take a lost result for a success.
  FakeRpcServer server;
  server.on("rpc.health", Answer::result(Value{{"status", "ok"}}));
  // After -c and the script, sh takes the next arguments as $0 and $1, so neither path needs
  // quoting inside the script. exec replaces the shell, which makes the exit status the program's
  // own. Writing to /dev/full fails with "no space left", error 28 on Linux.
  const auto r = quon::testing::run_process(
      "/bin/sh", {"-c", "exec \"$0\" --socket \"$1\" health >/dev/full", kBinary, server.socket_path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Failed to write to standard output: No space left on device (os error 28)\n");
}

// A server at the default socket of QUON_SOCKET_DIR=<dir>.
struct DefaultSocket {
  // The member order matters, as members are initialised from top to bottom: `path` uses `dir`,
  // and `server` uses `path`. They are destroyed in reverse, so the server goes before its
  // directory.
  TempDir dir;
  // Creates the quon_indexer directory as well, because a Unix socket cannot be bound in a
  // directory that does not exist.
  std::string path = [this] {
    std::filesystem::create_directories(dir.path() / "quon_indexer");
    return dir.file("quon_indexer/rpc.sock");
  }();
  FakeRpcServer server{path};
  ProcessOptions env() const {
    ProcessOptions o;
    // Points the supervisor's socket at a file that is not there, so --start and --stop cannot
    // reach a supervisor running on the test machine.
    o.env = {{"QUON_SOCKET_DIR", dir.path().string()}, {"QUON_PROC_SOCKET", dir.file("no-proc.sock")}};
    return o;
  }
};

// With no command the program prints its help and returns before a transport is opened, so not
// even the probe reaches the listening server.
TEST(CliRun, NoArgumentsPrintsTheTopLevelHelpWithoutConnecting) {
  DefaultSocket s;
  const auto r = run_cli({}, s.env());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(
      r.out,
      StartsWith("Quon Indexer CLI \xE2\x80\x94 interact with the search server\n\nUsage: quon_indexer "
                 "[OPTIONS] [COMMAND]\n"));
  EXPECT_THAT(r.out, HasSubstr("[default: " + s.path + "]"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(s.server.connection_count(), 0u);

  // The same run with a subcommand does reach that socket.
  s.server.on("rpc.health", Answer::result(Value::object()));
  // Shows that the zero connections above come from the missing subcommand and not from a wrong
  // socket path.
  EXPECT_EQ(run_cli({"health"}, s.env()).out, "{}\n");
  EXPECT_EQ(s.server.request_count(), 1u);

  // And with nothing listening the help still comes out.
  s.server.stop();
  EXPECT_EQ(run_cli({}, s.env()).exit_code, 0);
}

// main_task() looks at start and stop before the subcommand, wherever the flag stands on the
// command line. With both flags given it takes the start path.
TEST(CliRun, StartAndStopTakePrecedenceOverSubcommands) {
  DefaultSocket s;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--start", "health"}, {"--stop", "db", "list"}, {"--start", "--stop"}, {"health", "--start"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto full = args;
    // Names the live search server explicitly, so a stray index command would show up as a
    // connection.
    full.insert(full.end(), {"--socket", s.path});
    const auto r = run_cli(full, s.env());
    // The supervisor is unreachable here, so the run fails, but the search server is never touched.
    EXPECT_NE(r.exit_code, 0);
    // Index results are printed as JSON, so a brace would mean that a subcommand ran.
    EXPECT_THAT(r.out, Not(HasSubstr("{")));
    // A --start or --stop failure is printed as its own line, without the "Error: " prefix that
    // index commands get.
    EXPECT_THAT(r.err, Not(StartsWith("Error: ")));
  }
  EXPECT_EQ(s.server.connection_count(), 0u);
}

// Reads the default twice for each environment, from the help text and from the connection error,
// and expects the same path in both.
TEST(CliRun, SocketDefaultFollowsTheEnvironment) {
  struct Case {
    // The row without variables expects a path under /root. A trailing slash in QUON_SOCKET_DIR is
    // kept, which gives the double slash in /run/q//quon_indexer. The byte FF is not valid UTF-8,
    // so that row falls back to HOME.
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // The rules are tested in libs/env; here that the program reads its real environment (raw
  // bytes included) and that the default it shows is the one it dials.
  const Case cases[] = {
      {{}, "/root/quon/var/sockets/quon_indexer/rpc.sock"},
      {{{"HOME", "/home/u"}, {"QUON_SOCKET_DIR", "/run/q/"}}, "/run/q//quon_indexer/rpc.sock"},
      {{{"HOME", "/home/u"}, {"QUON_SOCKET_DIR", "/bad\xFF"}},
       "/home/u/quon/var/sockets/quon_indexer/rpc.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ProcessOptions o;
    o.env = c.env;
    const auto help = run_cli({"--help"}, o);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, HasSubstr("Server Unix socket path [default: " + c.expected + "]\n"));
    // The same default is the one that is dialled.
    const auto run = run_cli({"ping"}, o);
    // Nothing may listen at these paths, since the test reads the dialled path out of the
    // connection error.
    EXPECT_EQ(run.err, "Error: Connection error: Failed to connect to " + c.expected +
                           ": No such file or directory (os error 2)\n");
  }
}

// Help that was asked for goes to standard output with status 0. The same help shown because `db`
// lacks a subcommand goes to standard error with status 2, like the other usage errors.
TEST(CliRun, UsageErrorsAndHelpStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    // Just the beginning of the output, so the parser's wording after "error: " stays free.
    std::string start;
  };
  const Case cases[] = {
      {{"-V"}, 0, true, "quon_indexer 0.1.3\n"},
      {{"help", "db"}, 0, true, "Database operations\n\nUsage: quon_indexer db [OPTIONS] <COMMAND>\n"},
      {{"db"}, 2, false, "Database operations\n\nUsage: quon_indexer db [OPTIONS] <COMMAND>\n"},
      {{"doc", "add", "D"}, 2, false, "error: "},
      {{"search", "D", "Q", "-l", "ten"}, 2, false, "error: "},
      {{"bogus"}, 2, false, "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_THAT(c.on_stdout ? r.out : r.err, StartsWith(c.start));
    // The other stream must be empty, so a message cannot be split over both.
    EXPECT_THAT(c.on_stdout ? r.err : r.out, IsEmpty());
  }
}

#ifndef QUON_SANITIZED
// Even -V fails here, because runtime_unavailable() runs before the arguments are parsed. The
// eventfd takes descriptor 3, the last one under the limit of 4, and epoll_create1 then gets none.
TEST(CliRun, RuntimeThatCannotBeBuiltEndsTheProcess) {
  // With only descriptors 0..3 the loader still works, but the I/O driver cannot get its fds.
  const auto r = quon::testing::run_process("/bin/sh", {"-c", "ulimit -n 4 && exec \"$0\" -V", kBinary});
  // The process must end by exiting, not be killed by a signal.
  EXPECT_TRUE(r.exited());
  EXPECT_NE(r.exit_code, 0);
  // Status 1 stands for an ordinary failed operation, and this failure has to be told apart from
  // it.
  EXPECT_NE(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Failed building the Runtime: "));
}
#endif

// Watches a real run, so it also catches a library opened while the program is running, which the
// list of needed libraries in the binary would not show.
TEST(CliRun, IndexRunLoadsNoHttpOrTlsLibrary) {
  FakeRpcServer server;
  server.on("rpc.health", Answer::result(Value{{"status", "ok"}}));
  ProcessOptions o;
  // Makes the glibc loader report its library searches on standard error, so `r.err` is not empty
  // in this test even though the run succeeds.
  o.env = {{"LD_DEBUG", "libs"}};
  const auto r = run_against(server, {"health"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_THAT(r.err, HasSubstr("libc.so"));  // LD_DEBUG took effect
  for (const char* lib : {"libcurl", "libssl", "libcrypto", "libgnutls", "libnss3", "libnghttp"}) {
    SCOPED_TRACE(lib);
    EXPECT_THAT(r.err, Not(HasSubstr(lib)));
  }
}

TEST(CliRun, BinaryNeedsNoHttpOrTlsLibrary) {
  // Without the tool there is nothing to check, so the test is skipped rather than failed.
  if (!std::filesystem::exists("/usr/bin/readelf")) GTEST_SKIP() << "readelf not installed";
  const auto r = quon::testing::run_process("/usr/bin/readelf", {"-d", kBinary});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Makes sure that readelf listed the dependencies; on empty output the checks for absent names
  // below would pass without proving anything.
  ASSERT_THAT(r.out, HasSubstr("(NEEDED)"));
  for (const char* lib : {"libcurl", "libssl", "libcrypto", "libgnutls", "libnss"}) {
    SCOPED_TRACE(lib);
    EXPECT_THAT(r.out, Not(HasSubstr(lib)));
  }
#ifndef QUON_SANITIZED
  // The C++ runtime (and the one piece of libm it uses) is linked in: every library the loader
  // maps is start-up time of every run, so glibc and the loader are all the binary asks for.
  std::vector<std::string> needed;
  const std::string tag = "Shared library: [";
  // Collects the names between the brackets. For "Shared library: [libc.so.6]" `at` moves 17
  // characters on to the "l", and the closing bracket 9 characters later gives the length. The
  // next search starts behind the tag just read, so the loop moves forward until find() returns
  // npos.
  for (auto at = r.out.find(tag); at != std::string::npos; at = r.out.find(tag, at)) {
    at += tag.size();
    needed.push_back(r.out.substr(at, r.out.find(']', at) - at));
  }
  // Also guards the next check, which an empty list would pass.
  EXPECT_THAT(needed, Contains("libc.so.6"));
  // The loader's file name differs between architectures, so its beginning is enough.
  EXPECT_THAT(needed, Each(AnyOf("libc.so.6", StartsWith("ld-linux")))) << r.out;
#endif
}

// Each run is mostly start-up: the imports are bound at load rather than through the lazy
// trampoline, and the relative relocations are packed.
TEST(CliRun, BinaryIsBoundAtLoadWithPackedRelocations) {
  if (!std::filesystem::exists("/usr/bin/readelf")) GTEST_SKIP() << "readelf not installed";
  const auto r = quon::testing::run_process("/usr/bin/readelf", {"-d", kBinary});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Binding at load is recorded in two entries, FLAGS and FLAGS_1, and both are checked. The
  // parentheses are escaped because they are special in a regular expression.
  EXPECT_THAT(r.out, ContainsRegex("\\(FLAGS\\) +BIND_NOW")) << r.out;
  EXPECT_THAT(r.out, ContainsRegex("\\(FLAGS_1\\) +Flags: .*NOW")) << r.out;
  // RELR is the dynamic section entry for the packed form of relative relocations.
  EXPECT_THAT(r.out, HasSubstr("(RELR)")) << r.out;
}

}  // namespace
