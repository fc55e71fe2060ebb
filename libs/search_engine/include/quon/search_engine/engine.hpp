#pragma once

// The storage and search engine of quon_indexer_server: one Xapian database per name under a data
// directory, group-committed writes, pooled readers. No Xapian type appears here.
//
// Disk layout under data_dir: one directory per database (its files, the log's bytes, the shard a
// document lives in and the stored document form are docs/storage-format.md), and transient
// .creating-*/ .deleting-*/ directories removed when the engine opens. A database is built in a
// ".creating-" directory and renamed into place, so a failed or interrupted db_create leaves
// nothing under its name. A schema field "id" must have type "str"; a document without an "id"
// member (or a schema without an "id" field) gets a generated id: 16 lower-case hex digits,
// unique in the database.
//
// Terms: text fields (tokenizer default or a language's stemmer) are indexed with positions under
// the field's prefix; the query parser has every such prefix as a default, so `field:word` and plain
// words both work; stemmers (and "default" in databases made now) add stems, and short values a
// whole-value term. str fields, raw text fields, numbers, bools and dates are exact
// terms of their canonical text (`field:value`; "true"/"false"; dates as written). Concurrent writes to one
// database share one append and fsync of the write-ahead log (group commit); a write is acknowledged once
// its log record is on disk and the shards it touches have applied it, so a search right after sees it.
// The shards commit to Xapian later (EngineOptions); a start replays the log after their last commits.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <quon/json/json.hpp>
#include <quon/search_engine/error.hpp>
#include <quon/search_engine/limits.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon::search_engine {

namespace json = quon::json;

/// Largest `limit` accepted by `search`.
inline constexpr std::int64_t kMaxLimit = 10000;
/// Largest `offset` accepted by `search`: the matcher holds every hit before the page, so a deep
/// page costs memory in proportion; doc_scan walks every document instead.
inline constexpr std::int64_t kMaxOffset = 100000;
/// Longest query text (`match`) in bytes, and most words in it: a query's cost grows about with
/// the square of its words.
inline constexpr std::size_t kMaxQueryBytes = 8192;
inline constexpr std::size_t kMaxQueryWords = 256;
/// Words a wildcard (`prefix*`) expands to: the most frequent ones of the database. All of a
/// query's wildcards together expand to at most kMaxWildcardTerms words (more is
/// invalid_argument): each word is a posting list per shard, open while the query runs.
inline constexpr std::size_t kMaxWildcardExpansion = 1000;
inline constexpr std::size_t kMaxWildcardTerms = 2000;
/// Most documents in one doc_add_batch: a 32 MiB body of tiny documents would otherwise become
/// millions of documents in one commit and a reply of hundreds of megabytes.
inline constexpr std::size_t kMaxBatchDocuments = 100000;

/// Largest `limit` of doc_scan, and most ids in one doc_delete.
inline constexpr std::int64_t max_scan_limit = 10000;
/// doc_scan's page size when none is given.
inline constexpr std::int64_t default_scan_limit = 100;

/// The optional members of a search; a null member (and `suggest` false) is off, and a search
/// with every member off answers as it always has. Each is checked against the schema (invalid_argument,
/// the message naming the member):
///   highlight  true or {"fields"?: [stored text fields], "pre"?, "post"? (markers, default
///              "<mark>" "</mark>"), "length"? (bytes of text, 1-10000, default 200)}: each hit
///              gets "highlights": {"field": HTML-escaped excerpt with the matches marked}
///              for each highlighted field whose text matches;
///   fields     [names]: each hit's "doc" keeps only these stored fields;
///   filter     {"field": value | [values] (any of) | {"gt"|"gte"|"lt"|"lte": bound, ...}, ...}:
///              every condition must hold; values compare with whole-value terms (str, raw
///              text, numbers, bool, date as written), ranges need fast numeric or date fields;
///              scores are unchanged;
///   sort       [{"field", "order": "asc"|"desc"} | "field", ...] on fast fields, relevance
///              breaking ties (default: relevance alone);
///   facets     {"field", "size"? (1-1000, default 10)} or an array of them, on fast str
///              fields: "facets": {"field": [{"value","count"}...]} over every match;
///   suggest    true: "suggestion": the query with unknown words replaced by close known ones,
///              when there is such a word (given without asking when nothing matches);
///   typos      "auto" | 0 | 1 | 2: edits a word of 5 or more letters may be away from a word it
///              matches ("auto": one, two from 9 letters; default the database's settings);
///   prefix     false: the last word matches only itself (default the database's settings);
///   syntax     "strict": a text the parser refuses, or of more than kMaxQueryWords words, is
///              refused (default "lenient": read as words);
///   explain    true: each hit gets "explain": the words it matched and the parts of its score;
///   settings   search settings of db_set_settings' form, used instead of the database's for
///              this one query (a preview of unsaved ones); errors name "settings....".
struct SearchOptions {
  json::Value highlight;
  json::Value fields;
  json::Value filter;
  json::Value sort;
  json::Value facets;
  bool suggest = false;
  json::Value settings;
  json::Value typos;
  json::Value prefix;
  json::Value syntax;
  bool explain = false;
};

