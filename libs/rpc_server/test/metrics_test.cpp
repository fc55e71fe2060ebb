// GCC flags Asio's inlined scheduler internals as potential null dereferences (a false positive).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "quon/rpc_server/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quon/rpc_server/replay.hpp>
#include <string>

#include "test_support.hpp"

namespace quon::rpc_server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records five requests, then checks the rendered text. Outcome is "ok" for code 0 and the code
// itself otherwise. An unknown name is counted as "unknown" and an empty one as "invalid", so
// clients can't create labels by inventing method names.
TEST(Metrics, TextFormatEscapesLabelsAndHistogramsAreCumulative) {
  RequestMetrics m;
  using ms = std::chrono::milliseconds;
  // The three `db.list` durations fall into different buckets. Each bucket also counts the faster
  // requests, so 0.0005 holds 1, 0.005 holds 2 and 5 holds 3, the same as +Inf and the count.
  m.record("db.list", true, 0, ms(0));
  m.record("db.list", true, 0, ms(3));
  m.record("db.list", true, -32602, ms(3000));
  m.record("x\"y\\z\nw", false, -32601, ms(1));
  m.record("", false, -32700, ms(1));
  MetricsWriter w;
  m.write(w);
  const std::string t = w.text();
  EXPECT_THAT(t, StartsWith("# HELP quon_rpc_requests_total "));
  EXPECT_THAT(t, HasSubstr("\n# TYPE quon_rpc_requests_total counter\n"));
  EXPECT_THAT(t, HasSubstr("quon_rpc_requests_total{method=\"db.list\",outcome=\"ok\"} 2\n"));
  EXPECT_THAT(t, HasSubstr("quon_rpc_requests_total{method=\"db.list\",outcome=\"-32602\"} 1\n"));
  EXPECT_THAT(t, HasSubstr("quon_rpc_requests_total{method=\"unknown\",outcome=\"-32601\"} 1\n"))
      << "a method the table lacks never becomes a label of its own";
  EXPECT_THAT(t, HasSubstr("quon_rpc_requests_total{method=\"invalid\",outcome=\"-32700\"} 1\n"));
  EXPECT_THAT(t, HasSubstr("quon_rpc_request_duration_seconds_bucket{method=\"db.list\",le=\"0.0005\"} 1\n"));
  EXPECT_THAT(t, HasSubstr("quon_rpc_request_duration_seconds_bucket{method=\"db.list\",le=\"0.005\"} 2\n"));
  EXPECT_THAT(t, HasSubstr("quon_rpc_request_duration_seconds_bucket{method=\"db.list\",le=\"5\"} 3\n"));
  EXPECT_THAT(t, HasSubstr("quon_rpc_request_duration_seconds_bucket{method=\"db.list\",le=\"+Inf\"} 3\n"));
  EXPECT_THAT(t, HasSubstr("quon_rpc_request_duration_seconds_count{method=\"db.list\"} 3\n"));

  // Escaping is checked on the writer directly, because the odd name recorded above ends up as
  // "unknown" and doesn't reach a label. Quote, backslash and newline each become a two-character
  // escape.
  MetricsWriter labels;
  labels.sample("m", {{"a", "x\"y\\z\nw"}}, std::uint64_t{1});
  EXPECT_EQ(labels.text(), "m{a=\"x\\\"y\\\\z\\nw\"} 1\n");
}

TEST(Metrics, GetMetricsIsServedOnlyWhenTheTableHasARenderer) {
  MethodTable table = test::sample_table();
  const std::string get = "GET /metrics HTTP/1.1\r\nhost: x\r\n\r\n";
  auto without = test::run(replay(table, {}, {PeerEvent::send(get)}));
  ASSERT_TRUE(without);
  EXPECT_THAT(without->written, StartsWith("HTTP/1.1 404 Not Found\r\n"));

  table.serve_metrics([]() -> boost::asio::awaitable<std::string> { co_return "m 1\n"; });
  // Both requests go over one connection, so the 405 status line must directly follow the body "m
  // 1\n". Here the permitted method is GET, the reverse of `/rpc`.
  auto with = test::run(
      replay(table, {}, {PeerEvent::send(get + "POST /metrics HTTP/1.1\r\ncontent-length: 0\r\n\r\n")}));
  ASSERT_TRUE(with);
  EXPECT_THAT(with->written,
              StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  EXPECT_THAT(with->written, HasSubstr("\r\n\r\nm 1\nHTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_THAT(with->written, HasSubstr("Allow: GET\r\n"));
}

}  // namespace
}  // namespace quon::rpc_server
