// A small cluster on loopback: shard nodes (servers with --remote-ports) and a router in front of
// them (--cluster). The router must answer as one server holding the same documents would, and
// keep answering, partly, when a shard's copies fail.

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "harness.hpp"

namespace quon::integration {
namespace {

using ::testing::HasSubstr;

const std::string kKey = "cluster-admin-key-0123456789";
// The nodes' remote readers take free ports of this range.
const std::string kReaderPorts = "20000-29999";

json::Value rpc(const std::string& socket, const std::string& method, const json::Value& params) {
  const json::Value req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  return raw_call(socket, http_post(req.dump())).body;
}

json::Value schema() {
  return json::Value::parse(R"({"fields":[{"name":"id","type":"str"},{"name":"title","type":"text"},
    {"name":"body","type":"text"},{"name":"letter","type":"str","fast":true},{"name":"n","type":"i64","fast":true}]})");
}

// The corpus with a facet and a number to filter and sort on.
json::Value documents() {
  json::Value docs = json::Value::array();
  std::int64_t n = 0;
  for (json::Value d : corpus()) {
    d["letter"] = d["title"].get<std::string>().substr(0, 1);
    // Every tenth without a number, where sorts put it.
    if (n % 10 != 9) d["n"] = n % 7;
    ++n;
    docs.push_back(std::move(d));
  }
  return docs;
}

// A process's command line, its arguments separated by spaces ("" once it is gone).
std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  return cmd;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(paren + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

/// A shard node: a server with a TCP door and remote readers.
class Node {
 public:
  // `port` 0: the system picks the door's port.
  explicit Node(const testing::TempDir& dir, const std::string& name, int port = 0) {
    const std::string keys = dir.write_file(name + ".keys", kKey + " admin\n");
    ::chmod(keys.c_str(), 0600);
    server_ = std::make_unique<ServerProcess>(
        dir.file(name + "/rpc.sock"), dir.file(name + "/data"),
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port), "--api-keys", keys,
                                 "--remote-ports", kReaderPorts});
  }
  [[nodiscard]] bool start() {
    if (!server_->wait_ready()) return false;
    port_ = door_port(*server_);
    return port_ != 0;
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ServerProcess& server() { return *server_; }
  // The pid of the xapian-tcpsrv serving `db` (from db.info's address).
  pid_t reader_pid(const std::string& db) {
    const json::Value info = rpc(server_->socket(), "db.info", {{"db", db}});
    const std::string where = info["result"]["remote"]["tcpsrv"].get<std::string>();
    const std::string port = where.substr(where.rfind(':') + 1);
    DIR* proc = ::opendir("/proc");
    pid_t found = 0;
    while (dirent* e = ::readdir(proc)) {
      std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      // The listener is this server's child: not a connection's fork of it, nor another node's
      // reader that lost the port.
      if (cmd.starts_with("xapian-tcpsrv --port " + port + " ") &&
          command_line(parent_of(std::atoi(e->d_name))).find(" " + server_->socket() + " ") !=
              std::string::npos)
        found = std::atoi(e->d_name);
    }
    ::closedir(proc);
    return found;
  }

 private:
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
};

/// A router over `shards` (each a list of nodes, primary first).
std::unique_ptr<ServerProcess> router(const testing::TempDir& dir,
                                      const std::vector<std::vector<Node*>>& shards,
                                      std::vector<std::string> extra = {}) {
  json::Value list = json::Value::array();
  for (const auto& copies : shards) {
    json::Value c = json::Value::array();
    for (Node* n : copies) c.push_back({{"url", n->url()}, {"key", kKey}});
    list.push_back({{"copies", c}});
  }
  const std::string file =
      dir.write_file("cluster.json", json::Value{{"timeout_ms", 500}, {"shards", list}}.dump());
  ::chmod(file.c_str(), 0600);
  extra.insert(extra.begin(), {"--cluster", file});
  return std::make_unique<ServerProcess>(dir.file("router/rpc.sock"), dir.file("router/data"), extra);
}

