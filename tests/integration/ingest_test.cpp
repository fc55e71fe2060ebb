// The server's write path end to end: shards and compaction through JSON-RPC, kill -9 while
// clients write, and a full disk while the server runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "harness.hpp"

namespace quon::integration {
namespace {

using quon::testing::kSanitized;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Both members start out null, and rpc() leaves at least one of them set, so a null error means
// the call was answered with a result.
struct Reply {
  json::Value result;
  json::Value error;
};

// Each call opens its own connection through raw_call, so client threads can call this side by
// side, and the fixed id 1 cannot clash.
Reply rpc(const std::string& socket, const std::string& method, json::Value params) {
  json::Value req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
  auto raw = raw_call(socket, http_post(req.dump()));
  Reply r;
  if (raw.body.contains("result")) r.result = raw.body["result"];
  if (raw.body.contains("error")) r.error = raw.body["error"];
  // Code 0 is made up here for an exchange that gave neither a result nor an error, such as a
  // refused connection or one cut off by a kill. A null result counts as no reply too.
  if (r.result.is_null() && r.error.is_null()) r.error = {{"code", 0}, {"message", "no reply: " + raw.text}};
  return r;
}

json::Value default_schema() {
  return json::parse(R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text"},
                                   {"name":"body","type":"text"}]})")
      .value();
}

class ServerIngest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(bin("quon_indexer_server"))) GTEST_SKIP() << "needs " << bin("quon_indexer_server");
  }
  void start() {
    // The old process has to end first. Without this reset the new server would be built on the
    // same socket and data directory before the assignment destroyed the old one.
    server_.reset();
    server_ = std::make_unique<ServerProcess>(socket_, data_);
    ASSERT_TRUE(server_->wait_ready()) << server_->log();
  }
  // A failure is recorded without ending the test, and the caller then gets the null result.
  json::Value ok(const std::string& method, json::Value params) {
    auto r = rpc(socket_, method, std::move(params));
    EXPECT_TRUE(r.error.is_null()) << method << ": " << r.error.dump();
    return r.result;
  }
  // Every stored id, through doc.scan.
  std::set<std::string> all_ids(const std::string& db) {
    std::set<std::string> ids;
    json::Value params = {{"db", db}, {"limit", 1000}};
    // The bound keeps a cursor that never ends from hanging the test: at most 1000 pages of up to
    // 1000 documents are asked for.
    for (int guard = 0; guard < 1000; ++guard) {
      const json::Value r = ok("doc.scan", params);
      for (const auto& d : r["docs"]) ids.insert(d["id"].get<std::string>());
      if (!r.contains("next") || r["next"].is_null()) break;
      params["after"] = r["next"];
    }
    return ids;
  }

  // The order of these members matters. The two paths are built from dir_, and server_, declared
  // last, is destroyed first, so its process is stopped before dir_ goes.
  testing::TempDir dir_;
  std::string socket_ = dir_.file("s/rpc.sock");
  std::string data_ = dir_.file("data");
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerIngest, ShardsAndCompactionThroughTheServer) {
  start();
  ok("db.create", {{"name", "books"}, {"schema", default_schema()}, {"shards", 3}});
  EXPECT_EQ(ok("db.info", {{"db", "books"}})["shards"], 3);
  ok("db.create", {{"name", "plain"}, {"schema", default_schema()}});
  const auto plain_shards = ok("db.info", {{"db", "plain"}})["shards"];
  // The default shard count is not pinned to one number, only to the range 1 to 8.
  EXPECT_TRUE(plain_shards.is_number_integer() && plain_shards >= 1 && plain_shards <= 8) << plain_shards;

  // 0 and 9 sit just outside the accepted range; the others are a negative, a fraction and values
  // of the wrong type.
  const json::Value bad_values[] = {0, 9, -2, 2.5, "3", true, json::Value::array()};
  for (const auto& bad : bad_values) {
    SCOPED_TRACE("shards " + bad.dump());
    auto r = rpc(socket_, "db.create", {{"name", "bad"}, {"schema", default_schema()}, {"shards", bad}});
    ASSERT_FALSE(r.error.is_null()) << r.result.dump();
    EXPECT_EQ(r.error["code"], -32602);
    EXPECT_THAT(r.error["message"].get<std::string>(), HasSubstr("shards"));
  }
  // Only books and plain may be listed: a refused create must not leave a database called bad
  // behind.
  EXPECT_EQ(ok("db.list", json::Value::object())["databases"].size(), 2u);

  json::Value docs = json::Value::array();
  for (const auto& d : corpus()) docs.push_back(d);
  // corpus() returns an empty list when its file cannot be read, and the comparisons below would
  // then prove nothing.
  ASSERT_GT(docs.size(), 20u);
  ASSERT_EQ(ok("doc.add_batch", {{"db", "books"}, {"documents", docs}})["failed"], 0);
  // The whole result is kept and compared after the compaction and again after the restart, so a
  // change in any part of it fails the test.
  const auto before = ok("search.query", {{"db", "books"}, {"query", {{"match", "the"}}}, {"limit", 5}});

  const auto c = ok("db.compact", {{"name", "books"}});
  EXPECT_EQ(c["name"], "books");
  EXPECT_EQ(c["compacted"], true);
  EXPECT_TRUE(c["disk_bytes_before"].is_number_unsigned()) << c.dump();
  EXPECT_TRUE(c["disk_bytes_after"].is_number_unsigned()) << c.dump();
  EXPECT_EQ(ok("search.query", {{"db", "books"}, {"query", {{"match", "the"}}}, {"limit", 5}}), before);
  EXPECT_EQ(ok("db.info", {{"db", "books"}})["num_docs"], docs.size());

  auto missing = rpc(socket_, "db.compact", {{"name", "nope"}});
  EXPECT_EQ(missing.error["code"], -32001) << missing.error.dump();
  auto unnamed = rpc(socket_, "db.compact", json::Value::object());
  EXPECT_EQ(unnamed.error["code"], -32602) << unnamed.error.dump();

  server_->stop();
  start();
  EXPECT_EQ(ok("db.info", {{"db", "books"}})["shards"], 3);
  EXPECT_EQ(ok("search.query", {{"db", "books"}, {"query", {{"match", "the"}}}, {"limit", 5}}), before);
}