/// True for 1-64 characters of A-Z a-z 0-9 _ -, not starting with '-'. Such a name is one plain
/// path component: no separator, no dot, never "." or "..", never hidden.
[[nodiscard]] bool valid_db_name(std::string_view name);

/// What happened to one document of a batch: stored (`id`, `replaced`) or refused (`error`).
struct BatchItem {
  std::size_t index = 0;
  std::string id;
  bool replaced = false;
  std::optional<EngineError> error;
};

/// The outcome of doc_add_batch, one item per document in the order given.
struct BatchResult {
  std::int64_t added = 0;
  std::int64_t failed = 0;
  std::vector<BatchItem> items;
};

/// Called exactly once with the outcome of an asynchronous write: inline when the request is
/// rejected before queueing, otherwise on one of the database's threads once the write is
/// acknowledged: durable in the log and applied by its shards (keep it short and non-blocking,
/// e.g. post to an executor). "committed":true in a result means acknowledged (docs/methods.md).
using WriteCompletion = std::function<void(Result<json::Value>)>;
using BatchCompletion = std::function<void(Result<BatchResult>)>;

struct EngineOptions {
  /// Where large batches are tokenised in parallel (Xapian documents are independent until the
  /// writer adds them). Without one, a batch is prepared on the calling thread alone.
  std::optional<boost::asio::any_io_executor> prepare_executor;
  /// Longest a search may run; one past it ends with `timed_out`.
  std::chrono::milliseconds search_time_limit{10000};
  /// When a shard commits its applied writes to the index (writes are durable in the log before):
  /// after `commit_idle` without writes, `commit_interval` after its oldest uncommitted change,
  /// at `commit_docs` uncommitted documents; while searches run (in the last 2 s), at once for a
  /// write of at least `ack_after_commit` documents, which is then acknowledged after that commit.
  /// (Uncommitted writes are searched through the shards' writers, one search at a time; a write
  /// committed before its answer leaves the searches on the committed readers, side by side.)
  std::chrono::milliseconds commit_idle = kCommitIdle;
  std::chrono::milliseconds commit_interval = kCommitInterval;
  std::size_t commit_docs = kCommitDocs;
  std::size_t ack_after_commit = kAckAfterCommit;
  /// Other processes read the shards' files (a remote reader's server): they see commits only,
  /// so every write is acknowledged after its commit, whatever its size.
  bool readers_elsewhere = false;
  /// Where problems found while the databases run go (the server's log): commits that keep failing
  /// (once, then at most once a minute per database), a log cut back by more than its last append,
  /// a database that could not be opened or took long to open. Called from the engine's threads;
  /// without one they are dropped.
  std::function<void(const std::string&)> warn;
  /// Databases are opened side by side; `open` returns once all are open, or after this long
  /// with the rest still opening (they are served once open, and `warn` tells of them).
  std::chrono::milliseconds open_wait{10000};
};

/// What one database's writer has done since the server opened it.
struct WriteCounters {
  std::uint64_t commits = 0;                ///< the shards' Xapian commits
  std::uint64_t commit_failures = 0;        ///< failed shard commits and failed log appends
  std::chrono::nanoseconds commit_time{0};  ///< total time spent committing
  std::uint64_t docs_added = 0;             ///< documents stored (new or replacing), acknowledged
  std::uint64_t docs_deleted = 0;           ///< documents removed, acknowledged
};

/// One database as metrics show it.
struct DatabaseStats {
  std::string name;
  std::uint64_t num_docs = 0;
  std::uint64_t disk_bytes = 0;
  WriteCounters writes;
};

