// A replica node following a primary on loopback: it catches up with the primary's exact
// revisions after writes, serves its copy over xapian-tcpsrv, refuses writes, follows a primary
// that was killed with SIGKILL and started again (with every acknowledged write kept), and leaves
// no process behind when it stops or is killed.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <xapian.h>

#include <fstream>
#include <random>
#include <set>

#include "harness.hpp"

namespace quon::integration {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// How long a replica may take to reach a primary's revision (it looks every second).
constexpr auto kReplicaCatchUp = std::chrono::seconds(60);

const std::string kAdminKey = "admin-key-0123456789abcdef";
const std::string kSearchKey = "search-key-0123456789abcdef";

// Ports for servers come from below the range the kernel gives outgoing connections: a port it
// picked for port 0 may be taken by some connection's own end before the server binds it again.
constexpr int kLowestPort = 10000;
constexpr int kPortsTried = 1000;

bool can_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first of `count` consecutive ports that nothing holds now, or 0.
int free_ports(int count) {
  int ephemeral = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral;
  std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in(kLowestPort, std::max(kLowestPort + count, ephemeral - count - 1));
  for (int tries = 0; tries < kPortsTried; ++tries) {
    const int lo = in(pick);
    bool all = true;
    for (int p = lo; p < lo + count && all; ++p) all = can_bind(p);
    if (all) return lo;
  }
  return 0;
}

int free_port() {
  return free_ports(1);
}

// A few free ports: a server that finds one of them taken moves to the next.
std::string port_range() {
  const int lo = free_ports(10);
  return std::to_string(lo) + "-" + std::to_string(lo + 9);
}

std::string private_file(const testing::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.write_file(name, text);
  ::chmod(path.c_str(), 0600);
  return path;
}

struct Reply {
  json::Value result;
  json::Value error;
};

Reply rpc(const std::string& socket, const std::string& method, json::Value params) {
  json::Value req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
  auto raw = raw_call(socket, http_post(req.dump()));
  Reply r;
  if (raw.body.contains("result")) r.result = raw.body["result"];
  if (raw.body.contains("error")) r.error = raw.body["error"];
  if (r.result.is_null() && r.error.is_null()) r.error = {{"code", 0}, {"message", "no reply: " + raw.text}};
  return r;
}

// The revisions of a primary's shards once they have committed `docs` documents between them
// (its writers commit off the acknowledgment path, within a few seconds), read from its data
// directory; empty when they did not.
std::vector<std::uint64_t> committed_revisions(const fs::path& db_dir, int shards, Xapian::doccount docs) {
  std::vector<std::uint64_t> out;
  const bool committed = testing::eventually([&] {
    out.clear();
    Xapian::doccount total = 0;
    for (int i = 0; i < shards; ++i) {
      const fs::path shard = db_dir / (shards == 1 ? std::string("xapian") : "xapian-" + std::to_string(i));
      Xapian::Database db(shard.string());
      out.push_back(db.get_revision());
      total += db.get_doccount();
    }
    return total == docs;
  });
  if (!committed) out.clear();
  return out;
}

// A primary node (server with a TCP door and xapian-replicate-server on its data directory) and a
// replica node following it, on ports chosen free.
class ReplicaNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(bin("quon_indexer_server"))) GTEST_SKIP() << "needs " << bin("quon_indexer_server");
    if (!fs::exists("/usr/bin/xapian-replicate")) GTEST_SKIP() << "needs xapian-tools";
    keys_ = private_file(dir_, "keys", kAdminKey + " admin\n" + kSearchKey + " search\n");
    replica_key_ = private_file(dir_, "replica.key", kSearchKey + "\n");
    primary_port_ = free_port();
    replicate_port_ = free_port();
    primary_ports_ = port_range();
    replica_ports_ = port_range();
    start_primary();
    replicate_server_ = std::make_unique<testing::Subprocess>(
        "/usr/bin/xapian-replicate-server",
        std::vector<std::string>{"-I", "127.0.0.1", "-p", std::to_string(replicate_port_),
                                 dir_.file("primary")},
        testing::ProcessOptions{});
    start_replica();
  }

  void TearDown() override {
    replica_.reset();
    primary_.reset();
    if (replicate_server_) {
      replicate_server_->signal(SIGTERM);
      (void)replicate_server_->wait();
    }
  }

  void start_primary() {
    primary_.reset();
    primary_ = std::make_unique<ServerProcess>(
        dir_.file("p.sock"), dir_.file("primary"),
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(primary_port_), "--api-keys",
                                 keys_, "--remote-ports", primary_ports_});
    ASSERT_TRUE(primary_->wait_ready()) << primary_->log();
  }

  void start_replica() {
    replica_ = std::make_unique<ServerProcess>(
        dir_.file("r.sock"), dir_.file("replica"),
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--api-keys", keys_, "--replica-of",
                                 "http://127.0.0.1:" + std::to_string(primary_port_), "--replica-key-file",
                                 replica_key_, "--replicate-from",
                                 "127.0.0.1:" + std::to_string(replicate_port_), "--remote-ports",
                                 replica_ports_});
    ASSERT_TRUE(replica_->wait_ready()) << replica_->log();
  }

  json::Value ok(const std::string& socket, const std::string& method, json::Value params) {
    auto r = rpc(socket, method, std::move(params));
    EXPECT_TRUE(r.error.is_null()) << method << ": " << r.error.dump();
    return r.result;
  }

  void create(const std::string& db, int shards) {
    ok(primary_->socket(), "db.create",
       {{"name", db},
        {"shards", shards},
        {"schema",
         {{"fields", {{{"name", "id"}, {"type", "str"}}, {{"name", "title"}, {"type", "text"}}}}}}});
  }

  void add(const std::string& db, int from, int to) {
    json::Value docs = json::Value::array();
    for (int i = from; i < to; ++i)
      docs.push_back({{"id", "d" + std::to_string(i)}, {"title", "word" + std::to_string(i) + " common"}});
    const auto r = ok(primary_->socket(), "doc.add_batch", {{"db", db}, {"documents", docs}});
    ASSERT_EQ(r.value("failed", -1), 0) << r.dump();
  }

  // Waits until the replica's copy of `db` is at the primary's revisions once it has committed
  // `docs` documents, and returns its db.info.
  json::Value caught_up(const std::string& db, int shards, Xapian::doccount docs) {
    const auto wanted = committed_revisions(dir_.path() / "primary" / db, shards, docs);
    EXPECT_FALSE(wanted.empty()) << "the primary did not commit " << docs << " documents\n"
                                 << primary_->log();
    json::Value info;
    const bool reached = testing::eventually(
        [&] {
          auto r = rpc(replica_->socket(), "db.info", {{"db", db}});
          info = r.result.is_null() ? r.error : r.result;
          if (r.result.is_null()) return false;
          const auto& revs = r.result["remote"]["revisions"];
          if (revs.size() != wanted.size()) return false;
          for (std::size_t i = 0; i < wanted.size(); ++i)
            if (!revs[i].is_number() || revs[i].get<std::uint64_t>() != wanted[i]) return false;
          return !r.result["remote"]["tcpsrv"].is_null();
        },
        kReplicaCatchUp);
    EXPECT_TRUE(reached) << "the replica did not reach " << json::Value(wanted).dump() << ": " << info.dump()
                         << "\n"
                         << replica_->log();
    return info;
  }

  testing::TempDir dir_;
  std::string keys_, replica_key_, primary_ports_, replica_ports_;
  int primary_port_ = 0, replicate_port_ = 0;
  std::unique_ptr<ServerProcess> primary_, replica_;
  std::unique_ptr<testing::Subprocess> replicate_server_;
};

