#pragma once

// One open database: its log thread (group commit into the write-ahead log, group_log.cpp), one
// writer thread per Xapian shard (shard_writer.cpp), replay at open (replay.cpp), compaction
// (compaction.cpp) and its pool of readers (search.cpp); database.cpp wires them together.
//
// A write is acknowledged once its log record is fsynced and every shard it touches has applied
// it: the shard is then "dirty" (applied, not committed) and searches go through the shards'
// writers until its next Xapian commit. While searches run, large writes (bulk imports) are
// acknowledged after that commit instead, so the searches keep to the committed readers and never
// wait behind an import; without searches an import commits only every few seconds.
//
// Which thread owns what, the lock order and what each counter promises: concurrency.hpp.

#include <xapian.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "concurrency.hpp"
#include "deadline.hpp"
#include "expansion.hpp"
#include "indexer.hpp"
#include "policy.hpp"
#include "query_scope.hpp"
#include "schema.hpp"
#include "search_options.hpp"
#include "settings.hpp"
#include "storage_format.hpp"

namespace quon::search_engine::detail {

class Wal;

// The shard directories and the shard limit by the names the engine's files use for them.
using format::shard_dir_name;
using quon::search_engine::kMaxShards;

/// What the writer did with one prepared document.
struct Applied {
  bool ok = false;
  bool replaced = false;  // for a removal: the document was there
  EngineError error;
};

/// A request's documents and the callback run once they are acknowledged, durable and visible (on a
/// shard's or the log's thread), with one Applied per document, or with the failure.
struct PendingWrite {
  std::vector<PreparedDoc> docs;
  std::function<void(Result<std::vector<Applied>>)> acknowledge;
  // Instead of documents: the record that says shard `cancel_shard` refused record `cancel_seq`,
  // so that replay leaves that part out.
  bool cancel = false;
  std::uint64_t cancel_seq = 0;
  std::uint32_t cancel_shard = 0;
  // True once the refused write's other parts are done: its cancels then go in one append just
  // before its answer, so a crash leaves no unanswered write with some shards' parts cancelled.
  std::function<bool()> cancel_ready;
};

/// When a shard commits to Xapian (policy.hpp), and where the write path's warnings go.
struct CommitPolicy {
  policy::CommitRule rule;
  std::function<void(const std::string&)> warn;  // the server's log; may be empty
};

/// What a search produced besides the hits.
struct QueryExtras {
  std::uint64_t total = 0;  // the number of matches when exact, else a lower bound
  bool exact = false;
  json::Value facets;  // null unless asked for
  std::optional<std::string> suggestion;
  json::Value corrections = json::Value::array();  // [{"from","to"}...]
  std::vector<json::Value> explain;                // per hit of the page, when asked for
};

/// A search result as JSON text; `written` is false when a stored value has to take the DOM path.
struct SearchText {
  std::string json;
  bool written = false;
};

/// A search over `reader` (remote shards: scope.remote), as Database::search and search_text.
[[nodiscard]] Result<json::Value> search_over(const QueryScope& scope, QueryReader& reader,
                                              const json::Value& query, std::int64_t limit,
                                              std::int64_t offset, CompiledOptions& options);
[[nodiscard]] Result<SearchText> search_text_over(const QueryScope& scope, QueryReader& reader,
                                                  const json::Value& query, std::int64_t limit,
                                                  std::int64_t offset, CompiledOptions& options);

class Database {
 public:
  /// Makes the empty shards of a new database in `dir` (the first step of creating one).
  [[nodiscard]] static Result<void> create_index(const std::filesystem::path& dir, int shards);

