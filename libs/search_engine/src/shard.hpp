#pragma once

// One Xapian shard of a database and the work its writer thread is handed.

#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database.hpp"
#include "storage_format.hpp"

namespace quon::search_engine::detail {

/// The log position held by a shard's committed revision (its metadata, written with each commit).
[[nodiscard]] inline std::uint64_t committed_seq(const Xapian::Database& db) {
  const std::string v = db.get_metadata(std::string(format::kLogSeqKey));
  return v.empty() ? 0 : std::stoull(v);
}

/// Block size of a compacted shard: full blocks of the larger size pack keys and tags tighter.
inline constexpr unsigned kCompactBlockSize = 16384;

/// Finishes or undoes the switch to a compacted copy of the shard at `path` that a crash or a
/// failure interrupted: the shard is the complete copy, or else the old one.
void settle_shard_dir(const std::filesystem::path& path);

/// One write on its way through the shards: done when every shard it touches is.
struct Database::WriteState {
  PendingWrite write;
  std::vector<Applied> outcomes;
  std::atomic<std::size_t> parts{0};
  std::atomic<std::size_t> refusals{0};  // parts refused by their shards, their cancels not logged
  bool after_commit = false;             // acknowledged after the shards' commits, not after they apply it
  bool replay = false;                   // from the log at open: not acknowledged to anyone
  // Set by the log thread before it settles the group: the append failed, the write is refused.
  std::atomic<bool> log_failed{false};
  EngineError log_error;
};

/// The documents of one write that belong to one shard.
struct Database::ShardTask {
  std::uint64_t seq = 0;
  std::uint64_t group = 0;  // the log append it came with; 0 when replayed
  std::shared_ptr<WriteState> state;
  std::vector<std::uint32_t> docs;  // indexes into state->write.docs
};

// A shard's state is six flags read together (each set and cleared where its comment says):
//
//   state       flags                       searches read        commits     leaves by
//   clean       none                        the readers          none due    applying a write
//   dirty       dirty                       the writers          when due    a commit
//   resetting   needs_reset                 the readers          none        settle_shard: the writer
//                                                                            reopened, the log applied
//   broken      broken                      the readers          none        a rebuild at retry_at
//   failing     commit_failing, unwritable  the readers; doc_get none until  a commit that goes
//                                           from `pending`       retry_at    through
//   unreadable  unreadable (with unwritable) the readers, as    as failing  a rebuilt writer or a
//                                           failing                          commit
//
// dirty may hold together with failing (answered writes are read through the writers while they
// can be read); broken and resetting end in dirty or clean once the log is applied again.
struct Database::Shard {
  int index = 0;
  std::string path;
  // The writer, used by the shard thread and by searches while the shard is dirty.
  std::mutex mutex;
  std::atomic<int> waiting{0};  // searches waiting for `mutex`: the shard thread lets them in
  Xapian::WritableDatabase writer;
  // Held alone while the writer commits: a reader whose opens keep meeting commits opens once
  // holding it shared (open_shard_reader).
  std::shared_mutex commit_mutex;
  bool in_transaction = false;
  std::atomic<bool> dirty{false};  // holds acknowledged changes that are not committed
  // Set by a search that failed on the writer (Xapian may have dropped its uncommitted changes) or
  // by the log thread when an append the writer holds writes of failed.
  std::atomic<bool> needs_reset{false};
  std::atomic<std::uint64_t> holds_group{0};  // the newest log group applied to the writer
  std::atomic<bool> search_waits{false};      // a search went through the writer: commit soon
  // Xapian cannot write this shard's files (a full disk): reading through the writer may make it
  // flush and fail, after which reads keep to the last commit until the writer is rebuilt; doc_get
  // finds what was acknowledged since in `pending` (the versions of each id changed since then),
  // until a commit goes through.
  std::atomic<bool> unwritable{false};
  std::atomic<bool> unreadable{false};  // a read through the writer failed: none until it is rebuilt
  struct Version {
    std::uint64_t seq;                // its log record: found once the log has synced it
    std::optional<std::string> data;  // nullopt: removed
  };
  std::atomic<bool> pending_ready{false};  // `pending` holds every change since the last commit
  Mutex pending_mutex;
  std::unordered_map<std::string, std::vector<Version>> pending QUON_GUARDED_BY(pending_mutex);
  bool rebuilding = false;  // shard thread: a reset fills `rebuilt`, which then replaces `pending`
  std::unordered_map<std::string, std::vector<Version>> rebuilt;
  std::atomic<std::uint64_t> docs{0};
  std::atomic<std::uint64_t> committed{0};  // log seq of the committed revision
  // Log thread (and open) only: the newest record handed to this shard. Once `committed` reaches
  // it, the shard holds every record the log has synced: those after it are other shards'.
  std::uint64_t last_dispatched = 0;

  // Shard thread only.
  std::uint64_t applied = 0;    // log seq of the last task applied
  std::size_t uncommitted = 0;  // documents changed since the last commit
  std::chrono::steady_clock::time_point first_uncommitted{};
  std::chrono::steady_clock::time_point last_apply{};
  std::chrono::steady_clock::time_point retry_at{};  // after a failed commit or apply
  std::chrono::milliseconds retry_delay{0};          // grows while commits keep failing
  bool broken = false;              // the writer lacks changes the log has; rebuilt at retry_at
  bool commit_failing = false;      // the last commit failed; the next is tried at retry_at
  std::set<std::uint64_t> refused;  // log records not applied since the last commit
  std::vector<std::shared_ptr<WriteState>> awaiting;  // applied, acknowledged after the commit

  Mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<ShardTask> queue QUON_GUARDED_BY(queue_mutex);
  std::deque<std::packaged_task<Result<std::uint64_t>()>> calls QUON_GUARDED_BY(queue_mutex);
  bool stopping QUON_GUARDED_BY(queue_mutex) = false;
  std::thread thread;

  std::atomic<std::uint64_t> commits{0};
  std::atomic<std::uint64_t> commit_failures{0};
  std::atomic<std::uint64_t> commit_nanos{0};

  /// What the shard thread knows for policy::should_commit.
  [[nodiscard]] policy::ShardView commit_view() const {
    policy::ShardView v;
    v.pending = uncommitted > 0 || !awaiting.empty();
    v.broken = broken;
    v.uncommitted = uncommitted;
    v.last_apply = last_apply;
    v.first_uncommitted = first_uncommitted;
    v.retry_at = retry_at;
    return v;
  }

  /// The next try after a failed commit (or rebuild): policy::commit_retry_delay.
  void back_off() {
    retry_delay = policy::commit_retry_delay(retry_delay);
    retry_at = std::chrono::steady_clock::now() + retry_delay;
  }

  /// Lets searches waiting for the writer in before the shard thread (holding `lk`) goes on.
  void yield_to_searches(std::unique_lock<std::mutex>& lk) {
    if (waiting.load(std::memory_order_acquire) == 0) return;
    lk.unlock();
    while (waiting.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    lk.lock();
  }
};

}  // namespace quon::search_engine::detail
