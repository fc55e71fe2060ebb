/*
 * Runs quon_indexer_server as a real process and checks it from outside, through the quon_indexer
 * CLI, raw HTTP on its Unix socket and the files it leaves. The ServerCli fixture gives each test
 * its own socket path and data directory; start launches a server and waits for it, and run makes
 * one CLI call to it. Durability tests let several clients write, note which ids were
 * acknowledged, end the server under load and look for those ids after a restart on the same data.
 * ClientProcess forks separate client processes whose requests the test can interleave in a fixed
 * order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace quon::integration {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ServerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing binaries skip the tests rather than fail them, for a build that does not include
    // both programs.
    if (!fs::exists(bin("quon_indexer")) || !fs::exists(bin("quon_indexer_server"))) {
      GTEST_SKIP() << "needs " << bin("quon_indexer") << " and " << bin("quon_indexer_server");
    }
  }

  std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {}) {
    auto s = std::make_unique<ServerProcess>(socket_, data_, std::move(extra));
    // A fatal assertion cannot be used in a function that returns a value, so a server that did
    // not become ready is still returned and the test runs on into further failures.
    EXPECT_TRUE(s->wait_ready()) << s->log();
    return s;
  }
  CliRun run(std::vector<std::string> args) { return cli(socket_, std::move(args)); }

  // Ids of every document of `db`, sorted.
  std::vector<std::string> all_ids(const std::string& db) {
    // The empty query matches all documents, and the limit replaces the default of 10 hits. One
    // page is enough here: the largest database read this way holds at most 8 × 40 = 320
    // documents.
    auto r = run({"search", db, "", "--limit", "10000"});
    std::vector<std::string> ids;
    for (const auto& h : r.out["hits"]) ids.push_back(h["id"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Every id in `acknowledged` is stored in `db`.
  void expect_all_present(const std::string& db, const std::vector<std::string>& acknowledged) {
    const auto present = all_ids(db);
    // The check goes one way. Further ids are allowed, because a write can be stored and its
    // client still see an error if the server ends before the reply arrives.
    const std::set<std::string> have(present.begin(), present.end());
    for (const auto& id : acknowledged) EXPECT_TRUE(have.count(id)) << id << " was acknowledged but is lost";
  }

  // The two paths below are built from this directory, so it has to be declared before them.
  testing::TempDir dir_;
  std::string socket_ = dir_.file("s/rpc.sock");
  std::string data_ = dir_.file("data");
};

// Lets whole replies be compared as JSON values, so spacing in the output does not matter.
json::Value parsed(std::string_view text) {
  return json::parse(text).value();
}

TEST_F(ServerCli, EverySubcommandWorksEndToEnd) {
  auto server = start();
  EXPECT_EQ(run({"health"}).out, parsed(R"({"status":"ok"})"));
  EXPECT_EQ(run({"ping"}).out, parsed(R"({"status":"pong","version":"0.1.3"})"));
  EXPECT_EQ(run({"db", "list"}).out, parsed(R"({"databases":[]})"));

  auto created = run({"db", "create", "notes"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.out, parsed(R"({"created":true,"name":"notes"})"));
  auto again = run({"db", "create", "notes"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, HasSubstr("already exists"));
  ASSERT_EQ(run({"db", "create", "archive"}).exit_code, 0);

  auto added =
      run({"doc", "add", "notes", R"({"id":"n1","title":"Shopping list","body":"eggs, milk and bread"})"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out["id"], "n1");
  ASSERT_EQ(run({"doc", "add", "notes", R"({"id":"n2","title":"Garden","body":"plant the tulip bulbs"})"})
                .exit_code,
            0);
  // Same id again: replaced, not duplicated.
  ASSERT_EQ(
      run({"doc", "add", "notes", R"({"id":"n2","title":"Garden","body":"plant the roses"})"}).exit_code, 0);
  auto generated = run({"doc", "add", "notes", R"({"title":"No id","body":"the server assigns one"})"});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
  EXPECT_TRUE(generated.out["id"].is_string());

  auto info = run({"db", "info", "notes"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(info.out["name"], "notes");
  // Four adds leave three documents: n1, n2 and the one with the generated id, because the second
  // add of n2 replaced the first.
  EXPECT_EQ(info.out["num_docs"], 3);
  // No schema was given when the database was created, so these three fields are the default ones.
  EXPECT_EQ(info.out["schema"]["fields"].size(), 3u);

  auto hit = run({"search", "notes", "milk"});
  ASSERT_EQ(hit.exit_code, 0) << hit.err;
  EXPECT_EQ(hit.out["total"], 1);
  EXPECT_EQ(hit.out["limit"], 10);
  ASSERT_EQ(hit.out["hits"].size(), 1u);
  EXPECT_EQ(hit.out["hits"][0]["id"], "n1");
  EXPECT_EQ(hit.out["hits"][0]["doc"]["title"], "Shopping list");
  EXPECT_EQ(run({"search", "notes", "tulip"}).out["total"], 0) << "the replaced text is gone";
  EXPECT_EQ(run({"search", "notes", "roses"}).out["hits"][0]["id"], "n2");
  // At least two bodies contain "the", the one about roses and the one with the generated id, so a
  // single hit shows that the limit was applied.
  EXPECT_EQ(run({"search", "notes", "the", "--limit", "1"}).out["hits"].size(), 1u);
  EXPECT_EQ(run({"search", "archive", "milk"}).out["total"], 0) << "databases are separate";

  // The archive database was created second but is listed first.
  EXPECT_EQ(run({"db", "list"}).out,
            parsed(R"({"databases":[{"name":"archive","num_docs":0},{"name":"notes","num_docs":3}]})"));
  EXPECT_EQ(run({"db", "delete", "notes"}).out, parsed(R"({"deleted":true,"name":"notes"})"));
  auto gone = run({"db", "info", "notes"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_THAT(gone.err, HasSubstr("not found"));
  EXPECT_EQ(run({"db", "delete", "notes"}).exit_code, 1);
  EXPECT_EQ(run({"db", "list"}).out, parsed(R"({"databases":[{"name":"archive","num_docs":0}]})"));
}

TEST_F(ServerCli, DefaultSchemaIndexesAndSearchesTheCorpus) {
  auto server = start();
  const auto docs = corpus();
  ASSERT_EQ(docs.size(), 100u);
  ASSERT_EQ(run({"db", "create", "devil"}).exit_code, 0);
  for (const auto& d : docs) {
    auto r = run({"doc", "add", "devil", d.dump()});
    ASSERT_EQ(r.exit_code, 0) << d["id"] << ": " << r.err;
  }
  EXPECT_EQ(run({"db", "info", "devil"}).out["num_docs"], 100);

  struct Case {
    std::string query;
    std::string first_id;
  };
  // One query for each form of the syntax: a plain word, a quoted phrase, a field prefix, AND and
  // a trailing wildcard. Just the first hit is compared, so a change in how lower hits are ranked
  // does not break the test.
  const std::vector<Case> cases = {
      {"abasement", "devil-1"},       {"\"customary mental attitude\"", "devil-1"},
      {"title:alliance", "devil-51"}, {"thieves AND politics", "devil-51"},
      {"earnestness", "devil-100"},   {"abase*", "devil-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = run({"search", "devil", c.query});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(r.out["hits"].empty()) << r.out_text;
    EXPECT_EQ(r.out["hits"][0]["id"], c.first_id);
    EXPECT_EQ(r.out["hits"][0]["doc"]["id"], c.first_id);
  }
  // The word alone finds devil-1 in the table above. Excluding "decent" leaves nothing, so the
  // minus sign works as a filter and not as one more search term.
  auto excluded = run({"search", "devil", "abasement -decent"});
  EXPECT_EQ(excluded.out["total"], 0) << excluded.out_text;
}

TEST_F(ServerCli, DataSurvivesARestartAndStopRemovesTheSocket) {
  {
    auto server = start();
    ASSERT_EQ(run({"db", "create", "keep"}).exit_code, 0);
    ASSERT_EQ(run({"doc", "add", "keep", R"({"id":"k1","title":"kept","body":"across restarts"})"}).exit_code,
              0);
    auto r = server->stop();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("stopped"));
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as existing and fail the test.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  }
  auto server = start();
  EXPECT_EQ(run({"db", "list"}).out, parsed(R"({"databases":[{"name":"keep","num_docs":1}]})"));
  EXPECT_EQ(run({"search", "keep", "restarts"}).out["hits"][0]["id"], "k1");
}

// Eight CLI processes add documents until the server goes; `end_server` is called once at least
// 40 adds were acknowledged. Returns the acknowledged ids.
std::vector<std::string> write_until(const std::string& socket, const std::function<void()>& end_server) {
  // Guards the list, which eight writer threads extend while this thread polls its size.
  std::mutex m;
  std::vector<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // The writers could send 8 × 40 = 320 adds, while the server is ended after about 40
  // acknowledgments, so plenty of work is left to be interrupted.
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40 && !stop; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto r = cli(socket, {"doc", "add", "durable", R"({"id":")" + id + R"(","body":"durable write"})"});
        if (r.exit_code != 0) break;  // the server is gone
        std::lock_guard lock(m);
        // An id is noted only after its CLI process exited with 0, so the list never claims more
        // than the server confirmed.
        acknowledged.push_back(id);
      }
    });
  }
  (void)testing::eventually([&] {
    std::lock_guard lock(m);
    return acknowledged.size() >= 40;
  });
  end_server();  // while writes are in flight
  stop = true;
  // Joining comes before the return because the threads refer to locals of this function, and
  // because an add in progress may still append its id.
  for (auto& t : writers) t.join();
  return acknowledged;
}

TEST_F(ServerCli, AcknowledgedDocumentsSurviveKill9) {
  auto server = start();
  ASSERT_EQ(run({"db", "create", "durable"}).exit_code, 0);
  // The signal is checked to be sure that the server died from the kill and had not already exited
  // by itself.
  const auto acknowledged = write_until(socket_, [&] { EXPECT_EQ(server->kill9().term_signal, SIGKILL); });
  // Guards against an empty result: with few or no acknowledged ids the check after the restart
  // would prove little.
  ASSERT_GE(acknowledged.size(), 40u);

  server = start();  // the killed server's socket file is stale and gets replaced
  expect_all_present("durable", acknowledged);
}

TEST_F(ServerCli, SigtermFinishesTheWritesInFlightAndExits0) {
  auto server = start();
  ASSERT_EQ(run({"db", "create", "durable"}).exit_code, 0);
  testing::ProcessResult stopped;
  // Same load as in the kill test, but the server may finish what it has begun. Adds acknowledged
  // during the shutdown are in the list as well and must be found after the restart.
  const auto acknowledged = write_until(socket_, [&] { stopped = server->stop(); });
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  ASSERT_GE(acknowledged.size(), 40u);

  server = start();
  expect_all_present("durable", acknowledged);
}

TEST_F(ServerCli, ConcurrentCliClientsNeverWriteIntoEachOthersDatabase) {
  auto server = start();
  ASSERT_EQ(run({"db", "create", "left"}).exit_code, 0);
  ASSERT_EQ(run({"db", "create", "right"}).exit_code, 0);
  auto writer = [&](const std::string& db) {
    for (int i = 0; i < 25; ++i) {
      const std::string id = db + "-" + std::to_string(i);
      auto r = cli(socket_, {"doc", "add", db, R"({"id":")" + id + R"(","body":"x"})"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  };
  std::thread a(writer, "left");
  std::thread b(writer, "right");
  a.join();
  b.join();
  for (const std::string db : {"left", "right"}) {
    const auto ids = all_ids(db);
    // The exact count shows that no write was lost, and the prefix of each id that none landed in
    // the other database.
    EXPECT_EQ(ids.size(), 25u) << db;
    for (const auto& id : ids) EXPECT_THAT(id, StartsWith(db + "-"));
  }
}

// A client process that runs the requests it is told to, one per connection, and sends the reply
// bodies back; the parent decides the interleaving.
class ClientProcess {
 public:
  // The go_ pipe carries one-byte request indexes to the child, and back_ returns each reply as a
  // length followed by the body. If a pipe cannot be made, pid_ stays -1 and the destructor does
  // not wait for a child.
  ClientProcess(const std::string& socket, std::vector<std::string> requests) {
    if (::pipe(go_) != 0 || ::pipe(back_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go_[1]);
      ::close(back_[0]);
      unsigned char step;
      // The loop ends when the parent closes its end of the pipe or sends an index past the last
      // request.
      while (::read(go_[0], &step, 1) == 1 && step < requests.size()) {
        const RawReply r = raw_call(socket, http_post(requests[step]));
        const std::string body = r.body.dump();
        // The length goes first because a pipe has no message boundaries. It is sent in the
        // machine's own byte order, which is enough between two processes forked from one program.
        const std::uint32_t n = static_cast<std::uint32_t>(body.size());
        if (::write(back_[1], &n, sizeof n) != sizeof n) break;
        if (::write(back_[1], body.data(), n) != static_cast<ssize_t>(n)) break;
      }
      ::_exit(0);
    }
    ::close(go_[0]);
    ::close(back_[1]);
  }
  // Closing the write end comes before the wait: the child sits in read until it sees end of file,
  // so waiting first would hang.
  ~ClientProcess() {
    ::close(go_[1]);
    ::close(back_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Sends one step and blocks until its reply is complete, so a test that calls it in turn on two
  // objects decides the order in which the server sees the requests. A failure comes back as a
  // JSON string in place of the reply object.
  json::Value run(unsigned char step) {
    if (::write(go_[1], &step, 1) != 1) return "write failed";
    std::uint32_t n = 0;
    if (::read(back_[0], &n, sizeof n) != sizeof n) return "read failed";
    std::string body(n, '\0');
    std::size_t got = 0;
    // A read from a pipe may return less than was asked for, so the body is gathered in pieces.
    // End of file or an error stops the loop, so a child that died cannot make it spin.
    while (got < n) {
      const ssize_t k = ::read(back_[0], body.data() + got, n - got);
      if (k <= 0) return "read failed";
      got += static_cast<std::size_t>(k);
    }
    auto v = json::parse(body);
    if (!v) return "unparsable";
    return *v;
  }

 private:
  int go_[2] = {-1, -1};
  int back_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Both parts are pasted in without escaping, so the parameters must already be valid JSON text and
// names must not contain quotes or backslashes.
std::string rpc(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":1})";
}

// Each request uses a new connection, so the selected database has to be remembered per client
// process. Steps 1 and 2 name no database: if the selection were shared, the second select would
// send by-one into "two".
TEST_F(ServerCli, TwoProcessesInterleavingSelectAndAddStayApart) {
  auto server = start();
  ASSERT_EQ(run({"db", "create", "one"}).exit_code, 0);
  ASSERT_EQ(run({"db", "create", "two"}).exit_code, 0);
  auto requests = [](const std::string& db) {
    return std::vector<std::string>{rpc("db.select", R"({"name":")" + db + R"("})"),
                                    rpc("doc.add", R"({"document":{"id":"by-)" + db + R"("}})"),
                                    rpc("db.info", "{}")};
  };
  // The second child is forked while the first object's pipe is open and so holds a copy of its
  // write end. The first child therefore sees end of file only after the second has exited. Locals
  // are destroyed in reverse order, which provides exactly that; swapping the destruction would
  // hang.
  ClientProcess p1(socket_, requests("one"));
  ClientProcess p2(socket_, requests("two"));
  EXPECT_EQ(p1.run(0)["result"]["selected"], true);
  EXPECT_EQ(p2.run(0)["result"]["selected"], true);
  EXPECT_EQ(p1.run(1)["result"]["id"], "by-one");
  EXPECT_EQ(p2.run(1)["result"]["id"], "by-two");
  EXPECT_EQ(p1.run(2)["result"]["name"], "one");
  EXPECT_EQ(p2.run(2)["result"]["name"], "two");
  EXPECT_EQ(all_ids("one"), std::vector<std::string>{"by-one"});
  EXPECT_EQ(all_ids("two"), std::vector<std::string>{"by-two"});

  // This test process never selected anything.
  auto r = raw_call(socket_, http_post(rpc("db.info", "{}")));
  EXPECT_EQ(r.body["error"]["message"], "no database selected: call db.select first or pass \"db\"");
}

TEST_F(ServerCli, BadInputGetsAClearErrorAndTheServerKeepsServing) {
  auto server = start();
  ASSERT_EQ(run({"db", "create", "docs"}).exit_code, 0);
  struct Case {
    std::string request;
    std::string status;
    std::int64_t code;
    std::string message;
  };
  // Errors in the JSON-RPC layer arrive with HTTP status 200 and their code in the body. Errors in
  // the HTTP layer show in the status line, and code 0 marks those, where no body is checked. The
  // large body has 33554433 bytes, one more than 32 × 1048576, and is sent in full.
  const std::vector<Case> cases = {
      {http_post("{not json"), "HTTP/1.1 200 OK", -32700, "Parse error: "},
      {http_post(R"({"jsonrpc":"1.0","method":"db.list","id":1})"), "HTTP/1.1 200 OK", -32600,
       "Invalid Request: \"jsonrpc\" must be \"2.0\""},
      {http_post(rpc("db.frobnicate", "{}")), "HTTP/1.1 200 OK", -32601, "Method not found: db.frobnicate"},
      {http_post(rpc("db.create", R"({"name":3,"schema":{}})")), "HTTP/1.1 200 OK", -32602,
       "parameter \"name\" must be a string, found integer"},
      {http_post(rpc("search.query", R"({"db":"docs","query":{"match":"x"},"limit":-1})")), "HTTP/1.1 200 OK",
       -32602, "parameter \"limit\" must not be negative, got -1"},
      {http_post(rpc("doc.add", R"({"db":"docs","document":{"id":"1","colour":"red"}})")), "HTTP/1.1 200 OK",
       -32602, "colour"},
      {http_post(rpc("doc.add", R"({"db":"docs","document":[1,2]})")), "HTTP/1.1 200 OK", -32602, ""},
      {http_post(rpc("db.create", R"({"name":"bad","schema":{"fields":[{"name":"a","type":"blob"}]}})")),
       "HTTP/1.1 200 OK", -32602, "blob"},
      {"GET /rpc HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       0, ""},
      {"POST /other HTTP/1.1\r\ncontent-length: 2\r\nconnection: close\r\n\r\n{}", "HTTP/1.1 404 Not Found",
       0, ""},
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request", 0, ""},
      {"POST /rpc HTTP/1.1\r\ncontent-length: 33554433\r\n\r\n" + std::string(33554433, ' '),
       "HTTP/1.1 413 Payload Too Large", 0, ""},
      {"POST /rpc HTTP/1.1\r\nx-filler: " + std::string(17000, 'f') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", 0, ""},
  };
  for (const auto& c : cases) {
    // Cut to 100 characters because one of the requests is over 32 MiB long and would flood the
    // failure output.
    SCOPED_TRACE(c.request.substr(0, 100));
    const RawReply r = raw_call(socket_, c.request);
    EXPECT_EQ(r.status, c.status);
    if (c.code != 0) {
      EXPECT_EQ(r.body["error"]["code"], c.code) << r.text;
      EXPECT_THAT(r.body["error"]["message"].get<std::string>(), HasSubstr(c.message));
    }
    EXPECT_EQ(run({"health"}).out, parsed(R"({"status":"ok"})")) << "still serving";
  }
  // Several of the requests above were adds, so a count of 0 shows that they were refused as a
  // whole and not partly stored.
  EXPECT_EQ(run({"db", "info", "docs"}).out["num_docs"], 0) << "nothing stored by the rejected documents";

  auto cli_bad = run({"doc", "add", "docs", R"({"id":"z","unknown_field":1})"});
  EXPECT_EQ(cli_bad.exit_code, 1);
  EXPECT_THAT(cli_bad.err, HasSubstr("RPC error -32602"));
  EXPECT_THAT(cli_bad.err, HasSubstr("unknown_field"));
}

TEST_F(ServerCli, BatchAddStoresTheGoodDocumentsAndReportsTheBadOnesByIndex) {
  auto server = start();
  ASSERT_EQ(run({"db", "create", "bulk"}).exit_code, 0);
  json::Value docs = json::Value::array();
  for (const auto& d : corpus()) docs.push_back(d);
  // This one fails on a field the schema does not have, the next on not being an object. Both are
  // errors of single entries, so the other 100 - 2 = 98 documents are still stored.
  docs[3] = {{"id", "bad"}, {"colour", "red"}};
  docs[7] = "not an object";
  const json::Value params = {{"db", "bulk"}, {"documents", docs}};
  auto r = raw_call(socket_, http_post(rpc("doc.add_batch", params.dump())));
  ASSERT_TRUE(r.body.contains("result")) << r.text.substr(0, 300);
  EXPECT_EQ(r.body["result"]["added"], 98);
  EXPECT_EQ(r.body["result"]["failed"], 2);
  std::vector<std::int64_t> failed_at;
  for (const auto& o : r.body["result"]["results"]) {
    if (o.contains("error")) failed_at.push_back(o["index"].get<std::int64_t>());
  }
  // Indexes count from 0 in the order of the request, so a client can match errors to its input
  // even when an entry has no id, like the one at 7.
  EXPECT_EQ(failed_at, (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(run({"db", "info", "bulk"}).out["num_docs"], 98);
  EXPECT_EQ(run({"search", "bulk", "alliance"}).out["hits"][0]["id"], "devil-51");
}

TEST_F(ServerCli, AStalledClientIsClosedWhileOthersAreServed) {
  auto server = start({"--read-timeout", "1"});
  RawClient stalled(socket_, kMaxTestWaitTime);
  // The header promises 50 bytes of body but 11 are sent, so the server is left waiting for 39
  // more that never come.
  ASSERT_TRUE(stalled.send("POST /rpc HTTP/1.1\r\ncontent-length: 50\r\n\r\n{\"jsonrpc\":"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run({"health"}).exit_code, 0);
  // The client has a time limit of its own, so timed_out below tells a connection closed by the
  // server from one this side gave up on.
  const std::string reply = stalled.read_all();
  EXPECT_FALSE(stalled.timed_out()) << "the server must end the stalled request";
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 408 Request Timeout"));
  EXPECT_EQ(run({"ping"}).exit_code, 0);
}

TEST_F(ServerCli, NamesThatTryAPathAreRejectedAndNothingOutsideIsTouched) {
  auto server = start();
  ASSERT_EQ(run({"db", "create", "ok"}).exit_code, 0);
  // A listing of the whole temporary directory, one level above the data, so that a path leading
  // out of the data directory with ".." would show up as a difference.
  const auto outside_before = tree(dir_.path());
  // ("-dash" is refused by the CLI's own grammar as an option; the raw request below covers it.)
  const std::vector<std::string> names = {"../x", "a/b", ".hidden", "..", "", std::string(65, 'n'), "sp ace"};
  for (const std::string& name : names) {
    SCOPED_TRACE("name '" + name + "'");
    // Reads and deletes are tried as well as writes, 7 names by 5 commands. All must give the same
    // error, so the name is checked before the database is looked for.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"db", "create", name},
                                                 {"db", "delete", name},
                                                 {"db", "info", name},
                                                 {"search", name, "x"},
                                                 {"doc", "add", name, R"({"id":"1"})"}}) {
      auto r = run(args);
      EXPECT_EQ(r.exit_code, 1) << args[0] << " " << args[1];
      EXPECT_THAT(r.err, HasSubstr("RPC error -32602: invalid database name"));
    }
  }
  // Raw requests get past the CLI, which shows that the server checks names itself and does not
  // rely on its client.
  for (const std::string name : {"-dash", "../../etc", "/abs"}) {
    auto r = raw_call(socket_,
                      http_post(rpc("db.create", R"({"name":")" + name + R"(","schema":{"fields":[]}})")));
    EXPECT_EQ(r.body["error"]["code"], -32602) << name;
  }
  EXPECT_EQ(tree(dir_.path()), outside_before);
  EXPECT_EQ(run({"db", "list"}).out, parsed(R"({"databases":[{"name":"ok","num_docs":0}]})"));
}

TEST_F(ServerCli, SocketAndDirectoriesArePrivate) {
  auto server = start();
  struct stat st {};
  // lstat looks at the entry itself, so a link pointing to a socket would not pass. Mode 0600 lets
  // just the owner connect, and 0700 on the directory below keeps others from reaching it.
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.file("s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A data directory that already exists (0755 here) gets databases only its user can read.
TEST_F(ServerCli, DatabasesArePrivateInAnExistingDataDirectory) {
  fs::create_directories(data_);
  ::chmod(data_.c_str(), 0755);
  auto server = start();
  ASSERT_EQ(run({"db", "create", "notes"}).exit_code, 0);
  ASSERT_EQ(run({"doc", "add", "notes", R"({"id":"n1","body":"secret text"})"}).exit_code, 0);
  // Stopped before the walk, so that no file appears or vanishes while the directory is being
  // read.
  server->stop();
  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(data_ + "/notes")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    // The mask 077 covers all the group and other bits, so one such bit on any file or directory
    // is enough to fail.
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " has mode " << std::oct << (st.st_mode & 0777);
    ++checked;
  }
  // Without this, an empty database directory would pass with nothing checked.
  EXPECT_GT(checked, 3);
}

// A few kill -9 rounds while clients add documents one by one and in batches. After each restart
// every acknowledged document is there, and a batch that was not acknowledged is there whole or
// not at all. Xapian's own flush threshold is lowered so that, without one transaction per
// batch, its automatic commits would land in the middle of batches.
TEST_F(ServerCli, KillNineRoundsKeepAcknowledgedWritesAndWholeBatches) {
  // A batch below has 600 documents, so at a threshold of 50 up to 600 / 50 = 12 automatic commits
  // could fall inside it if it were not one transaction.
  const std::map<std::string, std::string> env = {{"XAPIAN_FLUSH_THRESHOLD", "50"}};
  auto server = std::make_unique<ServerProcess>(socket_, data_, std::vector<std::string>{}, env);
  ASSERT_TRUE(server->wait_ready()) << server->log();
  ASSERT_EQ(run({"db", "create", "crash"}).exit_code, 0);
  // The two lists outlive the rounds, so each restart also checks again what earlier rounds wrote.
  // A batch found missing once must not turn up in part later.
  std::mutex m;
  std::vector<std::string> acked;                 // single adds and acknowledged batches' ids
  std::vector<std::vector<std::string>> pending;  // batches sent without an acknowledgement
  constexpr int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::atomic<int> acks{0};
    std::array<std::atomic<std::int64_t>, 2> batch_sent_at{};  // steady-clock ns; 0: none in flight
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          // Round, client and counter make the ids unique over the whole test, for example
          // b1-2-0-599 for the last document of a batch. No write can then replace another and
          // hide a loss.
          const std::string tag = std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i);
          std::vector<std::string> ids;
          std::string params;
          // Clients 0 and 1 add single documents; 2 and 3 send batches and record their sending
          // times in slots 0 and 1.
          if (c < 2) {
            ids.push_back("a" + tag);
            params = R"({"db":"crash","document":{"id":")" + ids[0] + R"(","body":"single"}})";
          } else {
            json::Value docs = json::Value::array();
            for (int j = 0; j < 600; ++j) {
              ids.push_back("b" + tag + "-" + std::to_string(j));
              docs.push_back({{"id", ids.back()}, {"body", "batched words"}});
            }
            params = json::Value{{"db", "crash"}, {"documents", docs}}.dump();
          }
          if (c >= 2) batch_sent_at[c - 2] = std::chrono::steady_clock::now().time_since_epoch().count();
          auto r = raw_call(socket_, http_post(rpc(c < 2 ? "doc.add" : "doc.add_batch", params)));
          if (c >= 2) batch_sent_at[c - 2] = 0;
          // A result alone is not enough: the reply must also say that the write was committed,
          // since durability is promised for that.
          const bool ok = r.body.contains("result") && r.body["result"]["committed"] == true;
          std::lock_guard lock(m);
          if (ok) {
            acked.insert(acked.end(), ids.begin(), ids.end());
            ++acks;
          } else {
            // A single add without an acknowledgment needs no record, as it may be present or
            // absent. For a batch both are allowed too, but nothing in between, so its ids are
            // kept.
            if (ids.size() > 1) pending.push_back(ids);
            break;  // the server is gone
          }
        }
      });
    }
    // Kill while a batch has been in the server for a while (longer each round), so that some
    // rounds end inside a batch being applied, not right after an acknowledgement.
    const auto in_flight_for = std::chrono::milliseconds(5 + 10 * round);
    (void)testing::eventually([&] {
      // The thresholds grow by round: 20, 30 and 40 acknowledgments, and a batch in flight for 5,
      // 15 and 25 ms. The first makes sure that there is something to lose, the second aims the
      // kill into the middle of a batch.
      if (acks < 20 + 10 * round) return false;
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      for (const auto& sent : batch_sent_at) {
        const auto t = sent.load();
        if (t != 0 && now - t >= std::chrono::nanoseconds(in_flight_for).count()) return true;
      }
      return false;
    });
    EXPECT_EQ(server->kill9().term_signal, SIGKILL);
    stop = true;
    // All clients must have stopped before the new server comes up on the same path; otherwise a
    // late request could reach it and change what is about to be checked.
    for (auto& t : clients) t.join();

    server = std::make_unique<ServerProcess>(socket_, data_, std::vector<std::string>{}, env);
    ASSERT_TRUE(server->wait_ready()) << server->log();
    std::set<std::string> have;
    // Reads the database in pages of 10000 and stops at the first page that is not full. With
    // 23000 documents the offsets are 0, 10000 and 20000, and the last page has 3000 hits.
    for (std::int64_t offset = 0;; offset += 10000) {
      auto r = raw_call(
          socket_,
          http_post(rpc("search.query", R"({"db":"crash","query":{"match":""},"limit":10000,"offset":)" +
                                            std::to_string(offset) + "}")));
      ASSERT_TRUE(r.body.contains("result")) << r.text.substr(0, 300);
      for (const auto& h : r.body["result"]["hits"]) have.insert(h["id"].get<std::string>());
      if (r.body["result"]["hits"].size() < 10000) break;
    }
    std::lock_guard lock(m);
    for (const auto& id : acked) ASSERT_TRUE(have.count(id)) << id << " was acknowledged but is lost";
    for (const auto& batch : pending) {
      // Counts how many of the batch's 600 ids were found; 0 and 600 are fine, while anything
      // between means that a batch was split by the crash.
      const auto n =
          std::count_if(batch.begin(), batch.end(), [&](const std::string& id) { return have.count(id); });
      EXPECT_TRUE(n == 0 || n == static_cast<std::ptrdiff_t>(batch.size()))
          << "unacknowledged batch " << batch.front() << " is partly present: " << n << " of "
          << batch.size();
    }
  }
}

TEST_F(ServerCli, ANonSocketFileAtTheSocketPathIsKept) {
  fs::create_directories(dir_.file("s"));
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the server starts.
  std::ofstream(socket_) << "not a socket";
  ServerProcess server(socket_, data_);
  // There is no wait for readiness, because the server is expected to refuse the path and exit by
  // itself.
  auto r = server.wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr(socket_ + " exists and is not a socket"));
  std::ifstream in(socket_);
  std::ostringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "not a socket");
}

TEST_F(ServerCli, ASecondServerOnTheSameSocketExits1) {
  auto first = start();
  ASSERT_EQ(run({"db", "create", "held"}).exit_code, 0);
  ServerProcess second(socket_, data_);  // same data: it must not touch the open databases
  auto r = second.wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("another server is already listening on " + socket_));
  EXPECT_EQ(run({"health"}).exit_code, 0) << "the first server is untouched";
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket_)));
  // A write after the second server has exited shows that the first still owns both its socket and
  // its open database.
  EXPECT_EQ(run({"doc", "add", "held", R"({"id":"1"})"}).exit_code, 0);
}

}  // namespace
}  // namespace quon::integration
