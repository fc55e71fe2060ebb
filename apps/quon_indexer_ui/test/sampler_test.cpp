/*
 * Feeds fixed metrics text to the parser, bucket lists to the quantile function and a timed series
 * of reads to the history, then checks the samples, numbers and JSON points that come out. Times
 * are passed in by hand, so no test sleeps. The history turns running totals into rates by
 * comparing a read with the one before it, so the order of the record calls is part of each
 * history test.
 */
#include "sampler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quon::ui {
namespace {

using namespace std::chrono_literals;

TEST(MetricsText, SamplesWithLabelsAreReadAndTheRestSkipped) {
  // Four of the ten lines are samples. The comments, the blank line, the label whose quote is not
  // closed and the values that are not numbers are dropped without losing the lines after them.
  // The second sample ends in CRLF, which must not spoil its number.
  const auto samples = parse_metrics(
      "# HELP quon_databases Databases open now.\n"
      "# TYPE quon_databases gauge\n"
      "quon_databases 2\n"
      "quon_database_documents{db=\"a \\\"q\\\" \\\\ b\"} 12 1700000000000\r\n"
      "quon_rpc_request_duration_seconds_bucket{method=\"doc.get\",le=\"+Inf\"} 3\n"
      "not a sample\n"
      "broken{db=\"x} 1\n"
      "quon_x{db=\"y\"} notanumber\n"
      "\n"
      "quon_sum 0.25\n");
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].name, "quon_databases");
  EXPECT_EQ(samples[0].value, 2);
  EXPECT_EQ(samples[1].labels.at("db"), "a \"q\" \\ b");
  EXPECT_EQ(samples[1].value, 12) << "the timestamp after the value is not the value";
  EXPECT_EQ(samples[2].labels.at("le"), "+Inf");
  EXPECT_EQ(samples[2].labels.at("method"), "doc.get");
  EXPECT_EQ(samples[3].value, 0.25);
}

TEST(MetricsText, QuantilesInterpolateInsideTheirBucket) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double q;
    // Pairs of upper bound and cumulative count, in rising order, so the count of the last pair is
    // the total.
    std::vector<std::pair<double, double>> buckets;
    std::optional<double> expected;
  };
  // The rank is q times the total. For the second bucket it is 0.5 * 6 = 3; two requests lie below
  // 0.01, so it is 1 of the 4 in that bucket: 0.01 + 0.09 / 4 = 0.0325. Rank 99 of 100 falls in
  // the +Inf bucket, which has no upper end to interpolate to, so the highest finite bound is the
  // answer.
  const std::vector<Case> cases = {
      {"no requests", 0.5, {{0.001, 0}, {inf, 0}}, std::nullopt},
      {"nothing at all", 0.5, {}, std::nullopt},
      {"half of the first bucket", 0.5, {{0.01, 10}, {0.1, 10}, {inf, 10}}, 0.005},
      {"inside the second bucket", 0.5, {{0.01, 2}, {0.1, 6}, {inf, 6}}, 0.01 + 0.09 * (3.0 - 2) / 4},
      {"past the last bound", 0.99, {{0.01, 1}, {0.1, 1}, {inf, 100}}, 0.1},
      {"empty buckets on the way are skipped",
       0.99,
       {{0.01, 0}, {0.1, 0}, {1, 4}, {inf, 4}},
       0.1 + 0.9 * 0.99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = histogram_quantile(c.q, c.buckets);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-12);
    }
  }
}

// The server's text for `requests` calls of search.query so far, `fast` of them under 1 ms and the
// rest under 100 ms, with two databases.
std::string scrape(int requests, int fast, int docs_a, int docs_b) {
  const std::string n = std::to_string(requests);
  // Buckets are cumulative, so the 0.1 and +Inf buckets both hold the full number of requests.
  return "quon_rpc_requests_total{method=\"search.query\",outcome=\"ok\"} " + n +
         "\n"
         "quon_rpc_request_duration_seconds_bucket{method=\"search.query\",le=\"0.001\"} " +
         std::to_string(fast) +
         "\n"
         "quon_rpc_request_duration_seconds_bucket{method=\"search.query\",le=\"0.1\"} " +
         n +
         "\n"
         "quon_rpc_request_duration_seconds_bucket{method=\"search.query\",le=\"+Inf\"} " +
         n +
         "\n"
         "quon_databases 2\n"
         "quon_database_documents{db=\"a\"} " +
         std::to_string(docs_a) + "\nquon_database_documents{db=\"b\"} " + std::to_string(docs_b) +
         "\nquon_database_disk_bytes{db=\"a\"} 1000\nquon_database_disk_bytes{db=\"b\"} 24\n";
}

