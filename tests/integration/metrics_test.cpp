// GET /metrics of a running search server: the Prometheus text parses and its counters move.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "harness.hpp"

namespace quon::integration {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sample name with labels -> value; fails the test on any line that is not a comment or a sample.
std::map<std::string, double> scrape(const std::string& socket) {
  RawClient c(socket, kMaxTestWaitTime);
  EXPECT_TRUE(c.connected());
  // The request asks for the connection to be closed after the reply, so the body can be taken as
  // whatever arrives before the end of the stream. Its length is not checked against any header.
  c.send("GET /metrics HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n");
  const std::string reply = c.read_all();
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("Content-Type: text/plain; version=0.0.4"));
  const auto body_at = reply.find("\r\n\r\n");
  std::map<std::string, double> samples;
  // The expectations above do not stop the function, so a broken reply ends here with an empty
  // map. A caller's at() then throws, and the test fails at that lookup too.
  if (body_at == std::string::npos) return samples;
  // Group 1 is the name with its label block and group 5 the value; groups 2 to 4 exist only for
  // repetition. Both patterns are static, so polling does not compile them again.
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})?) (\S+)$)");
  static const std::regex comment(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*$)");
  std::istringstream in(reply.substr(body_at + 4));
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, comment)) continue;
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    // The label block is part of the key exactly as printed, so lookups depend on label order and
    // quoting. If a sample is repeated, the later value wins. Text that is not a number makes
    // std::stod throw.
    samples[m[1]] = m[5] == "+Inf" ? 1e300 : std::stod(m[5]);
  }
  return samples;
}

TEST(ServerMetrics, ParseAndTheirCountersMove) {
  testing::TempDir dir;
  ServerProcess server(dir.file("s/rpc.sock"), dir.file("data"));
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const std::string& sock = server.socket();
  ASSERT_EQ(cli(sock, {"db", "create", "m"}).exit_code, 0);
  // Exact counts can be expected because the server is new and has its own data directory: the
  // single create above is the one db.create it has counted.
  const auto before = scrape(sock);
  EXPECT_EQ(before.at("quon_databases"), 1);
  EXPECT_EQ(before.at(R"(quon_database_documents{db="m"})"), 0);
  EXPECT_EQ(before.at(R"(quon_rpc_requests_total{method="db.create",outcome="ok"})"), 1);

  ASSERT_EQ(cli(sock, {"doc", "add", "m", R"({"id":"a","title":"x","body":"y"})"}).exit_code, 0);
  ASSERT_EQ(cli(sock, {"doc", "add", "m", R"({"id":"b","title":"x","body":"y"})"}).exit_code, 0);
  (void)raw_call(sock, http_post(R"({"jsonrpc":"2.0","method":"no.such","id":1})"));
  (void)raw_call(sock,
                 http_post(R"({"jsonrpc":"2.0","method":"doc.get","params":{"db":"m","id":"zz"},"id":2})"));
  const auto after = scrape(sock);
  EXPECT_EQ(after.at(R"(quon_rpc_requests_total{method="doc.add",outcome="ok"})"), 2);
  // The name sent was no.such, but the label reads "unknown": unrecognised methods share one
  // series.
  EXPECT_EQ(after.at(R"(quon_rpc_requests_total{method="unknown",outcome="-32601"})"), 1);
  EXPECT_EQ(after.at(R"(quon_rpc_requests_total{method="doc.get",outcome="-32004"})"), 1);
  EXPECT_EQ(after.at(R"(quon_rpc_request_duration_seconds_count{method="doc.add"})"), 2);
  // Buckets are cumulative, so the +Inf bucket must equal the count above: two adds, 2 in both.
  EXPECT_EQ(after.at(R"(quon_rpc_request_duration_seconds_bucket{method="doc.add",le="+Inf"})"), 2);
  EXPECT_EQ(after.at(R"(quon_documents_added_total{db="m"})"), 2);
  EXPECT_EQ(after.at(R"(quon_database_documents{db="m"})"), 2);
  // Index commits follow the acknowledgments, once the writes go idle.
  EXPECT_TRUE(testing::eventually([&] { return scrape(sock).at(R"(quon_commits_total{db="m"})") >= 1; }));
  // A new scrape is needed, since `after` may have been taken before the first commit was timed.
  EXPECT_GT(scrape(sock).at(R"(quon_commit_duration_seconds_sum{db="m"})"), 0);
  EXPECT_GT(after.at(R"(quon_database_disk_bytes{db="m"})"), 0);
  EXPECT_GE(after.at("quon_open_connections"), 1) << "the scrape's own connection";
}

TEST(ServerMetrics, InfoLogHasOneLinePerWriteBatch) {
  testing::TempDir dir;
  ServerProcess server(dir.file("s/rpc.sock"), dir.file("data"));
  ASSERT_TRUE(server.wait_ready()) << server.log();
  ASSERT_EQ(cli(server.socket(), {"db", "create", "m"}).exit_code, 0);
  // The batch holds two objects and the bare number 7, which gives the 2 added and 1 failed
  // expected in the log. The log is polled because its line may appear later than the reply.
  const auto r =
      raw_call(server.socket(),
               http_post(R"({"jsonrpc":"2.0","method":"doc.add_batch","params":{"db":"m","documents":[)"
                         R"({"id":"a","title":"x"},{"id":"b","title":"y"},7]},"id":1})"));
  ASSERT_EQ(r.status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(testing::eventually([&] {
    return server.log().find("info: doc.add_batch into m from pid ") != std::string::npos;
  })) << server.log();
  EXPECT_THAT(server.log(), HasSubstr(": 2 added, 1 failed, committed in "));
}

}  // namespace
}  // namespace quon::integration