  /// Opens the shards in `dir`, replays the log after their last commits and starts the threads.
  [[nodiscard]] static Result<std::shared_ptr<Database>> open(std::string name, std::filesystem::path dir,
                                                              Schema schema,
                                                              std::shared_ptr<const SearchLimits> limits,
                                                              CommitPolicy policy = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& dir() const { return dir_; }
  const Schema& schema() const { return schema_; }
  /// The search settings now in force (replaced whole when changed; a query keeps the one it got).
  std::shared_ptr<const SearchSettings> settings() const { return std::atomic_load(&settings_); }
  /// Stores `settings` durably (settings.json), then puts them in force for the queries that
  /// start after; one change at a time.
  [[nodiscard]] Result<void> replace_settings(std::shared_ptr<const SearchSettings> settings);
  /// Why the settings file could not be used at open (the defaults are in force), or empty.
  [[nodiscard]] const std::string& settings_problem() const { return settings_problem_; }
  int shard_count() const { return static_cast<int>(shards_.size()); }
  std::uint64_t num_docs() const;

  /// An indexer for this database's schema from a small pool (making one sets up a stemmer and
  /// a compressor), and its return.
  [[nodiscard]] std::unique_ptr<Indexer> acquire_indexer();
  void release_indexer(std::unique_ptr<Indexer> indexer);

  /// A fresh random id (16 hex digits).
  [[nodiscard]] std::string new_id();

  /// Counts a write being validated by a caller, so the log thread can wait for it to join the
  /// next group; `submit` ends it, `end_prepare` ends one that is not submitted.
  void begin_prepare() { preparing_.fetch_add(1, std::memory_order_acq_rel); }
  void end_prepare() { preparing_.fetch_sub(1, std::memory_order_acq_rel); }
  /// Queues a cancel record (a shard thread's refusal); false once the database stops.
  bool submit_cancel(PendingWrite&& cancel);

  /// Ends the caller's prepare and queues a write for the next log group; false once the database
  /// is shut down.
  [[nodiscard]] bool submit(PendingWrite&& write);

  [[nodiscard]] Result<json::Value> search(const json::Value& query, std::int64_t limit, std::int64_t offset,
                                           CompiledOptions& options);
  /// `search`'s result written as compact JSON text without building it as a value first.
  [[nodiscard]] Result<SearchText> search_text(const json::Value& query, std::int64_t limit,
                                               std::int64_t offset, CompiledOptions& options);

  /// {"id","doc"} of one stored document; doc_not_found when there is none with that id.
  [[nodiscard]] Result<json::Value> get(std::string_view id);
  /// {"docs","next"}: up to `limit` stored documents in id order after `after`.
  [[nodiscard]] Result<json::Value> scan(std::string_view after, std::size_t limit);
  /// Each shard's directory and committed revision, in shard order.
  [[nodiscard]] Result<std::pair<std::vector<std::filesystem::path>, std::vector<std::uint64_t>>>
  committed_revisions();
  /// {"stats":{...},"fields":[...]} for db.info (recomputed after each change).
  [[nodiscard]] Result<json::Value> stats();

  /// Commits every shard, then rewrites each one compactly and switches to it; writes wait for
  /// the shard being rewritten, searches go on. {"disk_bytes_before","disk_bytes_after"}.
  [[nodiscard]] Result<json::Value> compact();
  /// Commits what every shard has applied (each on its own thread), so that readers elsewhere see
  /// every write acknowledged before the call.
  [[nodiscard]] Result<void> commit_applied();

  /// Writes a copy of the database as it stood at one log position into `into` (an empty
  /// directory): each shard's committed revision compacted, and the log records after the oldest
  /// of those commits up to that position, which an open replays (snapshot.cpp). Writes to a shard
  /// wait while it is copied; searches go on. {"position","shards","log_records"}.
  [[nodiscard]] Result<json::Value> snapshot(const std::filesystem::path& into);

  /// "database NAME: replayed N writes (M documents) from the log in T ms", or empty when the
  /// log held nothing to redo at open.
  [[nodiscard]] const std::string& replay_note() const { return replay_note_; }

  /// What this database's writers have done since it was opened (for metrics).
  [[nodiscard]] WriteCounters counters() const;

  /// Applies and commits what is queued, stops the threads and closes the shards.
  void shutdown();

 private:
  struct Reader;
  struct Shard;
  struct WriteState;
  struct ShardTask;

  Database(std::string name, std::filesystem::path dir, Schema schema,
           std::shared_ptr<const SearchLimits> limits, CommitPolicy policy);
  // Runs `fn(Reader&)` on a pooled reader at the newest commit, or on the shards' writers while
  // one of them holds acknowledged changes not committed yet. A read that is not a search
  // (`searching` false: db.info's figures, which a cluster router asks for every second) leaves
  // the write policy's "read recently" alone, or every write would wait for its commit.
  template <class Out, class Fn>
  Result<Out> read(Fn fn, bool searching = true);
  // `read` as a query runs its reads (query_scope.hpp), and what else it reads.
  template <class Out>
  auto reading();
  QueryScope query_scope();
  std::unique_ptr<Reader> acquire_reader();
  void release_reader(std::unique_ptr<Reader> r);
  bool any_dirty() const;
  // True when a search or read ran in the last few seconds.
  bool read_recently() const;

  // Log thread, when idle: starts a compaction after a large import.
  void maybe_compact();
  // The newest log seq every shard holds in its committed revision: a shard that has committed
  // all it was handed holds the whole synced log (no Xapian commit needed to say so).
  std::uint64_t held_by_all() const;
  // Log thread: removes the log segments every shard has committed.
  void release_log();
  // Log thread (group_log.cpp): gathers writes, appends one record each with one fsync, hands
  // them to the shards.
  void log_loop();
  // The next group: the queued writes, after waiting briefly for more; empty once stopping.
  std::vector<PendingWrite> gather();
  // Encodes, dispatches and appends one group, settles it and finishes its writes.
  void append_group(std::vector<PendingWrite> group);
  // Tells each refusal whether its cancel record is in the log (appended with the group when
  // `logged`, else tried once more alone).
  void settle_cancels(std::vector<PendingWrite> cancels, bool logged);
  // After a failed append: its writes refused, the shards that applied them marked for a reset.
  void refuse_group(const EngineError& cause, const std::vector<std::shared_ptr<WriteState>>& states,
                    const std::vector<bool>& touched, const std::vector<std::uint64_t>& dispatched_before);
  // Has the shards in `touched` drop what they applied of a refused group (on their threads).
  void reset_shards(const std::vector<bool>& touched);
  // Open (replay.cpp): opens the log and applies again what the shards had not committed.
  [[nodiscard]] Result<void> replay_log(const std::string& database_id);
  // Hands a write's documents to their shards. A write of group `group` (0: replayed) is finished
  // once the log thread has also settled its append.
  void dispatch(std::uint64_t seq, std::shared_ptr<WriteState> state, std::uint64_t group = 0);
  // Shard threads.
  void shard_loop(Shard& s);
  // False when Xapian failed and dropped the writer's uncommitted changes.
  [[nodiscard]] bool apply(Shard& s, ShardTask& task);
  // Shard thread: the part of the write of record `seq` that the shard refused, whose cancel the
  // log could not take. A replay would apply it, so it is applied again now (or kept in `pending`
  // while the index cannot take it) and answered as stored.
  void take_back_refusal(Shard& s, std::uint64_t seq, const std::shared_ptr<WriteState>& state,
                         const std::vector<std::uint32_t>& docs);
  // Reopens the shard's writer at its last commit and applies the log again up to what it had.
  [[nodiscard]] bool reset_writer(Shard& s);
  // Waits until the log has settled group `group` (synced it, or refused it and marked its writes).
  void wait_settled(std::uint64_t group) const;
  // Waits until the log has settled every append whose writes the shard's writer holds; rebuilds
  // the writer when it holds changes the log refused or Xapian dropped. False while broken.
  [[nodiscard]] bool settle_shard(Shard& s);
  [[nodiscard]] bool commit_shard(Shard& s);
  void finish_part(const std::shared_ptr<WriteState>& state);
  void finish_write(WriteState& state);
  // Indexes log records again (in parallel) and hands them to the shards in order.
  [[nodiscard]] Result<void> replay_records(
      const std::vector<std::pair<std::uint64_t, std::string>>& records);
  // The documents of a log record that shard `shard` needs, or (without one) that a shard has
  // not committed yet.
  [[nodiscard]] Result<std::vector<PreparedDoc>> decode_record(
      std::uint64_t seq, std::string_view payload, std::optional<std::size_t> shard = std::nullopt) const;
  // After a failed commit: the shard's writer again holds what it had applied, read from the log.
  [[nodiscard]] bool reapply_from_log(Shard& s);
  // Shard thread, while its index cannot be written: `p` is found by get() until the next commit.
  void remember_pending(Shard& s, std::uint64_t seq, const PreparedDoc& p);
  // Logs that shard `s` cannot commit: once, then at most once a minute for the whole database.
  void warn_commits_failing(const Shard& s, const EngineError& error);
  [[nodiscard]] Result<std::uint64_t> compact_shard(Shard& s);
  // Runs `fn` on shard `s`'s thread between tasks and waits for it.
  Result<std::uint64_t> on_shard_thread(Shard& s, std::function<Result<std::uint64_t>()> fn);
  std::size_t shard_of(std::string_view id) const;

  std::string name_;
  std::filesystem::path dir_;
  Schema schema_;
  std::shared_ptr<const SearchSettings> settings_ = std::make_shared<const SearchSettings>();
  std::mutex settings_mutex_;     // one settings change at a time, file and swap together
  std::string settings_problem_;  // open only
  std::shared_ptr<const SearchLimits> limits_;
  CommitPolicy policy_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::unique_ptr<Wal> wal_;  // log thread only (and open)

  Mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::vector<PendingWrite> queue_ QUON_GUARDED_BY(queue_mutex_);
  bool stopping_ QUON_GUARDED_BY(queue_mutex_) = false;
  bool shut_ QUON_GUARDED_BY(queue_mutex_) = false;
  std::thread log_thread_;
  std::atomic<std::size_t> preparing_{0};
  // Log thread only: the size of the last group and the time its append took.
  std::size_t last_group_ = 0;
  std::chrono::steady_clock::duration last_append_{};
  std::uint64_t released_ = 0;
  std::vector<PendingWrite> waiting_cancels_;  // until their writes' other parts are done
  // A write with refusals has only those parts left: its waiting cancels can be appended.
  bool cancels_ready_ QUON_GUARDED_BY(queue_mutex_) = false;

  // Shards apply a group's writes while the log syncs it. Searches through the writers and commits
  // wait until the log has settled (synced or refused) every group a writer holds.
  std::uint64_t groups_ = 0;  // log thread only: groups appended so far
  std::atomic<std::uint64_t> settled_group_{0};
  std::atomic<std::uint64_t> durable_seq_{0};                   // the log's last synced record
  std::atomic<std::uint64_t> docs_added_{0}, docs_deleted_{0};  // acknowledged
  std::atomic<std::uint64_t> generation_{0};                    // bumped after every commit and compaction
  std::atomic<std::uint64_t> epoch_{0};                         // bumped when a shard's files are replaced
  // Held shared while readers open or reopen shard files, alone while a compaction swaps them:
  // between its two renames a shard's directory does not exist.
  std::shared_mutex files_mutex_;
  std::atomic<std::uint64_t> changes_{0};  // bumped after every applied task (stats)
  std::atomic<std::uint64_t> log_failures_{0};
  std::atomic<SearchClock::rep> last_read_{std::numeric_limits<SearchClock::rep>::min() / 2};

  Mutex readers_mutex_;
  std::vector<std::unique_ptr<Reader>> readers_ QUON_GUARDED_BY(readers_mutex_);
  VocabularyCache vocabulary_;  // of the committed shards, for typos and completions

  Mutex stats_mutex_;
  std::uint64_t stats_generation_ QUON_GUARDED_BY(stats_mutex_) = std::numeric_limits<std::uint64_t>::max();
  json::Value stats_ QUON_GUARDED_BY(stats_mutex_);

  Mutex compact_mutex_;        // one compaction at a time
  std::mutex snapshot_mutex_;  // one snapshot at a time
  // While a snapshot reads the log, no segment is removed.
  std::mutex log_release_mutex_;
  int log_pins_ = 0;
  std::atomic<std::uint64_t> written_since_compact_{0};
  std::atomic<bool> compacting_{false};
  std::atomic<bool> stop_compaction_{false};
  std::thread compactor_;                               // an automatic compaction, started by the log thread
  std::chrono::steady_clock::time_point last_write_{};  // log thread only
  Mutex warn_mutex_;
  bool commits_warned_ QUON_GUARDED_BY(warn_mutex_) = false;
  std::chrono::steady_clock::time_point last_warned_ QUON_GUARDED_BY(warn_mutex_){};
  std::string replay_note_;
  std::uint64_t replayed_docs_ = 0;  // open only

  Mutex indexers_mutex_;
  std::vector<std::unique_ptr<Indexer>> indexers_ QUON_GUARDED_BY(indexers_mutex_);

  Mutex rng_mutex_;
  std::mt19937_64 rng_ QUON_GUARDED_BY(rng_mutex_);
};

}  // namespace quon::search_engine::detail
