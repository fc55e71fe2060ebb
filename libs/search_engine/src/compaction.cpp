// Compaction: a shard rewritten compactly and switched to, one shard at a time.
//
// Thread: the shard's writer thread (compact_shard runs there through on_shard_thread, so writes
// to that shard wait); Database::compact runs on the caller's thread or the compactor thread the
// log thread starts (maybe_compact, when the database has been quiet after many writes). Owns:
// compact_mutex_ (one compaction at a time) and the shard's directory while it swaps it (under
// files_mutex_, so no reader opens a shard between the two renames). Hands on: epoch_, which
// sends readers to the new files; settle_shard_dir finishes a switch a crash interrupted.

#include <system_error>

#include "database.hpp"
#include "errors.hpp"
#include "quon/search_engine/files.hpp"
#include "shard.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine::detail {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

void settle_shard_dir(const fs::path& path) {
  std::error_code ec;
  fs::path fresh = path, old = path, tmp = path;
  fresh += ".new";
  old += ".old";
  tmp += ".compacting";
  fs::remove_all(tmp, ec);
  if (!fs::exists(path, ec)) {
    if (fs::exists(fresh, ec))
      fs::rename(fresh, path, ec);
    else if (fs::exists(old, ec))
      fs::rename(old, path, ec);
  }
  fs::remove_all(fresh, ec);
  fs::remove_all(old, ec);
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

Result<std::uint64_t> Database::compact_shard(Shard& s) {
  if ((s.uncommitted > 0 || s.in_transaction || !s.awaiting.empty()) && !commit_shard(s))
    return storage("cannot commit shard " + std::to_string(s.index) + " before compacting it");
  const fs::path path = s.path;
  fs::path tmp = path, fresh = path, old = path;
  tmp += ".compacting";
  fresh += ".new";
  old += ".old";
  std::error_code ec;
  fs::remove_all(tmp, ec);
  auto built = guard([&]() -> Result<void> {
    Xapian::Database src(s.path);
    src.compact(tmp.string(), Xapian::DBCOMPACT_NO_RENUMBER, kCompactBlockSize);
    return {};
  });
  if (!built) {
    fs::remove_all(tmp, ec);
    return built.error();
  }
  // The copy is whole on disk before it takes the shard's name; a crash in between is settled at
  // the next open (the .new copy, or the .old one, becomes the shard again).
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
    if (auto r = fsync_file(it->path()); !r) return r.error();
  if (auto r = fsync_dir(tmp); !r) return r.error();
  fs::rename(tmp, fresh, ec);
  if (ec) return EngineError{Errc::io, "cannot rename " + tmp.string() + ": " + ec.message()};
  {
    std::lock_guard lk(s.mutex);
    std::unique_lock files(files_mutex_);
    auto switched = guard([&]() -> Result<void> {
      s.writer.close();
      fs::rename(path, old);
      fs::rename(fresh, path);
      s.writer = Xapian::WritableDatabase(s.path, Xapian::DB_OPEN);
      return {};
    });
    if (!switched) {
      settle_shard_dir(path);
      (void)guard([&]() -> Result<void> {
        s.writer = Xapian::WritableDatabase(s.path, Xapian::DB_OPEN);
        return {};
      });
      return switched.error();
    }
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  (void)fsync_dir(path.parent_path());
  fs::remove_all(old, ec);
  return disk_bytes(path);
}

Result<json::Value> Database::compact() {
  Lock one(compact_mutex_);
  const std::uint64_t before = disk_bytes(dir_);
  written_since_compact_.store(0, std::memory_order_relaxed);
  for (auto& s : shards_) {
    if (stop_compaction_.load(std::memory_order_acquire))
      return EngineError{Errc::closed, "database " + quote(name_) + " is closing"};
    auto r = on_shard_thread(*s, [this, &s] { return compact_shard(*s); });
    if (!r) return r.error();
  }
  json::Value out = json::Value::object();
  out["disk_bytes_before"] = before;
  out["disk_bytes_after"] = disk_bytes(dir_);
  return out;
}

Result<void> Database::commit_applied() {
  for (auto& s : shards_) {
    auto r = on_shard_thread(*s, [this, &s]() -> Result<std::uint64_t> {
      if ((s->uncommitted > 0 || s->in_transaction || !s->awaiting.empty()) && !commit_shard(*s))
        return storage("cannot commit shard " + std::to_string(s->index));
      return 0;
    });
    if (!r) return r.error();
  }
  return {};
}

}  // namespace quon::search_engine::detail