TEST(MetricsHistory, RatesAndQuantilesAreOverTheIntervalBetweenReads) {
  MetricsHistory h;
  const auto t0 = MetricsHistory::Clock::time_point(1000s);
  h.record(t0, scrape(100, 100, 5, 1));
  // 50 more calls in 5 s: 10 under 1 ms, 40 slower. The 100 before do not count.
  h.record(t0 + 5s, scrape(150, 110, 7, 1));
  const auto points = h.to_json()["points"];
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0]["t"], 1000000);
  EXPECT_FALSE(points[0].contains("rps")) << "a first read has nothing to compare with";
  EXPECT_EQ(points[0]["documents"], 6);
  // (150 - 100) calls / 5 s = 10.
  EXPECT_EQ(points[1]["rps"], 10);
  EXPECT_EQ(points[1]["documents"], 8);
  EXPECT_EQ(points[1]["disk_bytes"], 1024);
  const auto& lat = points[1]["latency"]["search.query"];
  // The bucket differences are 10 and 50, so the median has rank 25, which is 15 of the 40 slower
  // calls: 0.001 + 0.099 * 0.375 = 0.038125. The totals since the start would put it under 1 ms
  // instead.
  EXPECT_NEAR(lat["p50"].get<double>(), 0.001 + 0.099 * (25.0 - 10) / 40, 1e-12);
  EXPECT_NEAR(lat["p99"].get<double>(), 0.001 + 0.099 * (49.5 - 10) / 40, 1e-12);
}

TEST(MetricsHistory, FailedReadsAreGapsAndRestartsAreNotNegativeRates) {
  MetricsHistory h;
  const auto t0 = MetricsHistory::Clock::time_point(1000s);
  h.record(t0, scrape(100, 100, 5, 1));
  h.record(t0 + 5s, std::nullopt);
  h.record(t0 + 10s, scrape(120, 120, 5, 1));  // after a gap: no baseline
  h.record(t0 + 15s, scrape(3, 3, 5, 1));      // the server restarted: counters went down
  // The first read after the restart is the new baseline: (13 - 3) / 5 s = 2.
  h.record(t0 + 20s, scrape(13, 13, 5, 1));
  // This read succeeds, so documents and disk use are reported as 0, not left out as in a gap.
  h.record(t0 + 25s, "quon_databases 0\n");  // no databases left
  const auto points = h.to_json()["points"];
  ASSERT_EQ(points.size(), 6u);
  EXPECT_EQ(points[1].size(), 1u) << points[1].dump() << ": only the time";
  EXPECT_FALSE(points[2].contains("rps"));
  EXPECT_FALSE(points[3].contains("rps"));
  EXPECT_FALSE(points[3].contains("latency"));
  EXPECT_EQ(points[4]["rps"], 2);
  EXPECT_TRUE(points[4]["latency"].contains("search.query"));
  EXPECT_EQ(points[5]["documents"], 0);
  EXPECT_EQ(points[5]["disk_bytes"], 0);
}

TEST(MetricsHistory, KeepsTheLastWindowOnly) {
  MetricsHistory h;
  const auto t0 = MetricsHistory::Clock::time_point(100000s);
  const auto steps = kSampleWindow / kSampleInterval;
  // Records twice the window, so that the older half has to be dropped.
  for (int i = 0; i <= 2 * steps; ++i) h.record(t0 + i * kSampleInterval, scrape(i, i, 1, 1));
  const auto j = h.to_json();
  const auto& points = j["points"];
  // Both ends of the window are kept, hence one point more than there are intervals.
  EXPECT_EQ(points.size(), static_cast<std::size_t>(steps + 1));
  const auto newest = std::chrono::duration_cast<std::chrono::milliseconds>(
      (t0 + 2 * steps * kSampleInterval).time_since_epoch());
  EXPECT_EQ(points.back()["t"], newest.count());
  EXPECT_EQ(points.front()["t"].get<std::int64_t>(),
            newest.count() - std::chrono::duration_cast<std::chrono::milliseconds>(kSampleWindow).count());
  EXPECT_EQ(j["interval_s"], kSampleInterval.count());
}

}  // namespace
}  // namespace quon::ui
