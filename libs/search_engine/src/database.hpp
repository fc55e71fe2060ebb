#pragma once

// One open database: its writer thread (group commit, database.cpp) and its pool of readers
// (search.cpp).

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
#include <string>
#include <thread>
#include <vector>

#include "deadline.hpp"
#include "indexer.hpp"
#include "schema.hpp"
#include "search_options.hpp"

namespace quon::search_engine::detail {

/// What the writer did with one prepared document.
struct Applied {
  bool ok = false;
  bool replaced = false;  // for a removal: the document was there
  EngineError error;
};

/// A request's documents and the callback run after the commit that holds them (on the writer
/// thread) with one Applied per document, or with the commit's failure.
struct PendingWrite {
  std::vector<PreparedDoc> docs;
  std::function<void(Result<std::vector<Applied>>)> on_commit;
};

/// What a search produced besides the hits.
struct QueryExtras {
  std::uint64_t total = 0;  // the number of matches when exact, else a lower bound
  bool exact = false;
  json::Value facets;  // null unless asked for
  std::optional<std::string> suggestion;
};

/// A search result as JSON text; `written` is false when a stored value has to take the DOM path.
struct SearchText {
  std::string json;
  bool written = false;
};

class Database {
 public:
  /// Makes an empty index at `dir`/xapian (the first step of creating a database).
  [[nodiscard]] static Result<void> create_index(const std::filesystem::path& dir);

  /// Opens the Xapian database at `dir`/xapian with `schema` and starts its writer thread.
  [[nodiscard]] static Result<std::shared_ptr<Database>> open(std::string name, std::filesystem::path dir,
                                                              Schema schema,
                                                              std::shared_ptr<const SearchLimits> limits);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& dir() const { return dir_; }
  const Schema& schema() const { return schema_; }
  std::uint64_t num_docs() const { return num_docs_.load(std::memory_order_acquire); }

  /// A fresh random id (16 hex digits).
  [[nodiscard]] std::string new_id();

  /// Counts a write being validated by a caller, so the writer can wait for it to join the next
  /// commit; `submit` ends it, `end_prepare` ends one that is not submitted.
  void begin_prepare() { preparing_.fetch_add(1, std::memory_order_acq_rel); }
  void end_prepare() { preparing_.fetch_sub(1, std::memory_order_acq_rel); }

  /// Ends the caller's prepare and queues a write for the next group commit; false once the
  /// database is shut down.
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
  /// {"stats":{...},"fields":[...]} for db.info (recomputed after each commit).
  [[nodiscard]] Result<json::Value> stats();

  /// What this database's writer has done since it was opened (for metrics).
  [[nodiscard]] WriteCounters counters() const {
    return {commits_.load(std::memory_order_relaxed), commit_failures_.load(std::memory_order_relaxed),
            std::chrono::nanoseconds(commit_nanos_.load(std::memory_order_relaxed)),
            docs_added_.load(std::memory_order_relaxed), docs_deleted_.load(std::memory_order_relaxed)};
  }

  /// Applies and commits what is queued, stops the writer and closes the writable database.
  void shutdown();

 private:
  struct Reader;
  class Lease;

  Database(std::string name, std::filesystem::path dir, Schema schema, Xapian::WritableDatabase writer,
           std::shared_ptr<const SearchLimits> limits);
  // Runs `fn(Reader&)` on a pooled reader at the newest revision, again when a concurrent commit
  // overwrote the revision it read.
  template <class Out, class Fn>
  Result<Out> read(Fn fn);
  // Validates, runs the query and hands the match set and the extra members to `write`.
  template <class Out, class Fn>
  Result<Out> run_query(const json::Value& query, std::int64_t limit, std::int64_t offset,
                        CompiledOptions& options, Fn write);
  void writer_loop();
  // Applies one write's documents to the writable database (not committed yet).
  std::vector<Applied> add(PendingWrite& write);
  // Commits what was added and answers every write of the group.
  void commit(std::vector<PendingWrite>& group, std::vector<std::vector<Applied>>& outcomes);
  std::unique_ptr<Reader> acquire_reader();
  void release_reader(std::unique_ptr<Reader> r);

  std::string name_;
  std::filesystem::path dir_;
  std::string xapian_path_;
  Schema schema_;
  std::shared_ptr<const SearchLimits> limits_;
  Xapian::WritableDatabase writer_;  // used by the writer thread only
  bool in_transaction_ = false;      // writer thread only: the group's transaction is open

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::vector<PendingWrite> queue_;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<std::size_t> preparing_{0};
  // Writer thread only: the size of the last group and the time its commit took.
  std::size_t last_group_ = 0;
  std::chrono::steady_clock::duration last_commit_{};

  std::atomic<std::uint64_t> num_docs_{0};
  // Writer thread only: documents stored and removed by the group being gathered.
  std::uint64_t group_added_ = 0;
  std::uint64_t group_deleted_ = 0;
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<std::uint64_t> commit_failures_{0};
  std::atomic<std::uint64_t> commit_nanos_{0};
  std::atomic<std::uint64_t> docs_added_{0};
  std::atomic<std::uint64_t> docs_deleted_{0};
  std::atomic<std::uint64_t> generation_{0};  // bumped after every commit

  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Reader>> readers_;

  std::mutex stats_mutex_;
  std::uint64_t stats_generation_ = std::numeric_limits<std::uint64_t>::max();
  json::Value stats_;

  std::mutex rng_mutex_;
  std::mt19937_64 rng_;
};

}  // namespace quon::search_engine::detail
