// Database: the wiring of the write path's stages (group_log.cpp, shard_writer.cpp, replay.cpp,
// compaction.cpp) and what belongs to none of them: opening and closing, the pools of indexers,
// ids and counters. The read side is search.cpp.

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
  // Settings only rank and read queries: a file that cannot be used leaves the database served,
  // with the defaults, and says so, rather than keep its documents out of reach.
  if (auto settings = load_settings(db->dir_, db->schema_); settings)
    db->settings_ = std::make_shared<const SearchSettings>(std::move(*settings));
  else
    db->settings_problem_ = settings.error().message +
                            "; the database is served with the default search settings until "
                            "db.set_settings replaces them";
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

  if (auto replayed = db->replay_log(layout->id); !replayed) {
    db->shutdown();
    return replayed.error();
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

Result<void> Database::replace_settings(std::shared_ptr<const SearchSettings> settings) {
  std::lock_guard one(settings_mutex_);
  if (auto r = store_settings(dir_, *settings); !r) return r;
  std::atomic_store(&settings_, std::shared_ptr<const SearchSettings>(std::move(settings)));
  return {};
}

// The shards are read one after another, so during writes the sum can mix counts from slightly
// different moments.
std::uint64_t Database::num_docs() const {
  std::uint64_t n = 0;
  for (const auto& s : shards_) n += s->docs.load(std::memory_order_acquire);
  return n;
}

// Failed log appends are counted together with failed shard commits. Commit time is added up over
// the shards, so commits that run in parallel can total more than the time that passed.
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

bool Database::read_recently() const {
  const SearchClock::time_point last{SearchClock::duration(last_read_.load(std::memory_order_relaxed))};
  return policy::read_recently(SearchClock::now(), last);
}

std::size_t Database::shard_of(std::string_view id) const {
  return format::shard_of_id(id, shards_.size());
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
  // A snapshot being taken needs the shard threads: it ends first.
  { std::lock_guard snapshot(snapshot_mutex_); }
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
  std::lock_guard pin(log_release_mutex_);
  if (wal_ && log_pins_ == 0) (void)wal_->release(held_by_all());
}

}  // namespace quon::search_engine::detail