/// Thread-safe. Every method may block on disk (writes wait for their commit): callers run them
/// off their I/O threads, or use the *_async writes. Errors are EngineError values (error.hpp):
/// invalid_argument for a bad database name, schema, document, query, limit or offset; not_found
/// for an unknown database; already_exists; closed after close(); storage and io for Xapian and
/// file-system failures.
class Engine {
 public:
  /// Opens (creating it, mode 0700, if missing) `data_dir` and every database found in it, each on
  /// its own thread. A sub-directory that cannot be loaded is skipped and described in
  /// `load_problems()`. One still opening after EngineOptions::open_wait is served once open
  /// (meanwhile it answers `closed`, "is being opened").
  [[nodiscard]] static Result<std::unique_ptr<Engine>> open(std::filesystem::path data_dir,
                                                            EngineOptions options = {});

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// Creates database `name` from `schema` = {"fields":[{"name","type","stored","indexed","fast",
  /// "tokenizer"}, ...]}. Required per field: "name" (1-64 of A-Z a-z 0-9 _, starting with a letter
  /// or '_') and "type" (str, text, i64, u64, f64, bool, date); "stored" and "indexed" default to
  /// true, "fast" to false, "tokenizer" (default, raw, en_stem, fr_stem, ...; used by text fields)
  /// to "default"; text fields may have a "weight" (> 0, default 1).
  /// `shards` (1-8, default the number of cores up to 8) is how many Xapian databases hold the
  /// documents, by a hash of their id; searches see them as one. Result {"name","created":true}.
  /// Nothing is created on error.
  [[nodiscard]] Result<json::Value> db_create(std::string_view name, const json::Value& schema,
                                              std::optional<int> shards = std::nullopt);

  /// Rewrites every shard of `name` compactly (searches go on; writes to a shard wait while it is
  /// rewritten). Result {"name","compacted":true,"disk_bytes_before","disk_bytes_after"}.
  [[nodiscard]] Result<json::Value> db_compact(std::string_view name);

  /// Commits every write to `name` acknowledged so far, for processes that read its shards' files
  /// (they see commits only). Result {"name","committed":true}.
  [[nodiscard]] Result<json::Value> db_commit(std::string_view name);

  /// Writes a consistent copy of database `name` into the new directory `dir` while it serves:
  /// `dir` is a name (1-64 of A-Z a-z 0-9 _ -) for DATA/snapshots/NAME, or an absolute path that
  /// does not exist yet in a directory only this user can write (env::unsafe_private_dir). The copy
  /// is made under DIR.tmp-* and renamed into place once whole. It holds the compacted shards, the
  /// schema (with the settings), the layout and the log records the shards' commits lack up to its
  /// "position", which covers every write answered before the call, and the search settings in
  /// force when it ends. Result {"name","dir"
  /// (absolute),"position","shards","log_records","disk_bytes"}; already_exists when `dir` does.
  [[nodiscard]] Result<json::Value> db_snapshot(std::string_view name, std::string_view dir);

  /// Copies the snapshot in `dir` (as db_snapshot resolves it; owned by this user and writable by
  /// no one else) into the data directory as database `as` (default: the name it was taken from),
  /// checks the copy (its description, layout, shard files, that no shard or log record is past
  /// its position) and opens it, replaying the log. Result {"name","restored":true,"position",
  /// "num_docs"}; already_exists for a database of that name; storage for a damaged snapshot.
  [[nodiscard]] Result<json::Value> db_restore(std::string_view dir,
                                               std::optional<std::string_view> as = std::nullopt);

  /// The search settings of `name`: {"name","settings":{"synonyms","stop_words","weights","typos",
  /// "prefix","bm25"}}, every member filled in.
  [[nodiscard]] Result<json::Value> db_settings(std::string_view name);

  /// Replaces the search settings of `name` whole with `settings` (members left out or null take
  /// their defaults), checked against the schema (invalid_argument naming the member, e.g.
  /// "settings.weights.title must be a number > 0, got -1"): written to DIR/settings.json
  /// durably, then in force for every query that starts after; a query keeps the settings it
  /// started with. Result as db_settings. The limits are limits.hpp's.
  [[nodiscard]] Result<json::Value> db_set_settings(std::string_view name, const json::Value& settings);

  /// Result {"name","deleted":true}; waits for queued writes to that database first.
  [[nodiscard]] Result<json::Value> db_delete(std::string_view name);

  /// Result {"databases":[{"name","num_docs"}, ...]} sorted by name (committed documents).
  [[nodiscard]] Result<json::Value> db_list();

  /// Result {"name","num_docs","schema" (normalised),"settings" (as db_settings),"disk_bytes" (size of the
  /// database files),"shards", "stats":{"documents","unique_terms","average_length","last_commit" (RFC 3339
  /// UTC time of the newest commit)},"fields":[{"name","type","unique_terms"? (indexed),"documents"? (fast:
  /// documents with a value)}...]}.
  [[nodiscard]] Result<json::Value> db_info(std::string_view name);

  /// The directories of `name`'s shards, in shard order, and the revision each has committed:
  /// what a reader of the files in another process sees.
  struct ShardFiles {
    std::vector<std::filesystem::path> dirs;
    std::vector<std::uint64_t> revisions;
  };
  [[nodiscard]] Result<ShardFiles> shard_files(std::string_view name);