// Hits as (score to 9 digits, id), sorted: the order up to ties, which depend on document numbers.
std::vector<std::string> ranked(const json::Value& result) {
  std::vector<std::string> out;
  for (const auto& h : result["hits"]) {
    char score[32];
    std::snprintf(score, sizeof score, "%020.9f", h["score"].get<double>());
    json::Value rest = h;
    rest.erase("score");
    out.push_back(std::string(score) + " " + rest.dump());
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<Node>(dir_, "a");
    b_ = std::make_unique<Node>(dir_, "b");
    single_ = std::make_unique<ServerProcess>(dir_.file("one/rpc.sock"), dir_.file("one/data"));
    ASSERT_TRUE(a_->start());
    ASSERT_TRUE(b_->start());
    ASSERT_TRUE(single_->wait_ready());
    router_ = router(dir_, {{a_.get()}, {b_.get()}});
    ASSERT_TRUE(router_->wait_ready()) << router_->log();
  }
  // Creates "books" through the router and on the single server, with the same documents.
  void fill() {
    for (ServerProcess* s : {router_.get(), single_.get()}) {
      ASSERT_TRUE(rpc(s->socket(), "db.create", {{"name", "books"}, {"schema", schema()}, {"shards", 1}})
                      .contains("result"));
      const json::Value r = rpc(s->socket(), "doc.add_batch", {{"db", "books"}, {"documents", documents()}});
      ASSERT_EQ(r["result"]["failed"], 0) << r.dump();
    }
  }
  json::Value search(ServerProcess& s, json::Value params) {
    params["db"] = "books";
    return rpc(s.socket(), "search.query", params);
  }

  testing::TempDir dir_;
  std::unique_ptr<Node> a_, b_;
  std::unique_ptr<ServerProcess> single_, router_;
};

TEST_F(ClusterTest, SearchesAnswerAsOneServerHoldingTheSameDocuments) {
  fill();
  // Both nodes hold part of it.
  for (Node* n : {a_.get(), b_.get()}) {
    const json::Value info = rpc(n->server().socket(), "db.info", {{"db", "books"}});
    EXPECT_GT(info["result"]["num_docs"].get<int>(), 10) << info.dump();
    EXPECT_TRUE(info["result"]["remote"].contains("tcpsrv"));
  }
  const std::vector<json::Value> cases = {
      {{"query", {{"match", "rubbish"}}}},
      {{"query", {{"match", "decent customary mental attitude wealth"}}}, {"limit", 20}},  // a sentence
      {{"query", {{"match", "the man"}}}, {"limit", 20}},
      {{"query", {{"match", ""}}}, {"limit", 5}, {"offset", 10}, {"sort", {"n"}}},
      {{"query", {{"match", ""}}},
       {"limit", 15},
       {"offset", 85},
       {"sort", {{{"field", "n"}, {"order", "desc"}}}}},
      {{"query", {{"match", "the"}}}, {"sort", {{{"field", "letter"}, {"order", "desc"}}}}},
      {{"query", {{"match", "love OR death"}}}, {"highlight", true}},
      {{"query", {{"match", "wealth"}}}, {"filter", {{"n", {{"gte", 2}}}}}},
      {{"query", {{"match", "a"}}}, {"facets", {{"field", "letter"}}}, {"limit", 0}},
      {{"query", {{"match", "rubbsh"}}}},                                          // a typo
      {{"query", {{"match", "rubbsh wealht"}}}, {"typos", 0}, {"prefix", false}},  // nothing: a suggestion
      {{"query", {{"match", "abase"}}}, {"prefix", true}},                         // the last word completed
      {{"query", {{"match", "employer presence"}}}, {"suggest", true}, {"fields", {"title"}}},
      {{"query", {{"match", "title:abatis"}}}, {"explain", true}},
  };
  for (const json::Value& c : cases) {
    const json::Value one = search(*single_, c);
    const json::Value many = search(*router_, c);
    ASSERT_TRUE(one.contains("result")) << c.dump() << one.dump();
    ASSERT_TRUE(many.contains("result")) << c.dump() << many.dump() << router_->log();
    EXPECT_EQ(ranked(many["result"]), ranked(one["result"])) << c.dump();
    for (const char* member : {"total", "total_exact", "facets", "suggestion", "corrections"})
      EXPECT_EQ(many["result"].value(member, json::Value()), one["result"].value(member, json::Value()))
          << member << " of " << c.dump();
    EXPECT_FALSE(many["result"].contains("partial")) << c.dump();
  }
  // The database methods add up the nodes.
  const json::Value info = rpc(router_->socket(), "db.info", {{"db", "books"}});
  EXPECT_EQ(info["result"]["num_docs"], 100) << info.dump();
  const json::Value list = rpc(router_->socket(), "db.list", json::Value::object());
  EXPECT_EQ(list["result"]["databases"][0]["num_docs"], 100) << list.dump();
}

