// The shard writer: one thread per shard of a database.
//
// Thread: the shard's writer thread (shard_loop). Owns: the shard's Xapian writer (under
// Shard::mutex, which searches through the writers take too), its transaction, what it has
// applied and not committed, the writes waiting for its commit, the retry state after failures
// and the versions read back from the log while the index cannot be written. Takes the
// ShardTasks the group log hands it and applies them (apply); commits when policy::should_commit
// says so, recording the log position the commit holds (quon.log_seq), but never before the log
// has settled every group it applied (settle_shard); when an append it applied was refused, or
// Xapian dropped its uncommitted changes, it reopens the writer at its last commit and applies
// the log again (reset_writer, reapply_from_log). Hands on: each write's part finished (so the
// write is answered once all its parts are), cancel records for the writes it refused, the
// committed seq the group log releases segments by, and generation_ for the readers.

#include <algorithm>
#include <utility>

#include "errors.hpp"
#include "quon/search_engine/files.hpp"
#include "shard.hpp"
#include "wal.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine::detail {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

// Changes between two looks at waiting searches.
constexpr std::size_t kApplySlice = 32;
// A database whose commits keep failing says so once, then at most this often.
constexpr auto kWarnEvery = std::chrono::minutes(1);

}  // namespace

bool Database::apply(Shard& s, ShardTask& task) {
  auto& docs = task.state->write.docs;
  std::unique_lock lk(s.mutex);
  if (!s.in_transaction) {
    // A Xapian commit holds whole tasks only: its own flush every 10,000 changes would split them.
    s.in_transaction = guard([&]() -> Result<void> {
                         s.writer.begin_transaction(true);
                         return {};
                       }).has_value();
  }
  const bool replay = task.state->replay;
  if (task.group != 0) s.holds_group.store(task.group, std::memory_order_release);
  for (std::size_t k = 0; k < task.docs.size(); ++k) {
    if (k % kApplySlice == kApplySlice - 1) s.yield_to_searches(lk);
    const std::uint32_t i = task.docs[k];
    PreparedDoc& p = docs[i];
    Applied& a = task.state->outcomes[i];
    bool refused = false;
    auto r = guard([&]() -> Result<bool> {
      std::string term(kIdPrefix);
      term += p.id;
      const bool exists = s.writer.term_exists(term);
      if (p.remove) {
        if (exists) s.writer.delete_document(term);
      } else if (p.generated_id && exists) {
        // As when it was first applied (replay): a taken generated id is refused.
        refused = true;
      } else if (!exists) {
        // A new id needs no replace_document(term), which would look its postings up again.
        s.writer.add_document(p.doc);
      } else {
        s.writer.replace_document(term, p.doc);
      }
      return exists;
    });
    // Xapian failed (a flush of its buffered changes, say, on a full disk): it has dropped
    // every uncommitted change of this writer. The caller rebuilds them from the log.
    if (!r) return false;
    if (refused) {
      a.ok = false;
      a.error = storage("generated id " + p.id + " is taken; add the document again");
      continue;
    }
    a.ok = true;
    a.replaced = *r;
  }
  // Only a task applied whole: a refused one is never found, not even for a moment.
  if (s.unwritable.load(std::memory_order_acquire)) {
    for (const std::uint32_t i : task.docs)
      if (task.state->outcomes[i].ok) remember_pending(s, task.seq, docs[i]);
  }
  if (!replay) written_since_compact_.fetch_add(task.docs.size(), std::memory_order_relaxed);
  if (s.uncommitted == 0) s.first_uncommitted = clock::now();
  s.uncommitted += task.docs.size();
  s.applied = std::max(s.applied, task.seq);
  if (auto n = guard([&]() -> Result<std::uint64_t> { return s.writer.get_doccount(); }))
    s.docs.store(*n, std::memory_order_release);
  // Searches from now on go through the writer until the commit: the write is about to be
  // acknowledged. (A bulk write is acknowledged after the commit, and needs no such detour.)
  if (!task.state->after_commit && !replay) s.dirty.store(true, std::memory_order_release);
  changes_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void Database::remember_pending(Shard& s, std::uint64_t seq, const PreparedDoc& p) {
  Shard::Version v{seq, std::nullopt};
  if (!p.remove) v.data = p.doc.get_data();
  if (s.rebuilding) {
    s.rebuilt[p.id].push_back(std::move(v));
    return;
  }
  const std::uint64_t durable = durable_seq_.load(std::memory_order_acquire);
  Lock lk(s.pending_mutex);
  auto& versions = s.pending[p.id];
  // Versions older than the newest synced one are never read again.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < versions.size(); ++i)
    if (versions[i].seq <= durable) keep = i;
  versions.erase(versions.begin(), versions.begin() + static_cast<std::ptrdiff_t>(keep));
  versions.push_back(std::move(v));
}

void Database::take_back_refusal(Shard& s, std::uint64_t seq, const std::shared_ptr<WriteState>& state,
                                 const std::vector<std::uint32_t>& docs) {
  // Committed past it, the index holds the log without it: the refusal stands.
  if (s.committed.load(std::memory_order_acquire) >= seq) return finish_part(state);
  s.refused.erase(seq);
  s.applied = std::max(s.applied, seq);
  // The index could not take it: the rebuilt writer keeps every version since the last commit in
  // `pending`, where reads find this one if Xapian refuses it again.
  s.unwritable.store(true, std::memory_order_release);
  s.needs_reset.store(true, std::memory_order_release);
  (void)settle_shard(s);
  std::optional<Xapian::Database> last_commit;
  for (const std::uint32_t i : docs) {
    const PreparedDoc& p = state->write.docs[i];
    // Whether the id was there before this write: its version before `seq`, else the last commit.
    std::optional<bool> existed;
    {
      Lock lk(s.pending_mutex);
      if (auto it = s.pending.find(p.id); it != s.pending.end()) {
        for (auto v = it->second.rbegin(); v != it->second.rend() && !existed; ++v)
          if (v->seq < seq) existed = v->data.has_value();
      }
    }
    if (!existed) {
      auto found = guard([&]() -> Result<bool> {
        if (!last_commit) last_commit.emplace(s.path);
        return last_commit->term_exists(std::string(kIdPrefix) + p.id);
      });
      existed = found && *found;
    }
    Applied& a = state->outcomes[i];
    a = Applied{};
    if (p.generated_id && *existed) {
      a.error = storage("generated id " + p.id + " is taken; add the document again");
      continue;
    }
    a.ok = true;
    a.replaced = *existed;
  }
  finish_part(state);
}

void Database::warn_commits_failing(const Shard& s, const EngineError& error) {
  if (!policy_.warn) return;
  {
    Lock lk(warn_mutex_);
    const auto now = clock::now();
    if (commits_warned_ && now - last_warned_ < kWarnEvery) return;
    commits_warned_ = true;
    last_warned_ = now;
  }
  policy_.warn("database " + quote(name_) + ": shard " + std::to_string(s.index) +
               " cannot commit to its index (" + error.message +
               "); acknowledged writes are kept in the log and read from there, and the commit is "
               "retried");
}

bool Database::reset_writer(Shard& s) {
  // What reads find meanwhile is rebuilt from the log beside the writer, and replaces the old
  // versions once whole.
  s.rebuilt.clear();
  {
    std::lock_guard lk(s.mutex);
    auto reopened = guard([&]() -> Result<void> {
      s.writer.close();
      s.writer = Xapian::WritableDatabase(s.path, Xapian::DB_OPEN);
      return {};
    });
    s.in_transaction = false;
    if (!reopened) return false;
  }
  s.rebuilding = s.unwritable.load(std::memory_order_acquire);
  const bool whole = reapply_from_log(s);
  if (s.rebuilding) {
    s.rebuilding = false;
    {
      Lock lk(s.pending_mutex);
      s.pending.swap(s.rebuilt);
    }
    s.rebuilt.clear();
    s.pending_ready.store(true, std::memory_order_release);
  }
  // The rebuilt writer may be readable again (Xapian writes only some reads' blocks).
  s.unreadable.store(false, std::memory_order_release);
  std::lock_guard lk(s.mutex);
  if (auto n = guard([&]() -> Result<std::uint64_t> { return s.writer.get_doccount(); }))
    s.docs.store(*n, std::memory_order_release);
  return whole;
}

void Database::wait_settled(std::uint64_t group) const {
  for (std::uint64_t g; (g = settled_group_.load(std::memory_order_acquire)) < group;)
    settled_group_.wait(g, std::memory_order_acquire);
}

bool Database::settle_shard(Shard& s) {
  wait_settled(s.holds_group.load(std::memory_order_acquire));
  if (s.needs_reset.load(std::memory_order_acquire)) {
    // What the log refused is not in it: the next append takes the same seqs.
    const std::uint64_t durable = durable_seq_.load(std::memory_order_acquire);
    s.applied = std::min(s.applied, durable);
    s.refused.erase(s.refused.upper_bound(durable), s.refused.end());
    s.broken = !reset_writer(s);
    if (s.broken) s.back_off();
    s.needs_reset.store(false, std::memory_order_release);
  }
  return !s.broken;
}

bool Database::commit_shard(Shard& s) {
  // A commit holds only what the log has synced.
  if (!settle_shard(s)) return false;
  const auto t0 = clock::now();
  std::unique_lock lk(s.mutex);
  auto committed = guard([&]() -> Result<void> {
    s.writer.set_metadata(std::string(format::kLogSeqKey), std::to_string(s.applied));
    std::unique_lock committing(s.commit_mutex);
    if (s.in_transaction)
      s.writer.commit_transaction();
    else
      s.writer.commit();
    return {};
  });
  s.in_transaction = false;
  if (!committed) {
    s.commit_failures.fetch_add(1, std::memory_order_relaxed);
    // Xapian dropped the uncommitted changes; they are in the log: apply them again from there
    // and try the commit later.
    lk.unlock();
    if (!s.commit_failing) warn_commits_failing(s, committed.error());
    s.commit_failing = true;
    s.unwritable.store(true, std::memory_order_release);
    s.broken = !reset_writer(s);
    s.back_off();
    if (!s.broken && !s.awaiting.empty()) {
      // The writes waiting for this commit are in the log and in the rebuilt writer: they are
      // answered from there, as when nobody searches, and searched through the writer.
      s.dirty.store(true, std::memory_order_release);
      std::vector<std::shared_ptr<WriteState>> done;
      done.swap(s.awaiting);
      for (const auto& state : done) finish_part(state);
    }
    return false;
  }
  // Readers see the new revision before searches leave the writer.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  s.dirty.store(false, std::memory_order_release);
  lk.unlock();
  s.committed.store(s.applied, std::memory_order_release);
  s.unreadable.store(false, std::memory_order_release);
  if (s.unwritable.exchange(false, std::memory_order_acq_rel)) {
    s.pending_ready.store(false, std::memory_order_release);
    Lock pl(s.pending_mutex);
    s.pending.clear();
  }
  if (s.commit_failing && policy_.warn)
    policy_.warn("database " + quote(name_) + ": shard " + std::to_string(s.index) + " commits again");
  s.retry_delay = {};
  s.commit_failing = false;
  s.refused.clear();
  s.commits.fetch_add(1, std::memory_order_relaxed);
  s.uncommitted = 0;
  s.commit_nanos.fetch_add(
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count()),
      std::memory_order_relaxed);
  std::vector<std::shared_ptr<WriteState>> done;
  done.swap(s.awaiting);
  for (const auto& state : done) finish_part(state);
  return true;
}

