#pragma once

// The engine's threads, locks and counters, written once.
//
// Threads of one open database (database.hpp):
//   callers    validate and prepare documents (writes.cpp), queue them (Database::submit) and
//              search (search.cpp) on their own threads
//   log        Database::log_loop (group_log.cpp): gathers queued writes into a group, appends it to the log
//   with
//              one fdatasync, hands the writes to the shards, settles the group, releases segments
//   shard i    Database::shard_loop (shard_writer.cpp): applies its part of each write to its Xapian writer,
//   commits,
//              resets and re-applies from the log after failures, compacts its shard
//   compactor  an automatic compaction started by the log thread (compaction.cpp)
//   openers    Engine::open opens each database on its own thread (catalogue.hpp)
//
// Where a write waits for the disk: on the log thread, in Wal::append (group_log.cpp, append_group),
// holding no lock. The caller is answered later from a shard thread (or the log thread), once
// the group is settled and every shard it touches has applied it; a search or a commit that
// would see a group's writes waits for settled_group_ to reach it (Database::settle_shard,
// Database::read), holding the shards' writer mutexes in the search's case.
//
// Mutexes, in the order they are taken (a thread holding one takes only later ones):
//   Catalogue::admin          db_create, db_delete and close, one at a time
//   Catalogue::map_mutex      the catalogue's maps (shared for lookups)
//   Database::compact_mutex_  one compaction at a time (held across it, so before every shard lock)
//   Shard::mutex              the shard's Xapian writer; searches through the writers take every
//                             shard's in index order; the shard thread lets waiting searches in
//                             (Shard::waiting, yield_to_searches)
//   Database::files_mutex_    shared while readers open shard files, alone while a compaction
//                             swaps a shard's directories (taken under that shard's mutex)
//   Shard::commit_mutex       alone while the writer commits, shared by a reader that opens with
//                             commits held off (taken under the writer mutex or files_mutex_)
//   Shard::pending_mutex      Shard::pending, the versions read from the log while the index
//                             cannot be written (taken under the writer mutex by apply)
// Leaves (nothing is taken while one is held): Database::queue_mutex_ (the write queue and
// stopping_/shut_), Shard::queue_mutex (the shard's tasks, calls and stopping), readers_mutex_,
// stats_mutex_, warn_mutex_, indexers_mutex_, rng_mutex_, settings_mutex_ (a settings
// change: its file and its swap). Writes with a GUARDED_BY below are
// checked by Clang's -Wthread-safety (.ci/run); the writer, files and commit mutexes guard
// Xapian state and files the analysis cannot see and are held by hand.
//
// Owned by one thread, no lock: the log thread's groups_, last_group_, last_append_, released_,
// last_write_, waiting_cancels_, wal_ and Shard::last_dispatched (also open, before the threads start); a
// shard thread's applied, uncommitted, the retry state, refused and awaiting (Shard, "shard thread only").
//
// Counters (atomics) and what they promise:
//   groups_ (log thread)        groups appended so far; settled_group_ <= groups_
//   settled_group_              every group up to it is settled: synced, or refused and marked on
//                               its writes (log_failed) and on the shards that applied it
//                               (needs_reset); waited on with atomic wait/notify
//   WriteState::refusals        parts of the write its shards refused: once its other parts are
//                               done (parts <= refusals) the log thread appends their cancels
//   Shard::holds_group          the newest group the writer applied: its writer may be read or
//                               committed only once settled_group_ >= holds_group
//   durable_seq_                the log's last synced record; a commit never records more
//   Shard::committed            the seq the shard's last commit holds (quon.log_seq):
//                               committed <= applied, committed <= durable_seq_
//   released_ (log thread)      segments up to it are deleted; released_ <= min over shards of
//                               what each holds (held_by_all)
//   generation_                 bumped after every commit and compaction: pooled readers reopen
//   epoch_                      bumped when a compaction replaced a shard's files: fresh readers
//   changes_                    bumped after every applied task (db.info's cache)
//   preparing_                  callers between begin_prepare and submit: the log thread waits
//                               briefly for them to join a group
//   docs_added_/docs_deleted_   acknowledged documents (metrics)
//   Shard::dirty                the writer holds acknowledged changes not committed: searches go
//                               through the writers
//   Shard::state flags          see Shard in shard.hpp
// Words: a write is acknowledged (answered) once durable (its record synced) and applied; a shard
// commit is Xapian's; "committed" in a reply (the wire) means acknowledged, docs/methods.md.

#include <mutex>

#if defined(__clang__)
#define QUON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUON_THREAD_ANNOTATION(x)
#endif

#define QUON_CAPABILITY(x) QUON_THREAD_ANNOTATION(capability(x))
#define QUON_SCOPED_CAPABILITY QUON_THREAD_ANNOTATION(scoped_lockable)
#define QUON_GUARDED_BY(x) QUON_THREAD_ANNOTATION(guarded_by(x))
#define QUON_PT_GUARDED_BY(x) QUON_THREAD_ANNOTATION(pt_guarded_by(x))
#define QUON_ACQUIRED_AFTER(...) QUON_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QUON_ACQUIRED_BEFORE(...) QUON_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QUON_REQUIRES(...) QUON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUON_EXCLUDES(...) QUON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUON_ACQUIRE(...) QUON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUON_RELEASE(...) QUON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUON_NO_THREAD_SAFETY_ANALYSIS QUON_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quon::search_engine::detail {

/// std::mutex as a capability Clang's analysis knows.
class QUON_CAPABILITY("mutex") Mutex {
 public:
  void lock() QUON_ACQUIRE() { m_.lock(); }
  void unlock() QUON_RELEASE() { m_.unlock(); }
  /// For a condition variable's wait, under a UniqueLock of this mutex.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

/// std::lock_guard for Mutex.
class QUON_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& m) QUON_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Lock() QUON_RELEASE() { m_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& m_;
};

/// std::unique_lock for Mutex, for condition variables (`native()`); may be unlocked and locked
/// again in its scope.
class QUON_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) QUON_ACQUIRE(m) : lk_(m.native()) {}
  ~UniqueLock() QUON_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  void lock() QUON_ACQUIRE() { lk_.lock(); }
  void unlock() QUON_RELEASE() { lk_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace quon::search_engine::detail
