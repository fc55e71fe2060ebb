#include "database.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include "errors.hpp"
#include "quon/search_engine/files.hpp"
#include "reader.hpp"
#include "shard.hpp"
#include "storage_format.hpp"
#include "wal.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine::detail {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

// 4 KiB blocks, the page size: a commit that touches scattered blocks writes half the bytes it
// would with the default 8 KiB.
constexpr int kBlockSize = 4096;

// A database id: 16 random hex digits.
std::string random_id() {
  std::random_device rd;
  const std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
  return out;
}

// The shard directories in `dir` must be the layout's: none missing, none more.
Result<void> check_shard_dirs(const fs::path& dir, int shards) {
  const std::string layout = (dir / format::kLayoutFile).string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "xapian" && !name.starts_with("xapian-")) continue;
    bool ours = false;
    for (int i = 0; i < shards && !ours; ++i) ours = name == format::shard_dir_name(shards, i);
    const bool shard_like = name == "xapian" || name.find_first_not_of("0123456789", 7) == std::string::npos;
    if (!ours && shard_like)
      return storage("the database has " + std::to_string(shards) + " shard" + (shards == 1 ? "" : "s") +
                     " by " + layout + ", but " + it->path().string() +
                     " is a shard directory beyond them; the files are kept");
  }
  for (int i = 0; i < shards; ++i) {
    const fs::path p = dir / format::shard_dir_name(shards, i);
    if (!fs::is_directory(p, ec))
      return storage("the database has " + std::to_string(shards) + " shards by " + layout + ", but " +
                     p.string() + " is missing; the files are kept");
  }
  return {};
}

}  // namespace

Result<void> Database::create_index(const fs::path& dir, int shards) {
  if (auto wrong = policy::shard_count_error(shards)) return invalid(std::move(*wrong));
  for (int i = 0; i < shards; ++i) {
    auto made = guard([&]() -> Result<void> {
      Xapian::WritableDatabase w((dir / format::shard_dir_name(shards, i)).string(), Xapian::DB_CREATE,
                                 kBlockSize);
      w.commit();
      w.close();
      return {};
    });
    if (!made) return made;
  }
  return format::write_layout(dir, format::Layout{format::kVersion, shards, random_id()});
}