bool Database::reapply_from_log(Shard& s) {
  const std::uint64_t upto = s.applied;
  const std::uint64_t after = s.committed.load(std::memory_order_acquire);
  s.uncommitted = 0;
  bool whole = true;
  auto read = Wal::read(dir_ / format::kWalDir, after, upto,
                        [&](std::uint64_t seq, std::uint8_t kind, std::string_view payload) -> Result<void> {
                          if (kind != format::kWriteRecord || s.refused.count(seq) != 0) return {};
                          auto docs = decode_record(seq, payload, static_cast<std::size_t>(s.index));
                          if (!docs) return docs.error();
                          auto state = std::make_shared<WriteState>();
                          state->replay = true;
                          ShardTask task;
                          task.seq = seq;
                          for (std::size_t i = 0; i < docs->size(); ++i)
                            task.docs.push_back(static_cast<std::uint32_t>(i));
                          state->write.docs = std::move(*docs);
                          state->outcomes.resize(state->write.docs.size());
                          task.state = state;
                          if (whole && apply(s, task)) return {};
                          whole = false;
                          // Xapian cannot take it: reads still find it, from the log.
                          if (!s.unwritable.load(std::memory_order_acquire))
                            return storage("cannot apply the log again");
                          for (const PreparedDoc& p : state->write.docs) remember_pending(s, seq, p);
                          return {};
                        });
  s.applied = upto;
  // What it applied again was acknowledged: searches go through the writer until it is committed.
  if (s.uncommitted > 0) s.dirty.store(true, std::memory_order_release);
  return whole && read.has_value();
}

