// Replay: what the log holds after the shards' last commits, applied again when a database opens.
//
// Thread: the opening thread (Database::open, before the log thread starts), with helper threads
// that index records in parallel. Owns: nothing after open; reads the Wal through Wal::open and
// creates it. Records are decoded (storage_format.hpp) and indexed again a few MiB at a time,
// leaving out the shards that had committed them, and dispatched in log order to the shard
// writers as writes no one waits for. Cancel records found on the way make the shards that
// refused those writes apply the log again without them; then every shard commits. Hands on: the
// open Wal and durable_seq_ to the group log, and the replay note to the server's log.

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <utility>

#include "database.hpp"
#include "errors.hpp"
#include "shard.hpp"
#include "storage_format.hpp"
#include "wal.hpp"

namespace quon::search_engine::detail {

using clock = std::chrono::steady_clock;

Result<void> Database::replay_log(const std::string& database_id) {
  std::uint64_t after = std::numeric_limits<std::uint64_t>::max();
  Wal::Options wal_options;
  wal_options.warn = policy_.warn;
  wal_options.database_id = database_id;
  for (auto& s : shards_) {
    after = std::min(after, s->committed.load());
    wal_options.holds = std::max(wal_options.holds, s->committed.load());
  }
  // Records are indexed again on several threads, a few MiB at a time, and handed to the shards
  // in log order.
  std::vector<std::pair<std::uint64_t, std::string>> pending;
  std::size_t pending_bytes = 0;
  std::uint64_t replayed = 0;
  const auto replay_began = clock::now();
  auto flush = [&]() -> Result<void> {
    replayed += pending.size();
    auto r = replay_records(pending);
    pending.clear();
    pending_bytes = 0;
    return r;
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> cancels;  // (record, shard)
  auto wal = Wal::open(
      dir_ / format::kWalDir, after,
      [&](std::uint64_t seq, std::uint8_t kind, std::string_view payload) {
        if (auto cancel = kind == format::kCancelRecord ? format::decode_cancel(payload) : std::nullopt) {
          cancels.push_back(*cancel);
          return Result<void>();
        }
        if (kind != format::kWriteRecord)
          return Result<void>(EngineError{Errc::storage, "log record " + std::to_string(seq) +
                                                             " has unknown kind " + std::to_string(kind)});
        constexpr std::size_t kReplayChunk = std::size_t{16} << 20;
        pending.emplace_back(seq, std::string(payload));
        pending_bytes += payload.size();
        return pending_bytes >= kReplayChunk ? flush() : Result<void>();
      },
      wal_options);
  if (wal && !pending.empty()) {
    if (auto r = flush(); !r) wal = r.error();
  }
  if (!wal) return wal.error();
  wal_ = std::move(*wal);
  durable_seq_.store(wal_->last_seq(), std::memory_order_release);
  // Parts of records a shard refused were replayed like the rest (their cancel comes later in
  // the log): those shards drop what they replayed and apply the log again without them.
  for (auto& s : shards_) {
    std::vector<std::uint64_t> refused;
    for (const auto& [of, shard] : cancels)
      if (shard == static_cast<std::uint32_t>(s->index) && of > s->committed.load()) refused.push_back(of);
    if (refused.empty()) continue;
    auto done = on_shard_thread(*s, [this, &s, &refused]() -> Result<std::uint64_t> {
      s->refused.insert(refused.begin(), refused.end());
      s->needs_reset.store(true, std::memory_order_release);
      // A shard whose index has no room keeps what it could not apply in `pending`.
      if (!settle_shard(*s) && !s->pending_ready.load(std::memory_order_acquire))
        return storage("cannot apply the log again without its refused writes");
      return 0;
    });
    if (!done) return done.error();
  }
  // What the log held is committed before the database serves, so its segments can go. A shard
  // whose index has no room serves it from the log meanwhile and retries the commit.
  for (auto& s : shards_) {
    auto done = on_shard_thread(*s, [this, &s]() -> Result<std::uint64_t> {
      if (s->uncommitted > 0 || s->in_transaction) (void)commit_shard(*s);
      return 0;
    });
    if (!done) return done.error();
  }
  if (replayed > 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - replay_began).count();
    replay_note_ = "database " + quote(name_) + ": replayed " + std::to_string(replayed) + " writes (" +
                   std::to_string(replayed_docs_) + " documents) from the log in " + std::to_string(ms) +
                   " ms";
  }
  return {};
}

Result<std::vector<PreparedDoc>> Database::decode_record(std::uint64_t seq, std::string_view payload,
                                                         std::optional<std::size_t> shard) const {
  auto damaged = [&](std::string_view what) {
    return EngineError{Errc::storage, "log record " + std::to_string(seq) + " of database " + quote(name_) +
                                          " is malformed: " + std::string(what)};
  };
  std::vector<format::LogOp> ops;
  if (auto wrong = format::decode_write(payload, ops)) return damaged(*wrong);
  std::vector<PreparedDoc> docs;
  Indexer indexer(schema_);
  for (const format::LogOp& op : ops) {
    // Documents of other shards, or of shards that committed this record, are not indexed again.
    const std::size_t k = shard_of(op.id);
    const bool wanted = shard ? k == *shard : seq > shards_[k]->committed.load(std::memory_order_acquire);
    if (!wanted) continue;
    PreparedDoc p;
    if (op.op == format::Op::remove) {
      p.id = std::string(op.id);
      p.remove = true;
    } else {
      auto doc = json::parse(op.source);
      if (!doc) return damaged("document " + quote(op.id) + ": " + doc.error().message);
      auto prepared =
          indexer.prepare(*doc, op.op == format::Op::add_generated ? std::string(op.id) : std::string());
      if (!prepared) return damaged("document " + quote(op.id) + ": " + prepared.error().message);
      if (prepared->id != op.id) return damaged("document " + quote(op.id) + " has another id");
      p = std::move(*prepared);
    }
    docs.push_back(std::move(p));
  }
  return docs;
}

Result<void> Database::replay_records(const std::vector<std::pair<std::uint64_t, std::string>>& records) {
  std::vector<Result<std::vector<PreparedDoc>>> decoded(records.size(), EngineError{});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < records.size();)
      decoded[i] = decode_record(records[i].first, records[i].second);
  };
  const std::size_t helpers =
      std::min<std::size_t>(records.size(), std::max(1u, std::thread::hardware_concurrency())) - 1;
  std::vector<std::thread> threads;
  for (std::size_t h = 0; h < helpers; ++h) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!decoded[i]) return decoded[i].error();
    auto state = std::make_shared<WriteState>();
    state->replay = true;
    state->write.docs = std::move(*decoded[i]);
    state->outcomes.resize(state->write.docs.size());
    replayed_docs_ += state->write.docs.size();
    // Read back from the log: a shard that rebuilds its writer meanwhile applies it again.
    durable_seq_.store(records[i].first, std::memory_order_release);
    dispatch(records[i].first, std::move(state));
  }
  return {};
}

}  // namespace quon::search_engine::detail