Result<std::shared_ptr<Database>> Database::open(std::string name, fs::path dir, Schema schema,
                                                 std::shared_ptr<const SearchLimits> limits,
                                                 CommitPolicy policy) {
  auto layout = format::read_layout(dir);
  if (!layout) return layout.error();
  const int* count = &layout->shards;
  for (int i = 0; i < *count; ++i) settle_shard_dir(dir / format::shard_dir_name(*count, i));
  if (auto r = check_shard_dirs(dir, *count); !r) return r.error();
  if (layout->id.empty()) {
    // Made before databases had ids: it gets one now; its log's segments have no header.
    layout->id = random_id();
    if (auto r = format::write_layout(dir, *layout); !r) return r.error();
  }
  // The schema's field pointers stay valid: the vector is moved, not copied, into place.
  std::shared_ptr<Database> db(
      new Database(std::move(name), std::move(dir), std::move(schema), std::move(limits), policy));
  for (int i = 0; i < *count; ++i) {
    auto s = std::make_unique<Shard>();
    s->index = i;
    const fs::path path = db->dir_ / format::shard_dir_name(*count, i);
    settle_shard_dir(path);
    s->path = path.string();
    auto opened = guard([&]() -> Result<void> {
      s->writer = Xapian::WritableDatabase(s->path, Xapian::DB_OPEN);
      s->committed.store(committed_seq(s->writer), std::memory_order_release);
      s->docs.store(s->writer.get_doccount(), std::memory_order_release);
      return {};
    });
    if (!opened) return opened.error();
    s->applied = s->committed.load();
    db->shards_.push_back(std::move(s));
  }
  for (auto& s : db->shards_)
    s->thread = std::thread([raw = db.get(), &shard = *s] { raw->shard_loop(shard); });

  std::uint64_t after = std::numeric_limits<std::uint64_t>::max();
  Wal::Options wal_options;
  wal_options.warn = db->policy_.warn;
  wal_options.database_id = layout->id;
  for (auto& s : db->shards_) {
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
    auto r = db->replay_records(pending);
    pending.clear();
    pending_bytes = 0;
    return r;
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> cancels;  // (record, shard)
  auto wal = Wal::open(
      db->dir_ / format::kWalDir, after,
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
  if (!wal) {
    db->shutdown();
    return wal.error();
  }
  db->wal_ = std::move(*wal);
  db->durable_seq_.store(db->wal_->last_seq(), std::memory_order_release);
  // Parts of records a shard refused were replayed like the rest (their cancel comes later in
  // the log): those shards drop what they replayed and apply the log again without them.
  for (auto& s : db->shards_) {
    std::vector<std::uint64_t> refused;
    for (const auto& [of, shard] : cancels)
      if (shard == static_cast<std::uint32_t>(s->index) && of > s->committed.load()) refused.push_back(of);
    if (refused.empty()) continue;
    auto done = db->on_shard_thread(*s, [&db, &s, &refused]() -> Result<std::uint64_t> {
      s->refused.insert(refused.begin(), refused.end());
      s->needs_reset.store(true, std::memory_order_release);
      if (!db->settle_shard(*s)) return storage("cannot apply the log again without its refused writes");
      return 0;
    });
    if (!done) {
      db->shutdown();
      return done.error();
    }
  }
  // What the log held is committed before the database serves, so its segments can go. A shard
  // whose index has no room serves it from the log meanwhile and retries the commit.
  for (auto& s : db->shards_) {
    auto done = db->on_shard_thread(*s, [&db, &s]() -> Result<std::uint64_t> {
      if (s->uncommitted > 0 || s->in_transaction) (void)db->commit_shard(*s);
      return 0;
    });
    if (!done) {
      db->shutdown();
      return done.error();
    }
  }
  if (replayed > 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - replay_began).count();
    db->replay_note_ = "database " + quote(db->name_) + ": replayed " + std::to_string(replayed) +
                       " writes (" + std::to_string(db->replayed_docs_) + " documents) from the log in " +
                       std::to_string(ms) + " ms";
  }
  db->log_thread_ = std::thread([raw = db.get()] { raw->log_loop(); });
  return db;
}

Database::Database(std::string name, fs::path dir, Schema schema, std::shared_ptr<const SearchLimits> limits,
                   CommitPolicy policy)
    : name_(std::move(name)),
      dir_(std::move(dir)),
      schema_(std::move(schema)),
      limits_(std::move(limits)),
      policy_(policy),
      rng_(std::random_device{}()) {}

Database::~Database() {
  shutdown();
}

std::uint64_t Database::num_docs() const {
  std::uint64_t n = 0;
  for (const auto& s : shards_) n += s->docs.load(std::memory_order_acquire);
  return n;
}

WriteCounters Database::counters() const {
  WriteCounters c;
  for (const auto& s : shards_) {
    c.commits += s->commits.load(std::memory_order_relaxed);
    c.commit_failures += s->commit_failures.load(std::memory_order_relaxed);
    c.commit_time += std::chrono::nanoseconds(s->commit_nanos.load(std::memory_order_relaxed));
  }
  c.docs_added = docs_added_.load(std::memory_order_relaxed);
  c.docs_deleted = docs_deleted_.load(std::memory_order_relaxed);
  c.commit_failures += log_failures_.load(std::memory_order_relaxed);
  return c;
}

std::unique_ptr<Indexer> Database::acquire_indexer() {
  {
    Lock lk(indexers_mutex_);
    if (!indexers_.empty()) {
      auto ix = std::move(indexers_.back());
      indexers_.pop_back();
      return ix;
    }
  }
  return std::make_unique<Indexer>(schema_);
}

void Database::release_indexer(std::unique_ptr<Indexer> indexer) {
  constexpr std::size_t kMaxPooledIndexers = 16;
  Lock lk(indexers_mutex_);
  if (indexers_.size() < kMaxPooledIndexers) indexers_.push_back(std::move(indexer));
}

std::string Database::new_id() {
  std::uint64_t v = 0;
  {
    Lock lk(rng_mutex_);
    v = rng_();
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) id[static_cast<std::size_t>(i)] = hex[v & 0xf];
  return id;
}

void Database::maybe_compact() {
  const SearchClock::time_point last_read{SearchClock::duration(last_read_.load(std::memory_order_relaxed))};
  if (!policy::should_compact(written_since_compact_.load(std::memory_order_relaxed), num_docs(),
                              compacting_.load(std::memory_order_acquire), clock::now(), last_write_,
                              last_read))
    return;
  if (compactor_.joinable()) compactor_.join();
  compacting_.store(true, std::memory_order_release);
  compactor_ = std::thread([this] {
    (void)compact();
    compacting_.store(false, std::memory_order_release);
  });
}

bool Database::read_recently() const {
  const SearchClock::time_point last{SearchClock::duration(last_read_.load(std::memory_order_relaxed))};
  return policy::read_recently(SearchClock::now(), last);
}

std::size_t Database::shard_of(std::string_view id) const {
  return format::shard_of_id(id, shards_.size());
}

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
  // Longest wait for more writers to join a group; also at most half the last append's time.
  constexpr auto max_gather = std::chrono::milliseconds(2);
  for (;;) {
    std::vector<PendingWrite> group;
    {
      UniqueLock lk(queue_mutex_);
      // Idle: a database that took many writes since its last compaction is compacted now.
      while (!queue_cv_.wait_for(lk.native(), std::chrono::seconds(1), [&]() QUON_REQUIRES(queue_mutex_) {
        return stopping_ || !queue_.empty();
      })) {
        // File removals and a compaction's start without the queue: writers must not wait on them.
        lk.unlock();
        release_log();
        maybe_compact();
        lk.lock();
      }
      if (queue_.empty()) return;
      // Group commit: when more writers are in flight than have queued (the last group's size, or
      // callers still preparing), wait briefly so one fsync serves them all.
      const std::size_t want =
          std::max(last_group_, queue_.size() + preparing_.load(std::memory_order_acquire));
      const auto until = clock::now() + std::min<clock::duration>(max_gather, last_append_ / 2);
      for (;;) {
        for (PendingWrite& w : queue_) group.push_back(std::move(w));
        queue_.clear();
        if (stopping_ || group.size() >= want) break;
        if (!queue_cv_.wait_until(lk.native(), until,
                                  [&]() QUON_REQUIRES(queue_mutex_) { return stopping_ || !queue_.empty(); }))
          break;
      }
    }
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
      log_failures_.fetch_add(1, std::memory_order_relaxed);
      const EngineError error{last.error().kind, "write not stored: " + last.error().message};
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
    settled_group_.store(group_no, std::memory_order_release);
    settled_group_.notify_all();
    if (!last) {
      for (std::size_t k = 0; k < shards_.size(); ++k) {
        if (!touched[k]) continue;
        Shard& s = *shards_[k];
        (void)on_shard_thread(s, [this, &s]() -> Result<std::uint64_t> {
          (void)settle_shard(s);
          return 0;
        });
      }
    }
    for (const auto& state : states) finish_part(state);
    // The refusals are answered either way (finish_write guards their completions); a failed
    // cancel leaves the refused write to replay.
    for (PendingWrite& c : cancels) c.on_commit(std::vector<Applied>{});
    release_log();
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
  // Segments every shard has committed are no longer needed.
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
    dispatch(records[i].first, std::move(state));
  }
  return {};
}