// Clients on their own connections write while the server is killed; whatever it answered is
// there after the restart, and a batch it did not answer is there whole or not at all.
TEST_F(ServerIngest, KilledServerKeepsEveryAnsweredWrite) {
  start();
  ok("db.create", {{"name", "db"}, {"schema", default_schema()}, {"shards", 4}});
  // The seed differs from run to run, so the kill lands at a different moment each time.
  std::mt19937 rng(std::random_device{}());
  // A delete in flight at the kill may or may not have happened: its id is in neither set.
  std::set<std::string> acked_adds, acked_deletes;
  std::map<std::string, bool> batches;  // name -> answered
  // The sets and the map outlive a round, so writes answered in round 0 are checked again after
  // the later kills.
  for (int round = 0; round < (kSanitized ? 2 : 3); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::future<void>> clients;
    for (int t = 0; t < 4; ++t) {
      clients.push_back(std::async(std::launch::async, [&, t] {
        for (int i = 0; !stop; ++i) {
          const std::string id =
              "r" + std::to_string(round) + "c" + std::to_string(t) + "-" + std::to_string(i);
          auto r =
              rpc(socket_, "doc.add", {{"db", "db"}, {"document", {{"id", id}, {"body", "client write"}}}});
          if (!r.error.is_null()) return;  // the server is gone
          // For id "r0c2-9" this gives "r0c2-8". At i = 0 the name would end in "--1", but it goes
          // unused, since deletes happen only at i = 4, 9, 14 and so on.
          const std::string victim = id.substr(0, id.rfind('-') + 1) + std::to_string(i - 1);
          {
            std::lock_guard lk(mutex);
            acked_adds.insert(id);
            if (i % 5 != 4) continue;
            // Deletes the write before last, from this client only.
            acked_adds.erase(victim);
          }
          // The lock is released by now, so the other clients can go on recording while this one
          // waits for its reply.
          if (!rpc(socket_, "doc.delete", {{"db", "db"}, {"ids", {victim}}}).error.is_null()) return;
          std::lock_guard lk(mutex);
          acked_deletes.insert(victim);
        }
      }));
    }
    clients.push_back(std::async(std::launch::async, [&] {
      for (int n = 0; !stop; ++n) {
        // The name is also the body of all 300 documents, which lets a search for it count how
        // much of the batch is stored.
        const std::string name = "r" + std::to_string(round) + "batch" + std::to_string(n);
        json::Value docs = json::Value::array();
        for (int i = 0; i < 300; ++i)
          docs.push_back({{"id", name + "-" + std::to_string(i)}, {"body", name}});
        {
          // Entered before the request goes out, so that a batch cut off by the kill is still
          // checked afterwards.
          std::lock_guard lk(mutex);
          batches[name] = false;
        }
        auto r = rpc(socket_, "doc.add_batch", {{"db", "db"}, {"documents", docs}});
        if (!r.error.is_null()) return;
        std::lock_guard lk(mutex);
        batches[name] = true;
      }
    }));
    // Between 200 and 599 ms of writing before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 400));
    // The kill comes before stop is set, so it hits clients that are still writing. The other way
    // round they could finish first and leave nothing in flight.
    server_->kill9();
    stop = true;
    // Once every client has ended, the sets and the map can be read below without the mutex.
    for (auto& c : clients) ASSERT_EQ(c.wait_for(kMaxTestWaitTime), std::future_status::ready);
    start();
    const auto ids = all_ids("db");
    for (const auto& id : acked_adds) EXPECT_TRUE(ids.count(id)) << "answered add of " << id << " lost";
    for (const auto& id : acked_deletes)
      EXPECT_FALSE(ids.count(id)) << "answered delete of " << id << " undone";
    for (auto it = batches.begin(); it != batches.end();) {
      // Typos and prefixes are off because batch names resemble each other: a loose search for
      // "r0batch1" could also count the documents of "r0batch10". Limit 0 asks for the total
      // alone.
      const auto n = ok("search.query", {{"db", "db"},
                                         {"query", {{"match", it->first}}},
                                         {"limit", 0},
                                         {"typos", 0},
                                         {"prefix", false}})["total"];
      if (it->second) {
        EXPECT_EQ(n, 300) << "answered batch " << it->first;
      } else {
        EXPECT_TRUE(n == 0 || n == 300) << "unanswered batch " << it->first << " partly there: " << n;
      }
      // An absent batch is dropped, as later rounds have nothing to expect of it.
      if (n == 0) {
        it = batches.erase(it);
      } else {
        // A batch found after a restart has to survive the next kills as well, answered or not, so
        // it is held to the stricter check from here on.
        it->second = true;
        ++it;
      }
    }
    // The stored count has to agree with the distinct ids that the scan found.
    EXPECT_EQ(ok("db.info", {{"db", "db"}})["num_docs"], ids.size());
  }
  // Guards against an empty pass: had no add been answered, the loops above would have checked
  // nothing.
  EXPECT_GT(acked_adds.size(), 10u);
}

