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

/// A database's search settings (db.set_settings, search's `settings`). Every query walks its
/// synonyms' table and its stop words, and the whole form is read again at each open: bounded so
/// that neither grows without end.
inline constexpr std::size_t kMaxSynonymRules = 10000;
/// Entries (words or phrases) in one synonym rule, and words in one phrase of it.
inline constexpr std::size_t kMaxSynonymEntries = 100;
inline constexpr std::size_t kMaxSynonymPhraseWords = 8;
/// Bytes of one synonym entry or stop word (a term holds at most 245 bytes with its prefix).
inline constexpr std::size_t kMaxSettingsWordBytes = 200;
inline constexpr std::size_t kMaxStopWords = 10000;
/// Largest field weight; a weight must be above 0.
inline constexpr double kMaxFieldWeight = 100.0;
/// BM25's k1 is 0 to kMaxBm25K1, its b 0 to 1.
inline constexpr double kMaxBm25K1 = 10.0;
/// Terms synonyms add to one query: past them (a wildcard's thousand words, each with synonyms),
/// further words match as written.
inline constexpr std::size_t kMaxSynonymTermsPerQuery = 1000;

}  // namespace quon::search_engine
