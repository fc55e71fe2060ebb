// quon_indexer_ctl as a user runs it, against the scripted fake server: what each database
// command sends and how it prints the answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quon/testing/testing.hpp>
#include <string>
#include <vector>

namespace {

using quon::json::Value;
using quon::testing::Answer;
using quon::testing::FakeRpcServer;
using quon::testing::ProcessResult;

// The path is fixed when the tests are built, so they run the binary from the build's own output
// directory and not one found on PATH.
const std::string kBinary = QUON_BIN_DIR "/quon_indexer_ctl";

// Puts --socket and the fake server's path ahead of the command, so {"compact", "books"} runs as
// --socket, the path, compact, books. The vector is taken by value, so the insert leaves the
// caller's case as it was for later messages.
ProcessResult run_against(const FakeRpcServer& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"--socket", server.socket_path()});
  return quon::testing::run_process(kBinary, args);
}

TEST(CtlCalls, CreateSendsShardsOnlyWhenGiven) {
  struct Case {
    std::vector<std::string> args;
    Value shards;  // null: no "shards" member
  };
  // An explicit 1 must still be sent, which tells "the user said one" from "the user said
  // nothing". The two spellings, with a space and with an equals sign, must give the same number.
  const std::vector<Case> cases = {
      {{"create", "books"}, nullptr},
      {{"create", "books", "--shards", "1"}, 1},
      {{"create", "books", "--shards=8"}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new server for each case, so that the recorded requests are this case's alone and the
    // count of one below holds.
    FakeRpcServer server;
    server.on("db.create", Answer::result(Value{{"name", "books"}, {"created", true}}));
    const ProcessResult r = run_against(server, c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The answer names "name" first, but the expected text has the members sorted, indented by two
    // spaces and closed by a newline.
    EXPECT_EQ(r.out, "{\n  \"created\": true,\n  \"name\": \"books\"\n}\n");
    const auto sent = server.requests("db.create");
    // This has to stop the test on a wrong count, because the lines below index the first request.
    ASSERT_EQ(sent.size(), 1u);
    const Value& params = sent[0].params;
    EXPECT_EQ(params["name"], "books");
    EXPECT_TRUE(params["schema"].contains("fields")) << "the default schema goes along";
    // The member has to be absent: a "shards" sent as null would fail here too.
    if (c.shards.is_null()) {
      EXPECT_FALSE(params.contains("shards")) << sent[0].body;
    } else {
      EXPECT_EQ(params["shards"], c.shards) << sent[0].body;
    }
  }
}

TEST(CtlCalls, CompactSendsTheNameAndPrintsTheResult) {
  FakeRpcServer server;
  // The two sizes differ, so output that mixed up before and after would not match.
  server.on(
      "db.compact",
      Answer::result(Value{
          {"name", "books"}, {"compacted", true}, {"disk_bytes_before", 400}, {"disk_bytes_after", 150}}));
  const ProcessResult r = run_against(server, {"compact", "books"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"compacted\": true,\n  \"disk_bytes_after\": 150,\n  \"disk_bytes_before\": 400,\n"
            "  \"name\": \"books\"\n}\n");
  const auto sent = server.requests("db.compact");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the raw body, so member order, spacing and the id count as well: a member added to
  // the params breaks this check.
  EXPECT_EQ(sent[0].body, R"({"jsonrpc":"2.0","method":"db.compact","params":{"name":"books"},"id":1})");
}

// A server without the method, or with an unknown database, fails the command with its error.
TEST(CtlCalls, CompactReportsTheServersError) {
  struct Case {
    Answer answer;
    std::string error;
  };
  // The quotes in the second message must reach the user plain, not escaped as they are inside the
  // JSON reply.
  const std::vector<Case> cases = {
      {Answer::error(-32601, "Method not found: db.compact"),
       "Error: RPC error -32601: Method not found: db.compact\n"},
      {Answer::error(-32001, "database \"books\" not found"),
       "Error: RPC error -32001: database \"books\" not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeRpcServer server;
    server.on("db.compact", c.answer);
    const ProcessResult r = run_against(server, {"compact", "books"});
    EXPECT_EQ(r.exit_code, 1);
    // Errors go to standard error only, so a script that reads standard output gets nothing it
    // could take for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
  }
}

// No server on the socket: every command says so in one line, with what to do about it.
TEST(CtlCalls, NoServerSaysHowToStartOne) {
  quon::testing::TempDir dir;
  // The directory exists but nothing creates this socket file, so connecting fails with error 2
  // (no such file). A file left behind with no listener would give a different error and text.
  const std::string socket = dir.file("rpc.sock");
  // The import gets a readable input, so that a missing file cannot be the error reported in place
  // of the connection.
  const std::string input = dir.write_file("in.jsonl", "{\"id\":\"a\"}\n");
  const std::vector<std::vector<std::string>> commands = {{"get", "books", "a"},
                                                          {"import", "books", input, "--create"},
                                                          {"export", "books"},
                                                          {"compact", "books"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> with_socket = {"--socket", socket};
    with_socket.insert(with_socket.end(), args.begin(), args.end());
    const ProcessResult r = quon::testing::run_process(kBinary, with_socket);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Standard error is compared whole, so an import may not add a line of its own, such as a
    // summary or a failure for each document.
    EXPECT_EQ(r.err, "Error: Connection error: Failed to connect to " + socket +
                         ": No such file or directory (os error 2); is the server running? Start it with "
                         "scripts/start.sh or quon_indexer --start\n");
  }
}

}  // namespace
