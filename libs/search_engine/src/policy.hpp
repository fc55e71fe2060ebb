#pragma once

// The write path's decisions as pure functions of what the caller knows and the time it passes
// in: when a shard commits, when a write is answered only after that commit, when a database is
// compacted, how long a failing commit waits, and the shard layout (how many, which shard an id
// goes to, the directory names: storage_format.hpp). The threads that act on them
// (group_log.cpp, shard_writer.cpp, compaction.cpp) read no clock of their own for these; policy_test.cpp
// runs each rule over a table of cases on a fixed clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <quon/search_engine/limits.hpp>
#include <string>

namespace quon::search_engine::detail::policy {

using Clock = std::chrono::steady_clock;

/// When a shard commits to Xapian: none of it is on the acknowledgment path of small writes.
struct CommitRule {
  std::chrono::milliseconds idle = kCommitIdle;          // after the last write
  std::chrono::milliseconds interval = kCommitInterval;  // longest a change stays uncommitted
  std::size_t docs = kCommitDocs;                        // most uncommitted documents per shard
  std::size_t ack_after_commit = kAckAfterCommit;        // while searches run, writes this large wait for it
  bool ack_every_commit = false;                         // every write waits for its commit
};

/// Searches in the last this long make a database "read recently".
inline constexpr std::chrono::seconds kRecentRead{2};

[[nodiscard]] inline bool read_recently(Clock::time_point now, Clock::time_point last_read) {
  return now - last_read < kRecentRead;
}

/// A write of `docs` documents is answered after its shards' commit, not after they apply it:
/// while searches run a large write would otherwise send them through the writers.
[[nodiscard]] inline bool ack_after_commit(const CommitRule& rule, std::size_t docs, bool read_recently) {
  return rule.ack_every_commit || (docs >= rule.ack_after_commit && read_recently);
}

/// What a shard's thread knows when it decides whether to commit.
struct ShardView {
  bool pending = false;  // uncommitted documents, or writes awaiting a commit
  bool broken = false;   // the writer lacks changes the log has: a commit would lie
  std::size_t uncommitted = 0;
  Clock::time_point last_apply{};
  Clock::time_point first_uncommitted{};
  Clock::time_point retry_at{};  // after a failed commit
  bool bulk = false;             // a write that waits for this commit was applied
  bool stopping = false;
  bool searched = false;  // searches went through the writer, or would
};

/// The time the idle or the interval rule makes a commit due (the shard thread waits until then).
[[nodiscard]] inline Clock::time_point commit_due(const CommitRule& rule, const ShardView& s) {
  return std::min(s.last_apply + rule.idle, s.first_uncommitted + rule.interval);
}

/// Whether the shard commits now.
[[nodiscard]] inline bool should_commit(const CommitRule& rule, const ShardView& s, Clock::time_point now) {
  if (!s.pending || s.broken || now < s.retry_at) return false;
  return s.bulk || s.stopping || s.searched || s.uncommitted >= rule.docs || now >= commit_due(rule, s);
}

/// Searches would have to go through a dirty shard's writer while this many documents are
/// uncommitted: commit now, so that they keep to the committed readers.
[[nodiscard]] inline bool searches_want_commit(const CommitRule& rule, bool dirty, std::size_t uncommitted,
                                               bool read_recently) {
  return dirty && uncommitted >= rule.ack_after_commit && read_recently;
}

/// The wait before the next try after a failed commit (or rebuild), given the last one (zero at
/// first): 1 s, then twice as long each time up to 30 s, since each try applies everything since
/// the last commit again.
[[nodiscard]] inline std::chrono::milliseconds commit_retry_delay(std::chrono::milliseconds last) {
  constexpr std::chrono::milliseconds first{1000}, longest{30000};
  return last.count() == 0 ? first : std::min(longest, last * 2);
}

/// Automatic compaction: enough written since the last one (half the database, at least
/// kAutoCompactDocs) and neither writes nor searches for kQuiet.
inline constexpr std::uint64_t kAutoCompactDocs = 50000;
inline constexpr std::chrono::seconds kCompactQuiet{10};

[[nodiscard]] inline bool should_compact(std::uint64_t written, std::uint64_t docs, bool compacting,
                                         Clock::time_point now, Clock::time_point last_write,
                                         Clock::time_point last_read) {
  if (written < std::max(kAutoCompactDocs, docs / 2) || compacting) return false;
  return now - last_write >= kCompactQuiet && now - last_read >= kCompactQuiet;
}

/// The shard count of a new database without one: the machine's cores, at most kMaxShards.
[[nodiscard]] inline int default_shard_count(unsigned cores) {
  return static_cast<int>(std::min<unsigned>(std::max(1u, cores), kMaxShards));
}

/// Why `shards` cannot be a database's shard count, or nullopt when it can.
[[nodiscard]] inline std::optional<std::string> shard_count_error(std::int64_t shards) {
  if (shards >= 1 && shards <= kMaxShards) return std::nullopt;
  return "parameter \"shards\" must be between 1 and " + std::to_string(kMaxShards) + ", got " +
         std::to_string(shards);
}

}  // namespace quon::search_engine::detail::policy
