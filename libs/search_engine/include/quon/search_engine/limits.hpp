#pragma once

// Limits and defaults of the engine that programs without it read too (quon_indexer_ctl checks
// --shards against kMaxShards before it asks a server). Header-only: no Xapian, no library.

#include <chrono>
#include <cstddef>

namespace quon::search_engine {

/// Most shards of one database (a database's layout.json never names more).
inline constexpr int kMaxShards = 8;

/// When a shard commits its applied writes by default (EngineOptions, policy.hpp).
inline constexpr std::chrono::milliseconds kCommitIdle{200};
inline constexpr std::chrono::milliseconds kCommitInterval{3000};
inline constexpr std::size_t kCommitDocs = 20000;
inline constexpr std::size_t kAckAfterCommit = 1;

}  // namespace quon::search_engine
