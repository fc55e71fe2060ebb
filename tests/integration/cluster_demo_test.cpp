// scripts/cluster-demo.sh as a user runs it: a cluster of two nodes with a replica each and a
// router, used through the router with the fixed CLI, then stopped with nothing left running.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "harness.hpp"

namespace quon::integration {
namespace {

using ::testing::HasSubstr;

// How long start may take (it waits for every part to answer) and stop (quon_proc stops them all).
constexpr auto kDemoWait = std::chrono::seconds(120);

// The "name: value" lines start prints.
std::map<std::string, std::string> printed(const std::string& out) {
  std::map<std::string, std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (const auto colon = line.find(": "); colon != std::string::npos)
      lines[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return lines;
}

bool serves_a_cluster() {
  const auto help = testing::run_process(bin("quon_indexer_server"), {"--help"});
  return help.out.find("--cluster") != std::string::npos;
}

TEST(ClusterDemo, StartsACliUsableClusterAndStopsAllOfIt) {
  if (!fs::exists("/usr/bin/xapian-replicate-server")) GTEST_SKIP() << "needs xapian-tools";
  if (!serves_a_cluster()) GTEST_SKIP() << "this server has no --cluster";
  testing::TempDir dir;
  const std::string script = std::string(QUON_SOURCE_DIR) + "/scripts/cluster-demo.sh";
  testing::ProcessOptions o;
  o.inherit_env = true;
  o.env["BUILD_DIR"] = fs::path(bin("quon_indexer_server")).parent_path().parent_path().string();
  const std::string demo = dir.file("demo");

  struct Stop {
    std::string script, demo;
    testing::ProcessOptions o;
    ~Stop() { (void)testing::run_process(script, {"stop", demo}, o, kDemoWait); }
  } stop_anyway{script, demo, o};

  const auto started = testing::run_process(script, {"start", demo, "2"}, o, kDemoWait);
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  auto lines = printed(started.out);
  for (const char* name : {"router", "url", "key", "proc"}) ASSERT_TRUE(lines.contains(name)) << started.out;
  EXPECT_THAT(lines["url"], ::testing::StartsWith("http://127.0.0.1:"));

  // The fixed CLI against the router, as against one server.
  const std::string router = lines["router"];
  ASSERT_EQ(cli(router, {"db", "create", "books"}).exit_code, 0);
  for (const auto& doc : {R"({"id":"1","title":"dune","body":"sand and spice"})",
                          R"({"id":"2","title":"emma","body":"a match made in spice"})",
                          R"({"id":"3","title":"ulysses","body":"a day in dublin"})"}) {
    const auto added = cli(router, {"doc", "add", "books", doc});
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }
  const auto found = cli(router, {"search", "books", "spice"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  EXPECT_THAT(found.out_text, HasSubstr("dune"));
  EXPECT_THAT(found.out_text, HasSubstr("emma"));
  EXPECT_THAT(found.out_text, ::testing::Not(HasSubstr("ulysses")));

  // The door answers with the printed key.
  const auto door =
      curl({"-H", "Authorization: Bearer " + lines["key"], "-H", "content-type: application/json",
            "--data-binary", R"({"jsonrpc":"2.0","id":1,"method":"db.list"})", lines["url"] + "/rpc"});
  EXPECT_EQ(door.status, "200") << door.body;
  EXPECT_THAT(door.body, HasSubstr("books"));

  // With the primary of the first shard stopped, its replica answers for it once it has caught up.
  const auto call = [](const std::string& socket, const std::string& method, const json::Value& params) {
    const json::Value req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    return raw_call(socket, http_post(req.dump())).body;
  };
  json::Value copy;
  EXPECT_TRUE(testing::eventually([&] {
    copy = call(demo + "/sockets/replica-1.sock", "db.info", {{"db", "books"}});
    return copy["result"]["lag"] == 0 && copy["result"]["remote"].contains("tcpsrv");
  })) << copy.dump();
  const std::string proc = lines["proc"];
  EXPECT_TRUE(call(proc, "service.stop", {{"name", "node-1"}}).contains("result"));
  EXPECT_TRUE(testing::eventually([&] {
    return call(proc, "service.status", {{"name", "node-1"}})["result"]["state"] == "exited";
  }));
  const auto failed_over = curl({"-H", "Authorization: Bearer " + lines["key"], "-H",
                                 "content-type: application/json", "--data-binary",
                                 R"({"jsonrpc":"2.0","id":1,"method":"search.query","params":{"db":"books",)"
                                 R"("query":{"match":"spice"}}})",
                                 lines["url"] + "/rpc"});
  EXPECT_FALSE(failed_over.json["result"].contains("partial")) << failed_over.body;
  EXPECT_EQ(failed_over.json["result"]["total"], 2) << failed_over.body;

  const auto stopped = testing::run_process(script, {"stop", demo}, o, kDemoWait);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_TRUE(testing::eventually([&] { return processes_mentioning(demo).empty(); }))
      << processes_mentioning(demo).size() << " process(es) of the cluster left running";
}

}  // namespace
}  // namespace quon::integration