// A full disk, played by a file-size limit on the running server (SIGXFSZ ignored, so a write
// that would grow a file past it fails with EFBIG) set at the size of its largest file: a record
// larger than the space the log has zeroed ahead cannot be written. Such writes are refused, the
// server goes on serving, and once there is room again writes are answered and nothing answered
// is lost, across a kill -9.
TEST_F(ServerIngest, AFullDiskRefusesWritesAndTheServerKeepsServing) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
  testing::ProcessOptions o;
  o.env = {{"QUON_LOG", "info"}};
  // An ignored signal stays ignored across exec, and exec keeps the pid, so server->pid() is the
  // server itself and not the shell. $0 is the binary and $@ its options.
  auto server = std::make_unique<testing::Subprocess>(
      "/bin/sh",
      std::vector<std::string>{"-c", "trap '' XFSZ; exec \"$0\" \"$@\"", bin("quon_indexer_server"),
                               "--socket", socket_, "--data-dir", data_},
      o);
  // Also ends when the process has exited; the next line tells the two cases apart.
  ASSERT_TRUE(testing::eventually([&] { return !server->running() || can_connect(socket_); }));
  ASSERT_TRUE(server->running()) << server->stderr_so_far();
  const auto schema = json::parse(R"({"fields":[{"name":"id","type":"str"},{"name":"body","type":"text"},
                                                {"name":"blob","type":"text","indexed":false}]})")
                          .value();
  ok("db.create", {{"name", "db"}, {"schema", schema}, {"shards", 2}});
  auto add = [&](const std::string& id, const std::string& body, const std::string& blob = "") {
    json::Value doc = {{"id", id}, {"body", body}};
    if (!blob.empty()) doc["blob"] = blob;
    return rpc(socket_, "doc.add", {{"db", "db"}, {"document", doc}});
  };
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(add("pre" + std::to_string(i), "before").error.is_null());

  auto prlimit = [&](const std::string& value) {
    auto r = testing::run_process("/usr/bin/prlimit",
                                  {"--pid", std::to_string(server->pid()), "--fsize=" + value});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  std::uintmax_t largest = 0;
  for (auto it = fs::recursive_directory_iterator(fs::path(data_) / "db");
       it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) largest = std::max(largest, it->file_size());
  // The trailing colon sets the soft limit alone. The hard limit stays as it was, which lets the
  // soft one be raised again later.
  prlimit(std::to_string(largest + 4096) + ":");
  // 6,291,456 bytes in one document, against a limit 4096 bytes above the largest file.
  const std::string big(6 << 20, 'z');
  for (int i = 0; i < 3; ++i) {
    const std::string id = "full" + std::to_string(i);
    auto r = add(id, "during", big);
    EXPECT_FALSE(r.error.is_null()) << "answered while the disk was full: " << r.result.dump();
    // Code 0 comes from rpc() itself and would mean that the server went silent instead of
    // refusing.
    EXPECT_NE(r.error["code"], 0) << "no reply: " << r.error.dump();
    EXPECT_EQ(rpc(socket_, "doc.get", {{"db", "db"}, {"id", id}}).error["code"], -32004)
        << "a refused write is visible";
  }
  EXPECT_EQ(ok("search.query", {{"db", "db"}, {"query", {{"match", "before"}}}, {"limit", 0}})["total"], 10);
  EXPECT_EQ(ok("server.ping", json::Value::object())["status"], "pong");

  prlimit("unlimited:");
  // The last of the five carries the same large blob that was refused before, so it now has to
  // fit.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(add("post" + std::to_string(i), "after", i == 4 ? big : "").error.is_null()) << i;
  EXPECT_EQ(ok("search.query", {{"db", "db"}, {"query", {{"match", "after"}}}, {"limit", 0}})["total"], 5);
  server->signal(SIGKILL);
  server->wait();
  // This process must be gone before start() opens the same data directory.
  server.reset();

  start();
  const auto ids = all_ids("db");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(ids.count("pre" + std::to_string(i))) << i;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ids.count("post" + std::to_string(i))) << i;
  // 10 from before and 5 from after: none of the three refused writes may come back in recovery.
  EXPECT_EQ(ids.size(), 15u);
}

}  // namespace
}  // namespace quon::integration
