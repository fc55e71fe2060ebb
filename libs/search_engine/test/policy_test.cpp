// The write path's rules on a fixed clock: each case gives what a thread knows and the time, and
// what the rule decides.
#include "policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "storage_format.hpp"

namespace quon::search_engine::detail::policy {
namespace {

using namespace std::chrono_literals;

// Checks the rules for committing, answering, retrying, compacting and sharding by calling them
// directly with hand-built inputs, so no engine or shard thread runs. The current time is an
// argument: cases are offsets from t0 and nothing sleeps. The tests share only this constant, so
// their order does not matter. At 1000 hours past the clock's epoch, t0 leaves room to subtract an
// hour and stay later than a default-constructed time_point.
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);

TEST(WritePolicy, WhenAShardCommits) {
  const CommitRule rule;  // 200 ms idle, 3 s interval, 20,000 documents, writes of 1 wait while searched
  // The offsets in the table are worked out from these defaults, so a changed default stops the
  // test here instead of failing scattered cases.
  ASSERT_EQ(rule.idle, 200ms);
  ASSERT_EQ(rule.interval, 3000ms);
  ASSERT_EQ(rule.docs, 20000u);
  ASSERT_EQ(rule.ack_after_commit, 1u);
  // A shard that applied its last write at t0, its oldest uncommitted one 1 s before.
  ShardView busy;
  busy.pending = true;
  busy.uncommitted = 10;
  busy.last_apply = t0;
  // By the interval alone the commit would be due at t0 - 1s + 3s = t0 + 2s. The idle deadline, t0
  // + 200ms, comes first, so an unchanged busy exercises the idle rule.
  busy.first_uncommitted = t0 - 1s;
  struct Case {
    const char* what;
    ShardView view;
    Clock::duration after;  // since t0
    bool commits;
  };
  // Works on a copy, so a case's change cannot leak into the next one.
  auto with = [&](auto change) {
    ShardView v = busy;
    change(v);
    return v;
  };
  // Cases at 0ms come before both deadlines, so only the changed member can cause the commit.
  const std::vector<Case> cases{
      {"writes still coming", busy, 199ms, false},
      {"idle long enough", busy, 200ms, true},
      {"nothing to commit", with([](ShardView& v) { v.pending = false; }), 1h, false},
      {"writes awaiting the commit only", with([](ShardView& v) { v.uncommitted = 0; }), 200ms, true},
      {"the oldest change has waited the interval", with([](ShardView& v) {
         // Moves the idle deadline to t0 + 3100ms, leaving the interval as the only reason to
         // commit at 3000ms.
         v.last_apply = t0 + 2900ms;
         v.first_uncommitted = t0;
       }),
       3000ms, true},
      {"not yet the interval", with([](ShardView& v) {
         v.last_apply = t0 + 2900ms;
         v.first_uncommitted = t0;
       }),
       2999ms, false},
      {"many documents", with([](ShardView& v) { v.uncommitted = 20000; }), 0ms, true},
      {"one short of many", with([](ShardView& v) { v.uncommitted = 19999; }), 0ms, false},
      {"a bulk write waits for it", with([](ShardView& v) { v.bulk = true; }), 0ms, true},
      {"searches go through the writer", with([](ShardView& v) { v.searched = true; }), 0ms, true},
      {"the database stops", with([](ShardView& v) { v.stopping = true; }), 0ms, true},
      {"broken: a commit would record what the writer lost", with([](ShardView& v) {
         // Stopping alone commits at once, and after 1h both deadlines have passed; broken must
         // outweigh them all.
         v.broken = true;
         v.stopping = true;
       }),
       1h, false},
      {"backing off after a failed commit", with([](ShardView& v) {
         // The bulk flag alone would commit at once and 999ms is past the idle time, so only
         // retry_at holds this back.
         v.retry_at = t0 + 1s;
         v.bulk = true;
       }),
       999ms, false},
      {"the retry is due", with([](ShardView& v) {
         v.retry_at = t0 + 1s;
         v.bulk = true;
       }),
       1s, true},
  };
  for (const Case& c : cases) EXPECT_EQ(should_commit(rule, c.view, t0 + c.after), c.commits) << c.what;
  // The shard thread sleeps until the same time the decision uses.
  EXPECT_EQ(commit_due(rule, busy), t0 + 200ms);
}

TEST(WritePolicy, WhenAWriteIsAnsweredAfterItsCommit) {
  struct Case {
    std::size_t threshold, docs;
    Clock::duration since_read;
    bool after_commit;
  };
  // Both conditions are needed: 1000 documents do not wait without a recent read, nor do 99 of 100
  // with one. The read window excludes its end, 2s.
  for (const Case& c : std::vector<Case>{{1, 1, 0s, true},
                                         {1, 1, 1999ms, true},
                                         {1, 1, 2s, false},  // no searches lately
                                         {1, 1000, 1h, false},
                                         {100, 99, 0s, false},
                                         {100, 100, 0s, true}}) {
    const CommitRule rule{kCommitIdle, kCommitInterval, kCommitDocs, c.threshold};
    // The current time goes first, the last read second.
    const bool recent = read_recently(t0 + c.since_read, t0);
    EXPECT_EQ(ack_after_commit(rule, c.docs, recent), c.after_commit)
        << c.docs << " of " << c.threshold << ", read " << c.since_read.count() << " ago";
    // A dirty shard holding as much is committed for the searches' sake.
    EXPECT_EQ(searches_want_commit(rule, true, c.docs, recent), c.after_commit);
    // Without uncommitted changes a commit would show searches nothing new, whatever the count.
    EXPECT_FALSE(searches_want_commit(rule, false, c.docs, recent));
  }
}

TEST(WritePolicy, FailedCommitsBackOff) {
  std::vector<std::chrono::milliseconds> delays;
  std::chrono::milliseconds d{0};
  // Each delay is fed back in as the previous one, zero meaning no failure yet. Doubling 16s would
  // give 32s, so the cap of 30s applies and then holds.
  for (int i = 0; i < 8; ++i) delays.push_back(d = commit_retry_delay(d));
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

TEST(WritePolicy, WhenToCompact) {
  struct Case {
    const char* what;
    std::uint64_t written, docs;
    bool compacting;
    // Ages, subtracted from t0, which is the current time here.
    Clock::duration since_write, since_read;
    bool compacts;
  };
  // Each refused row fails a single condition. Half is inclusive: 2 * 60001 = 120002 passes, 2 *
  // 60000 = 120000 does not.
  for (const Case& c : std::vector<Case>{
           {"quiet after many writes", 50000, 60000, false, 10s, 10s, true},
           {"too few writes", 49999, 0, false, 1h, 1h, false},
           {"under half the database", 60000, 120002, false, 1h, 1h, false},
           {"half the database", 60001, 120002, false, 1h, 1h, true},
           {"already compacting", 50000, 0, true, 1h, 1h, false},
           {"written lately", 50000, 0, false, 9s, 1h, false},
           {"searched lately", 50000, 0, false, 1h, 9s, false},
       })
    EXPECT_EQ(should_compact(c.written, c.docs, c.compacting, t0, t0 - c.since_write, t0 - c.since_read),
              c.compacts)
        << c.what;
}

TEST(WritePolicy, ShardLayout) {
  struct Case {
    unsigned cores;
    int shards;
  };
  // Zero stands for an unknown core count, as std::thread::hardware_concurrency may report, and
  // must still give one shard.
  for (const Case& c : std::vector<Case>{{0, 1}, {1, 1}, {3, 3}, {8, 8}, {64, 8}})
    EXPECT_EQ(default_shard_count(c.cores), c.shards) << c.cores << " cores";
  for (const std::int64_t n : {1, 2, 8}) EXPECT_EQ(shard_count_error(n), std::nullopt) << n;
  // With value_or, a count accepted by mistake fails the comparison instead of reading an empty
  // optional.
  for (const std::int64_t n : {0, -1, 9, 1000})
    EXPECT_EQ(shard_count_error(n).value_or(""),
              "parameter \"shards\" must be between 1 and 8, got " + std::to_string(n));
  // Placement and names are the storage format's (storage_format_test pins them): every id goes
  // to a shard of the database, and each shard has its own directory.
  for (int shards = 1; shards <= kMaxShards; ++shards) {
    // The empty id must land in range too.
    for (const char* id : {"a", "b", "doc-1", ""})
      EXPECT_LT(format::shard_of_id(id, static_cast<std::size_t>(shards)), static_cast<std::size_t>(shards));
    for (int i = 0; i + 1 < shards; ++i)
      EXPECT_NE(format::shard_dir_name(shards, i), format::shard_dir_name(shards, i + 1));
  }
}

}  // namespace
}  // namespace quon::search_engine::detail::policy