TEST_F(ClusterTest, WritesThroughTheRouterAreSearchableOnceAnswered) {
  fill();
  // The fixed clients work against the router as against one server.
  const CliRun found = cli(router_->socket(), {"search", "books", "rubbish", "--limit", "3"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_THAT(found.out_text, HasSubstr("devil-2"));
  for (int i = 0; i < 20; ++i) {
    const std::string id = "new-" + std::to_string(i);
    ASSERT_TRUE(rpc(router_->socket(), "doc.add",
                    {{"db", "books"}, {"document", {{"id", id}, {"title", "zyzzyva " + id}, {"body", "x"}}}})
                    .contains("result"));
    const json::Value r = search(*router_, {{"query", {{"match", "title:" + id}}}});
    ASSERT_EQ(r["result"]["total"], 1) << id << r.dump();
    EXPECT_EQ(rpc(router_->socket(), "doc.get", {{"db", "books"}, {"id", id}})["result"]["id"], id);
  }
  const json::Value deleted =
      rpc(router_->socket(), "doc.delete", {{"db", "books"}, {"ids", {"new-1", "nope", "new-2"}}});
  EXPECT_EQ(deleted["result"]["deleted"], 2) << deleted.dump();
  EXPECT_EQ(deleted["result"]["missing"], json::Value::parse(R"(["nope"])"));
  // An import with the control tool lands on both nodes, all of it searchable.
  const auto imported =
      testing::run_process(bin("quon_indexer_ctl"),
                           {"--socket", router_->socket(), "import", "--create", "--batch-size", "7", "devil",
                            std::string(QUON_SOURCE_DIR) + "/tests/integration/data/devil.jsonl"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(rpc(router_->socket(), "db.info", {{"db", "devil"}})["result"]["num_docs"], 100);
  for (Node* n : {a_.get(), b_.get()})
    EXPECT_GT(rpc(n->server().socket(), "db.info", {{"db", "devil"}})["result"]["num_docs"].get<int>(), 10);
  const json::Value all =
      rpc(router_->socket(), "search.query", {{"db", "devil"}, {"query", {{"match", ""}}}});
  EXPECT_EQ(all["result"]["total"], 100) << all.dump();

  const json::Value page = rpc(router_->socket(), "doc.scan", {{"db", "books"}, {"limit", 5}});
  ASSERT_EQ(page["result"]["docs"].size(), 5U) << page.dump();
  EXPECT_EQ(page["result"]["docs"][0]["id"], "devil-1");
  EXPECT_EQ(page["result"]["next"], "devil-12");
}

TEST_F(ClusterTest, AShardWithNoLiveCopyLeavesAPartialAnswerAndRefusesWrites) {
  fill();
  // Frozen: its reader accepts connections and never answers.
  const pid_t frozen = b_->reader_pid("books");
  ASSERT_GT(frozen, 0);
  ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
  const json::Value r = search(*router_, {{"query", {{"match", "rubbish"}}}});
  ::kill(frozen, SIGCONT);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["partial"], true);
  EXPECT_EQ(r["result"]["shards"], json::Value::parse(R"({"failed":[1],"total":2})"));

  // Killed: writes to its shard are refused naming it; the other shard's are taken.
  b_->server().kill9();
  std::string owned_by_b, owned_by_a;
  for (int i = 0; owned_by_a.empty() || owned_by_b.empty(); ++i) {
    const std::string id = "k" + std::to_string(i);
    const json::Value w = rpc(router_->socket(), "doc.add",
                              {{"db", "books"}, {"document", {{"id", id}, {"title", "zq" + id}}}});
    (w.contains("error") ? owned_by_b : owned_by_a) = id;
    if (w.contains("error")) {
      EXPECT_THAT(w["error"]["message"].get<std::string>(), HasSubstr("shard 1 is down"));
    }
  }
  const json::Value after = search(*router_, {{"query", {{"match", "title:zq" + owned_by_a}}}});
  EXPECT_EQ(after["result"]["total"], 1) << after.dump();
  EXPECT_EQ(after["result"]["partial"], true);
}

// Running, not a zombie left for a parent (or init) to reap.
bool alive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(ClusterNode, EachDatabaseHasARemoteReaderAsLongAsItAndTheServerLive) {
  testing::TempDir dir;
  Node node(dir, "n");
  ASSERT_TRUE(node.start());
  const std::string sock = node.server().socket();
  for (const char* db : {"kept", "dropped"})
    ASSERT_TRUE(
        rpc(sock, "db.create", {{"name", db}, {"schema", schema()}, {"shards", 2}}).contains("result"));
  ASSERT_TRUE(
      rpc(sock, "doc.add", {{"db", "kept"}, {"document", {{"id", "a"}, {"title", "t"}}}}).contains("result"));
  // Once db.commit has answered, the revision a remote reader finds holds it.
  ASSERT_EQ(rpc(sock, "db.commit", {{"name", "kept"}})["result"]["committed"], true);
  const json::Value info = rpc(sock, "db.info", {{"db", "kept"}});
  const json::Value revisions = info["result"]["remote"]["revisions"];
  ASSERT_EQ(revisions.size(), 2U) << info.dump();
  EXPECT_EQ(revisions[0].get<int>() + revisions[1].get<int>(), 1) << info.dump();

  const pid_t kept = node.reader_pid("kept");
  const pid_t dropped = node.reader_pid("dropped");
  ASSERT_TRUE(alive(kept));
  ASSERT_TRUE(alive(dropped));
  ASSERT_NE(kept, dropped);
  // A reader that dies is started again.
  ::kill(kept, SIGKILL);
  pid_t again = 0;
  EXPECT_TRUE(testing::eventually([&] {
    again = node.reader_pid("kept");
    return again != 0 && again != kept;
  }));
  // One whose database goes goes with it, and the others with the server.
  ASSERT_TRUE(rpc(sock, "db.delete", {{"name", "dropped"}}).contains("result"));
  EXPECT_TRUE(testing::eventually([&] { return !alive(dropped); }));
  ASSERT_TRUE(alive(again));
  node.server().stop();
  EXPECT_TRUE(testing::eventually([&] { return !alive(again); }));
}

TEST(ClusterNode, AKilledServerTakesItsReadersWithIt) {
  testing::TempDir dir;
  Node node(dir, "n");
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(
      rpc(node.server().socket(), "db.create", {{"name", "db"}, {"schema", schema()}}).contains("result"));
  const pid_t reader = node.reader_pid("db");
  ASSERT_TRUE(alive(reader));
  node.server().kill9();
  EXPECT_TRUE(testing::eventually([&] { return !alive(reader); }));
}

// A port free now on loopback.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ClusterRestart, ANodeRestartedAfterKillNineServesEveryWriteToSearches) {
  testing::TempDir dir;
  const int port = free_port();
  auto node = std::make_unique<Node>(dir, "n", port);
  ASSERT_TRUE(node->start());
  auto r = router(dir, {{node.get()}});
  ASSERT_TRUE(r->wait_ready());
  ASSERT_TRUE(rpc(r->socket(), "db.create", {{"name", "books"}, {"schema", schema()}}).contains("result"));
  auto add = [&](const std::string& id) {
    return rpc(r->socket(), "doc.add", {{"db", "books"}, {"document", {{"id", id}, {"title", "zq" + id}}}});
  };
  auto found = [&](const std::string& id) {
    const json::Value s =
        rpc(r->socket(), "search.query", {{"db", "books"}, {"query", {{"match", "title:zq" + id}}}});
    const json::Value result = s.is_object() ? s.value("result", json::Value()) : json::Value();
    return result.is_object() && result.value("total", 0) == 1 && !result.contains("partial");
  };
  ASSERT_TRUE(add("before").contains("result"));
  ASSERT_TRUE(found("before"));  // the router now holds connections to the node's reader
  const pid_t old_reader = node->reader_pid("books");
  node->server().kill9();
  node = std::make_unique<Node>(dir, "n", port);
  ASSERT_TRUE(node->start()) << node->server().log();
  // The readers the killed server left are gone; what was acknowledged before is kept, and what
  // is written now is found.
  EXPECT_TRUE(testing::eventually([&] { return !alive(old_reader); }));
  ASSERT_TRUE(add("after").contains("result"));
  EXPECT_TRUE(testing::eventually([&] { return found("after"); }));
  EXPECT_TRUE(found("before"));
}

// The router's own door: the same key rules as a server's, and a /metrics Prometheus reads.
TEST(ClusterRouter, ItsDoorKeepsTheKeyRulesAndItsMetricsParse) {
  testing::TempDir dir;
  Node node(dir, "n");
  ASSERT_TRUE(node.start());
  const std::string search_key = "router-search-key-0123456789";
  const std::string keys = dir.write_file("router.keys", search_key + " search\n" + kKey + " admin\n");
  ::chmod(keys.c_str(), 0600);
  auto r = router(dir, {{&node}}, {"--listen", "127.0.0.1:0", "--api-keys", keys});
  ASSERT_TRUE(r->wait_ready()) << r->log();
  const int port = door_port(*r);
  ASSERT_NE(port, 0) << r->log();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto call = [&](const std::string& key, const std::string& method, const json::Value& params) {
    const json::Value req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    std::vector<std::string> args = {"-H", "content-type: application/json", "--data-binary", req.dump()};
    if (!key.empty()) args.insert(args.begin(), {"-H", "Authorization: Bearer " + key});
    args.push_back(base + "/rpc");
    return curl(args);
  };
  EXPECT_EQ(call("", "db.list", json::Value::object()).status, "401");
  EXPECT_EQ(call(kKey, "db.create", {{"name", "books"}, {"schema", schema()}}).json["result"]["created"],
            true);
  const HttpReply refused = call(search_key, "db.delete", {{"name", "books"}});
  EXPECT_EQ(refused.json["error"]["code"], -32003) << refused.body;
  const HttpReply found = call(search_key, "search.query", {{"db", "books"}, {"query", {{"match", "x"}}}});
  EXPECT_EQ(found.json["result"]["total"], 0) << found.body;
  const HttpReply metrics = curl({"-H", "Authorization: Bearer " + search_key, base + "/metrics"});
  ASSERT_EQ(metrics.status, "200");
  EXPECT_THAT(metrics.body, HasSubstr("quon_router_shard_searches_total{shard=\"0\"} 1"));
  EXPECT_THAT(metrics.body, HasSubstr("quon_router_shard_round_trip_seconds_total{shard=\"0\"} "));
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    testing::ProcessOptions o;
    o.stdin_data = metrics.body;
    const auto check = testing::run_process("/usr/bin/promtool", {"check", "metrics"}, o);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }
}

TEST(ClusterCopies, ASearchGoesToAnotherCopyWhenOneFails) {
  testing::TempDir dir;
  Node x(dir, "x"), y(dir, "y");
  ASSERT_TRUE(x.start());
  ASSERT_TRUE(y.start());
  // Two copies of one shard: the same documents on both.
  for (Node* n : {&x, &y}) {
    ASSERT_TRUE(
        rpc(n->server().socket(), "db.create", {{"name", "books"}, {"schema", schema()}}).contains("result"));
    ASSERT_TRUE(rpc(n->server().socket(), "doc.add_batch", {{"db", "books"}, {"documents", documents()}})
                    .contains("result"));
    // Written past the router: the node's readers see it once committed.
    ASSERT_TRUE(rpc(n->server().socket(), "db.commit", {{"name", "books"}}).contains("result"));
  }
  auto r = router(dir, {{&x, &y}});
  ASSERT_TRUE(r->wait_ready());
  const json::Value params{{"db", "books"}, {"query", {{"match", "rubbish"}}}};
  const json::Value before = rpc(r->socket(), "search.query", params);
  ASSERT_TRUE(before.contains("result")) << before.dump();
  // The reader's whole group: it serves each connection from a fork of its own.
  const pid_t frozen = x.reader_pid("books");
  ASSERT_EQ(::kill(-frozen, SIGSTOP), 0);
  const json::Value during = rpc(r->socket(), "search.query", params);
  ::kill(-frozen, SIGCONT);
  EXPECT_EQ(ranked(during["result"]), ranked(before["result"])) << during.dump();
  EXPECT_FALSE(during["result"].contains("partial"));
  // Killed outright: the other copy still answers.
  x.server().kill9();
  ::kill(-frozen, SIGKILL);  // as when its machine goes: no fork of the reader answers either
  const json::Value killed = rpc(r->socket(), "search.query", params);
  EXPECT_EQ(ranked(killed["result"]), ranked(before["result"])) << killed.dump();
  const HttpReply metrics = curl({"--unix-socket", r->socket(), "http://localhost/metrics"});
  EXPECT_THAT(metrics.body, HasSubstr("quon_router_copy_up{shard=\"0\",copy=\"0\"} 0"));
}

}  // namespace
}  // namespace quon::integration