void Database::shard_loop(Shard& s) {
  for (;;) {
    std::deque<ShardTask> tasks;
    std::deque<std::packaged_task<Result<std::uint64_t>()>> calls;
    bool stopping = false;
    {
      UniqueLock lk(s.queue_mutex);
      auto ready = [&]() QUON_REQUIRES(s.queue_mutex) {
        return s.stopping || !s.calls.empty() || !s.queue.empty() ||
               s.needs_reset.load(std::memory_order_acquire) ||
               s.search_waits.load(std::memory_order_acquire);
      };
      if (s.broken) {
        s.queue_cv.wait_until(lk.native(), s.retry_at, ready);
      } else if (s.uncommitted > 0 || !s.awaiting.empty()) {
        const auto due = std::max(policy::commit_due(policy_.rule, s.commit_view()), s.retry_at);
        s.queue_cv.wait_until(lk.native(), due, ready);
      } else {
        s.queue_cv.wait(lk.native(), ready);
      }
      tasks.swap(s.queue);
      calls.swap(s.calls);
      stopping = s.stopping;
    }
    if (s.needs_reset.load(std::memory_order_acquire)) {
      (void)settle_shard(s);
    } else if (s.broken && clock::now() >= s.retry_at) {
      s.broken = !reset_writer(s);
      if (s.broken) s.back_off();
    }
    bool bulk = false;
    for (ShardTask& t : tasks) {
      if (t.state->log_failed.load(std::memory_order_acquire)) {
        finish_part(t.state);
        continue;
      }
      const bool applied = !s.broken && apply(s, t);
      if (!applied && t.state->replay) {
        // Replayed writes were acknowledged before the restart: never refused. The index has no
        // room for it: the writer is rebuilt from the log with it, and reads find it in `pending`.
        s.applied = std::max(s.applied, t.seq);
        s.unwritable.store(true, std::memory_order_release);
        if (!s.broken) {
          s.needs_reset.store(true, std::memory_order_release);
          (void)settle_shard(s);
        } else {
          for (const std::uint32_t i : t.docs) remember_pending(s, t.seq, t.state->write.docs[i]);
        }
        finish_part(t.state);
        continue;
      }
      if (!applied) {
        // Xapian cannot take it (a full disk): the write is refused, and the writer, which lost
        // its uncommitted changes, is rebuilt from the log without it.
        s.refused.insert(t.seq);
        if (!s.broken) {
          s.needs_reset.store(true, std::memory_order_release);
          (void)settle_shard(s);
        } else {
          wait_settled(t.group);
        }
        for (const std::uint32_t i : t.docs) {
          Applied& a = t.state->outcomes[i];
          a = Applied{};
          a.error = storage("the index cannot take the write now (is the disk full?); it was not stored");
        }
        if (t.state->log_failed.load(std::memory_order_acquire)) {
          // The log refused it too: its seq goes to the next append, whose write a cancel naming
          // that seq would undo after a crash.
          finish_part(t.state);
          continue;
        }
        // Its record is in the log: the refusal goes there too before it is answered, or a
        // replay after a crash would apply it.
        PendingWrite cancel;
        cancel.cancel = true;
        cancel.cancel_seq = t.seq;
        cancel.cancel_shard = static_cast<std::uint32_t>(s.index);
        t.state->refusals.fetch_add(1, std::memory_order_acq_rel);
        cancel.cancel_ready = [state = t.state] {
          return state->parts.load(std::memory_order_acquire) <=
                 state->refusals.load(std::memory_order_acquire);
        };
        cancel.acknowledge = [this, &s, seq = t.seq, state = t.state,
                              docs = t.docs](Result<std::vector<Applied>> logged) {
          if (logged) return finish_part(state);
          // No room for the cancel: the shard takes the write back, on its own thread.
          std::packaged_task<Result<std::uint64_t>()> call(
              [this, &s, seq, state, docs]() -> Result<std::uint64_t> {
                take_back_refusal(s, seq, state, docs);
                return 0;
              });
          {
            Lock lk(s.queue_mutex);
            s.calls.push_back(std::move(call));
          }
          s.queue_cv.notify_one();
        };
        if (!submit_cancel(std::move(cancel))) {
          t.state->refusals.fetch_sub(1, std::memory_order_acq_rel);
          take_back_refusal(s, t.seq, t.state, t.docs);
        }
        continue;
      }
      if (t.state->after_commit && s.commit_failing) {
        // Commits fail (the index has no room): answered from the log, as when nobody searches.
        s.dirty.store(true, std::memory_order_release);
        finish_part(t.state);
      } else if (t.state->after_commit) {
        s.awaiting.push_back(t.state);
        bulk = true;
      } else {
        finish_part(t.state);
      }
    }
    const auto now = clock::now();
    if (!tasks.empty()) s.last_apply = now;
    policy::ShardView view = s.commit_view();
    view.bulk = bulk;
    view.stopping = stopping;
    // Searches that had to go through the writer: let them back to the readers soon.
    view.searched = s.search_waits.exchange(false, std::memory_order_acq_rel) ||
                    policy::searches_want_commit(policy_.rule, s.dirty.load(std::memory_order_relaxed),
                                                 s.uncommitted, read_recently());
    if (policy::should_commit(policy_.rule, view, now)) (void)commit_shard(s);
    for (auto& call : calls) call();
    if (stopping) {
      UniqueLock lk(s.queue_mutex);
      if (s.queue.empty() && s.calls.empty()) {
        lk.unlock();
        if (!s.broken && (s.uncommitted > 0 || !s.awaiting.empty())) (void)commit_shard(s);
        // Writes the index could not take before the stop: the log keeps them for the next open.
        std::vector<std::shared_ptr<WriteState>> left;
        left.swap(s.awaiting);
        for (const auto& state : left) {
          state->outcomes.assign(state->outcomes.size(), Applied{});
          for (Applied& a : state->outcomes)
            a.error = EngineError{Errc::storage,
                                  "the index could not take the write before the stop; it is kept in "
                                  "the log and applied when the database is opened again"};
          finish_part(state);
        }
        return;
      }
    }
  }
}

Result<std::uint64_t> Database::on_shard_thread(Shard& s, std::function<Result<std::uint64_t>()> fn) {
  std::packaged_task<Result<std::uint64_t>()> task(std::move(fn));
  auto future = task.get_future();
  {
    Lock lk(s.queue_mutex);
    if (!s.thread.joinable()) return EngineError{Errc::closed, "database " + quote(name_) + " is closed"};
    s.calls.push_back(std::move(task));
  }
  s.queue_cv.notify_one();
  return future.get();
}

}  // namespace quon::search_engine::detail