void Database::finish_part(const std::shared_ptr<WriteState>& state) {
  if (state->parts.fetch_sub(1, std::memory_order_acq_rel) == 1) finish_write(*state);
}

void Database::finish_write(WriteState& state) {
  if (!state.write.on_commit) return;
  try {
    if (state.log_failed.load(std::memory_order_acquire)) return state.write.on_commit(state.log_error);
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
    state.write.on_commit(std::move(state.outcomes));
  } catch (...) {
    // A completion must not take a writer down with it.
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

void Database::shutdown() {
  {
    Lock lk(queue_mutex_);
    if (shut_) return;
    shut_ = true;
    stopping_ = true;
  }
  queue_cv_.notify_all();
  if (log_thread_.joinable()) log_thread_.join();
  stop_compaction_.store(true, std::memory_order_release);
  if (compactor_.joinable()) compactor_.join();
  for (auto& s : shards_) {
    {
      Lock lk(s->queue_mutex);
      s->stopping = true;
    }
    s->queue_cv.notify_all();
  }
  for (auto& s : shards_) {
    if (s->thread.joinable()) s->thread.join();
    (void)guard([&]() -> Result<void> {
      s->writer.close();
      return {};
    });
  }
  // Every shard committed at its stop: nothing in the log is needed any more.
  if (wal_) (void)wal_->release(held_by_all());
}

}  // namespace quon::search_engine::detail
