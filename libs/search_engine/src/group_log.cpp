// The group log: the log thread's stage of the write path.
//
// Thread: the log thread (log_loop), one per database; submit and submit_cancel run on the
// callers' and shard threads and only queue. Owns: the write queue (under queue_mutex_), the Wal
// and what describes its appends (groups_, last_group_, last_append_, released_, last_write_,
// each shard's last_dispatched). Each turn gathers the queued writes into one group (waiting
// briefly for writers still preparing), encodes them (storage_format.hpp), hands each write's
// documents to its shards (dispatch) and appends the group with one fdatasync meanwhile; then
// settles it: on success durable_seq_ moves on, on failure the writes are marked refused and the
// shards that applied them reset. settled_group_ then lets searches and commits see the group,
// and the writes are finished (answered once their shards are done too). Between turns it
// deletes the segments every shard has committed and may start a compaction. Hands on: ShardTasks
// to the shard writers (shard_writer.cpp), cancel records back from them.

#include <algorithm>
#include <memory>
#include <utility>

#include "database.hpp"
#include "shard.hpp"
#include "storage_format.hpp"
#include "wal.hpp"

namespace quon::search_engine::detail {

using clock = std::chrono::steady_clock;

bool Database::submit_cancel(PendingWrite&& cancel) {
  {
    Lock lk(queue_mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(cancel));
  }
  queue_cv_.notify_one();
  return true;
}

bool Database::submit(PendingWrite&& write) {
  {
    Lock lk(queue_mutex_);
    preparing_.fetch_sub(1, std::memory_order_acq_rel);
    if (stopping_) return false;
    queue_.push_back(std::move(write));
  }
  queue_cv_.notify_one();
  return true;
}

void Database::log_loop() {
  for (;;) {
    std::vector<PendingWrite> group = gather();
    if (group.empty()) return;  // stopping, and nothing left to write
    append_group(std::move(group));
    release_log();
  }
}

std::vector<PendingWrite> Database::gather() {
  // Longest wait for more writers to join a group; also at most half the last append's time.
  constexpr auto max_gather = std::chrono::milliseconds(2);
  std::vector<PendingWrite> group;
  UniqueLock lk(queue_mutex_);
  for (;;) {
    // Idle: a database that took many writes since its last compaction is compacted now.
    while (!queue_cv_.wait_for(lk.native(), std::chrono::seconds(1), [&]() QUON_REQUIRES(queue_mutex_) {
      return stopping_ || !queue_.empty() || cancels_ready_;
    })) {
      // File removals and a compaction's start without the queue: writers must not wait on them.
      lk.unlock();
      release_log();
      maybe_compact();
      lk.lock();
    }
    cancels_ready_ = false;
    // At the stop nothing waits: a part may be answered only by its shard's stop, after this thread's.
    for (auto it = waiting_cancels_.begin(); it != waiting_cancels_.end();) {
      if (!stopping_ && !it->cancel_ready()) {
        ++it;
        continue;
      }
      group.push_back(std::move(*it));
      it = waiting_cancels_.erase(it);
    }
    if (stopping_ || !group.empty() || !queue_.empty()) break;
  }
  if (queue_.empty()) return group;
  // Group commit: when more writers are in flight than have queued (the last group's size, or
  // callers still preparing), wait briefly so one fsync serves them all.
  const std::size_t want = std::max(last_group_, queue_.size() + preparing_.load(std::memory_order_acquire));
  const auto until = clock::now() + std::min<clock::duration>(max_gather, last_append_ / 2);
  for (;;) {
    for (PendingWrite& w : queue_) group.push_back(std::move(w));
    queue_.clear();
    if (stopping_ || group.size() >= want) break;
    if (!queue_cv_.wait_until(lk.native(), until,
                              [&]() QUON_REQUIRES(queue_mutex_) { return stopping_ || !queue_.empty(); }))
      break;
  }
  return group;
}

void Database::append_group(std::vector<PendingWrite> group) {
  // Cancels whose writes have other parts still going wait for them.
  bool stopping = false;
  {
    Lock lk(queue_mutex_);
    stopping = stopping_;
  }
  std::erase_if(group, [this, stopping](PendingWrite& w) {
    if (!w.cancel || stopping || w.cancel_ready()) return false;
    waiting_cancels_.push_back(std::move(w));
    return true;
  });
  if (group.empty()) return;
  last_group_ = group.size();
  const auto t0 = clock::now();
  last_write_ = t0;
  std::vector<std::string> payloads;
  payloads.reserve(group.size());
  for (const PendingWrite& w : group)
    payloads.push_back(w.cancel ? format::encode_cancel(w.cancel_seq, w.cancel_shard)
                                : format::encode_write(w.docs));
  std::vector<Wal::Entry> entries;
  entries.reserve(group.size());
  for (std::size_t i = 0; i < group.size(); ++i)
    entries.push_back({group[i].cancel ? format::kCancelRecord : format::kWriteRecord, payloads[i]});
  // The shards apply the group while it is synced; nobody sees it before the sync is over.
  const std::uint64_t group_no = ++groups_;
  std::vector<std::shared_ptr<WriteState>> states;
  states.reserve(group.size());
  std::uint64_t seq = wal_->last_seq();
  std::vector<bool> touched(shards_.size(), false);
  std::vector<std::uint64_t> dispatched_before;
  for (const auto& s : shards_) dispatched_before.push_back(s->last_dispatched);
  std::vector<PendingWrite> cancels;
  for (PendingWrite& w : group) {
    if (w.cancel) {
      ++seq;
      cancels.push_back(std::move(w));
      continue;
    }
    auto state = std::make_shared<WriteState>();
    state->outcomes.resize(w.docs.size());
    state->after_commit = policy::ack_after_commit(policy_.rule, w.docs.size(), read_recently());
    state->write = std::move(w);
    states.push_back(state);
    for (const PreparedDoc& d : state->write.docs) touched[shard_of(d.id)] = true;
    dispatch(++seq, std::move(state), group_no);
  }
  auto last = wal_->append(entries);
  last_append_ = clock::now() - t0;
  if (last) {
    durable_seq_.store(*last, std::memory_order_release);
  } else {
    refuse_group(last.error(), states, touched, dispatched_before);
  }
  settled_group_.store(group_no, std::memory_order_release);
  settled_group_.notify_all();
  if (!last) reset_shards(touched);
  for (const auto& state : states) finish_part(state);
  settle_cancels(std::move(cancels), last.has_value());
}

void Database::settle_cancels(std::vector<PendingWrite> cancels, bool logged) {
  if (cancels.empty()) return;
  std::optional<EngineError> failed;
  if (!logged) {
    // Small records: they may fit where the group that failed with them did not.
    std::vector<std::string> payloads;
    std::vector<Wal::Entry> entries;
    payloads.reserve(cancels.size());
    for (const PendingWrite& c : cancels)
      payloads.push_back(format::encode_cancel(c.cancel_seq, c.cancel_shard));
    for (const std::string& p : payloads) entries.push_back({format::kCancelRecord, p});
    if (auto last = wal_->append(entries))
      durable_seq_.store(*last, std::memory_order_release);
    else
      failed = last.error();
  }
  for (PendingWrite& c : cancels) {
    if (failed)
      c.acknowledge(*failed);
    else
      c.acknowledge(std::vector<Applied>{});
  }
}

void Database::refuse_group(const EngineError& cause, const std::vector<std::shared_ptr<WriteState>>& states,
                            const std::vector<bool>& touched,
                            const std::vector<std::uint64_t>& dispatched_before) {
  log_failures_.fetch_add(1, std::memory_order_relaxed);
  const EngineError error{cause.kind, "write not stored: " + cause.message};
  for (const auto& state : states) {
    state->log_error = error;
    state->log_failed.store(true, std::memory_order_release);
  }
  // Shards that applied part of the group drop it before the next append reuses its seqs.
  for (std::size_t k = 0; k < shards_.size(); ++k) {
    if (!touched[k]) continue;
    shards_[k]->needs_reset.store(true, std::memory_order_release);
    shards_[k]->last_dispatched = dispatched_before[k];  // the next append takes these seqs
  }
}

void Database::reset_shards(const std::vector<bool>& touched) {
  for (std::size_t k = 0; k < shards_.size(); ++k) {
    if (!touched[k]) continue;
    Shard& s = *shards_[k];
    (void)on_shard_thread(s, [this, &s]() -> Result<std::uint64_t> {
      (void)settle_shard(s);
      return 0;
    });
  }
}

std::uint64_t Database::held_by_all() const {
  const std::uint64_t durable = durable_seq_.load(std::memory_order_acquire);
  std::uint64_t held = std::numeric_limits<std::uint64_t>::max();
  for (const auto& s : shards_) {
    const std::uint64_t c = s->committed.load(std::memory_order_acquire);
    held = std::min(held, s->last_dispatched <= c ? std::max(c, durable) : c);
  }
  return held;
}

void Database::release_log() {
  // Segments every shard has committed are no longer needed (unless a snapshot is reading them).
  std::lock_guard pin(log_release_mutex_);
  if (log_pins_ > 0) return;
  const std::uint64_t held = held_by_all();
  if (held > released_ && wal_->release(held)) released_ = held;
}

void Database::dispatch(std::uint64_t seq, std::shared_ptr<WriteState> state, std::uint64_t group) {
  std::vector<ShardTask> tasks(shards_.size());
  const auto& docs = state->write.docs;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::size_t k = shard_of(docs[i].id);
    // A replayed record leaves out the shards that had committed it.
    if (state->replay && seq <= shards_[k]->committed.load(std::memory_order_acquire)) continue;
    tasks[k].docs.push_back(static_cast<std::uint32_t>(i));
  }
  // A write that comes with a log append is also a part of its own: the append's outcome.
  std::size_t parts = group != 0 ? 1 : 0;
  for (const ShardTask& t : tasks) parts += t.docs.empty() ? 0 : 1;
  if (parts == 0) {
    finish_write(*state);
    return;
  }
  state->parts.store(parts, std::memory_order_release);
  for (std::size_t k = 0; k < shards_.size(); ++k) {
    if (tasks[k].docs.empty()) continue;
    tasks[k].seq = seq;
    tasks[k].group = group;
    tasks[k].state = state;
    Shard& s = *shards_[k];
    s.last_dispatched = std::max(s.last_dispatched, seq);
    {
      Lock lk(s.queue_mutex);
      s.queue.push_back(std::move(tasks[k]));
    }
    s.queue_cv.notify_one();
  }
}

void Database::finish_part(const std::shared_ptr<WriteState>& state) {
  const std::size_t left = state->parts.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) return finish_write(*state);
  if (left <= state->refusals.load(std::memory_order_acquire)) {
    {
      Lock lk(queue_mutex_);
      cancels_ready_ = true;
    }
    queue_cv_.notify_one();
  }
}

void Database::finish_write(WriteState& state) {
  if (!state.write.acknowledge) return;
  try {
    if (state.log_failed.load(std::memory_order_acquire)) return state.write.acknowledge(state.log_error);
    std::uint64_t added = 0, deleted = 0;
    for (std::size_t i = 0; i < state.outcomes.size(); ++i) {
      if (!state.outcomes[i].ok) continue;
      if (!state.write.docs[i].remove)
        ++added;
      else if (state.outcomes[i].replaced)
        ++deleted;
    }
    docs_added_.fetch_add(added, std::memory_order_relaxed);
    docs_deleted_.fetch_add(deleted, std::memory_order_relaxed);
    state.write.acknowledge(std::move(state.outcomes));
  } catch (...) {
    // A completion must not take a writer down with it.
  }
}

}  // namespace quon::search_engine::detail