// How many documents the copy served by the replica's xapian-tcpsrv holds.
Xapian::doccount served(const std::string& tcpsrv) {
  const auto colon = tcpsrv.rfind(':');
  Xapian::Database db = Xapian::Remote::open(
      tcpsrv.substr(0, colon), static_cast<unsigned>(std::stoi(tcpsrv.substr(colon + 1))), 10000);
  return db.get_doccount();
}

TEST_F(ReplicaNodes, CatchesUpWithEachCommitAndServesItsCopy) {
  create("books", 2);
  for (const auto& [from, to] : {std::pair{0, 50}, {50, 51}, {51, 300}}) {
    add("books", from, to);
    const auto info = caught_up("books", 2, to);
    EXPECT_EQ(info.value("num_docs", 0), to) << info.dump();
    EXPECT_EQ(info["replica_of"], "http://127.0.0.1:" + std::to_string(primary_port_));
    // At the primary's revisions, it is behind by nothing.
    EXPECT_EQ(info["lag"], 0) << info.dump();
    EXPECT_EQ(served(info["remote"]["tcpsrv"].get<std::string>()), static_cast<Xapian::doccount>(to));
  }
  // Its /metrics says so too, for a Prometheus watching the lag.
  const auto metrics =
      raw_call(replica_->socket(), "GET /metrics HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n")
          .text;
  EXPECT_THAT(metrics, HasSubstr("quon_replica_lag_revisions{db=\"books\"} 0\n"));
  EXPECT_THAT(metrics, HasSubstr("quon_replica_primary_up 1\n"));

  // The replica lists what it copies and takes no writes, naming where they go.
  const auto list = ok(replica_->socket(), "db.list", json::Value::object());
  EXPECT_EQ(list["databases"], json::parse(R"([{"name":"books","num_docs":300}])").value());
  for (const auto& [method, params] : std::vector<std::pair<std::string, json::Value>>{
           {"doc.add", {{"db", "books"}, {"document", {{"id", "x"}, {"title", "t"}}}}},
           {"doc.delete", {{"db", "books"}, {"id", "d1"}}},
           {"db.create", {{"name", "more"}, {"schema", {{"fields", json::Value::array()}}}}},
           {"db.delete", {{"name", "books"}}}}) {
    const auto r = rpc(replica_->socket(), method, params);
    EXPECT_EQ(r.error.value("code", 0), -32005) << method << ": " << r.error.dump();
    EXPECT_THAT(r.error.value("message", ""), HasSubstr("127.0.0.1:" + std::to_string(primary_port_)))
        << method;
  }

  // A database deleted on the primary goes from the replica too.
  ok(primary_->socket(), "db.delete", {{"name", "books"}});
  EXPECT_TRUE(testing::eventually(
      [&] { return ok(replica_->socket(), "db.list", json::Value::object())["databases"].empty(); },
      kReplicaCatchUp));
}