  /// True when `name` is valid and such a database exists.
  [[nodiscard]] bool db_exists(std::string_view name);

  /// Stores one document; returns once it is acknowledged (durable in the log, searchable).
  /// Result {"id","replaced":bool (an earlier document with this id was replaced),"committed":true}.
  [[nodiscard]] Result<json::Value> doc_add(std::string_view name, const json::Value& document);

  /// Stores every valid document of the array `documents` as one log record; invalid ones are
  /// reported and do not stop the others. A non-array, or one of more than kMaxBatchDocuments, is
  /// invalid_argument and stores nothing; a failed log append fails the whole call.
  [[nodiscard]] Result<BatchResult> doc_add_batch(std::string_view name, const json::Value& documents);

  /// doc_add without blocking: validation and tokenising run in the calling thread, `done` gets
  /// the same result as doc_add.
  void doc_add_async(std::string_view name, const json::Value& document, WriteCompletion done);

  /// doc_add_batch without blocking, as doc_add_async.
  void doc_add_batch_async(std::string_view name, const json::Value& documents, BatchCompletion done);

  /// The stored fields of document `id`: {"id","doc"}; doc_not_found "document \"ID\" not found".
  [[nodiscard]] Result<json::Value> doc_get(std::string_view name, std::string_view id);

  /// Up to `limit` (1..max_scan_limit) stored documents in id order (bytewise), starting after
  /// id `after` (from the start when empty): {"docs":[...],"next": last id | null at the end}.
  [[nodiscard]] Result<json::Value> doc_scan(std::string_view name, std::string_view after,
                                             std::int64_t limit);

  /// Removes the documents with these ids (at most max_scan_limit, each a non-empty id); returns
  /// once the removal is acknowledged, sharing the log's append and sync with concurrent writes.
  /// Result {"deleted":N,"missing":[ids not found, in the order given],"committed":true}.
  [[nodiscard]] Result<json::Value> doc_delete(std::string_view name, const std::vector<std::string>& ids);

  /// doc_delete without blocking, as doc_add_async.
  void doc_delete_async(std::string_view name, const std::vector<std::string>& ids, WriteCompletion done);

  /// Runs `query` = {"match": TEXT} (Xapian query syntax over every indexed field: words,
  /// "phrases", AND/OR/NOT, +required/-excluded, field:term, prefix*, lo..hi on fast numeric
  /// fields; an empty or blank TEXT matches every document), ranked by BM25. TEXT has at most
  /// kMaxQueryBytes bytes and kMaxQueryWords words, and its wildcards expand to at most
  /// kMaxWildcardTerms words (invalid_argument); a search running past
  /// EngineOptions::search_time_limit, or past a stop_searches grace, ends with timed_out.
  /// `limit` 0..kMaxLimit and `offset` 0..kMaxOffset, else invalid_argument. Result {"total","total_exact",
  /// "hits":[{"id","score","doc":{stored fields}}, ...],"limit","offset"} plus what `options`
  /// asks for: "total" is the number of matches when "total_exact" is true, else a lower bound of
  /// it (never more than the matches; exact whenever they are fewer than offset + limit + 1000).
  [[nodiscard]] Result<json::Value> search(std::string_view name, const json::Value& query,
                                           std::int64_t limit, std::int64_t offset,
                                           const SearchOptions& options = {});

  /// `search`'s result as compact JSON text (members in name order, as json::write_compact writes
  /// them), written straight from the stored documents: a server replies with it as it is.
  [[nodiscard]] Result<std::string> search_json(std::string_view name, const json::Value& query,
                                                std::int64_t limit, std::int64_t offset,
                                                const SearchOptions& options = {});

  /// Searches running now or started later end within `grace` (with `timed_out`): the first
  /// step of a shutdown, so that a stop waits for searches only that long.
  void stop_searches(std::chrono::milliseconds grace);

  /// Databases skipped by `open`, and settings files it could not use (those databases are
  /// served with the default settings), one description each (for the server's log).
  [[nodiscard]] std::vector<std::string> load_problems() const;

  /// What `open` redid from the databases' logs, one line per database that had anything to
  /// replay (for the server's log).
  [[nodiscard]] std::vector<std::string> load_notes() const;

  /// Every open database's size and write counters, sorted by name (empty once closed).
  [[nodiscard]] std::vector<DatabaseStats> stats();

  /// Finishes queued writes, commits and closes every database (the shutdown path). Later calls
  /// fail with `closed` "engine closed". Also done by the destructor.
  void close();

 private:
  struct Impl;
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quon::search_engine