TEST_F(ReplicaNodes, FollowsAPrimaryRestartedAfterSigkillWithEveryAcknowledgedWrite) {
  create("ledger", 2);
  add("ledger", 0, 100);
  caught_up("ledger", 2, 100);

  // Writes acknowledged one by one, then the primary dies without a chance to commit.
  std::vector<std::string> acknowledged;
  for (int i = 100; i < 160; ++i) {
    const std::string id = "d" + std::to_string(i);
    auto r = rpc(primary_->socket(), "doc.add",
                 {{"db", "ledger"}, {"document", {{"id", id}, {"title", "late common"}}}});
    if (r.error.is_null()) acknowledged.push_back(id);
  }
  ASSERT_EQ(acknowledged.size(), 60u);
  primary_->kill9();
  start_primary();

  for (const auto& id : acknowledged) {
    const auto r = rpc(primary_->socket(), "doc.get", {{"db", "ledger"}, {"id", id}});
    EXPECT_TRUE(r.error.is_null()) << id << ": " << r.error.dump();
  }
  add("ledger", 160, 200);
  const auto info = caught_up("ledger", 2, 200);
  EXPECT_EQ(info.value("num_docs", 0), 200) << info.dump();
  EXPECT_EQ(served(info["remote"]["tcpsrv"].get<std::string>()), 200u);
}

TEST_F(ReplicaNodes, LeavesNothingRunningWhenStoppedOrKilled) {
  create("a", 1);
  add("a", 0, 10);
  caught_up("a", 1, 10);
  const std::string copies = dir_.file("replica");
  // xapian-replicate and xapian-tcpsrv run for the copy, named by its directory.
  EXPECT_GE(processes_mentioning(copies + "/a/xapian").size(), 2u);

  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "SIGTERM");
    if (kill) {
      start_replica();
      caught_up("a", 1, 10);
      replica_->kill9();
    } else {
      const auto r = replica_->stop();
      EXPECT_EQ(r.exit_code, 0) << replica_->log();
    }
    EXPECT_TRUE(testing::eventually([&] { return processes_mentioning(copies + "/a/xapian").empty(); }))
        << "left running: " << processes_mentioning(copies + "/a/xapian").size();
  }
}

TEST(ReplicaOptions, AReplicaNeedsItsPrimaryItsKeyAndWhereToCopyFrom) {
  testing::TempDir dir;
  const std::string keys = private_file(dir, "keys", kAdminKey + " admin\n");
  const std::string open_key = dir.write_file("open.key", kSearchKey + "\n");
  ::chmod(open_key.c_str(), 0644);
  const std::vector<std::string> door = {"--listen", "127.0.0.1:0", "--api-keys", keys};
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no key file",
       {"--replica-of", "http://127.0.0.1:1", "--replicate-from", "127.0.0.1:2", "--remote-ports", "3-4"},
       2,
       "--replica-of needs"},
      {"replica options without --replica-of", {"--replicate-from", "127.0.0.1:2"}, 2, "add --replica-of"},
      {"a key file others may read",
       {"--replica-of", "http://127.0.0.1:1", "--replica-key-file", open_key, "--replicate-from",
        "127.0.0.1:2", "--remote-ports", "3-4"},
       1,
       "chmod 600"},
      {"a replication source without its port",
       {"--replica-of", "http://127.0.0.1:1", "--replica-key-file", keys, "--replicate-from", "127.0.0.1",
        "--remote-ports", "3-4"},
       1,
       "--replicate-from must be HOST:PORT"},
      {"a primary that is not an http:// URL",
       {"--replica-of", "127.0.0.1:1", "--replica-key-file", keys, "--replicate-from", "127.0.0.1:2",
        "--remote-ports", "3-4"},
       1,
       "must start with http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--socket", dir.file("s.sock"), "--data-dir", dir.file("data")};
    args.insert(args.end(), door.begin(), door.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = testing::run_process(bin("quon_indexer_server"), args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace quon::integration
