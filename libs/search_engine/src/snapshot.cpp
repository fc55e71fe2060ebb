// Snapshots: a consistent copy of one database, taken while it serves, and its restore as a new
// database.
//
// A snapshot is a database directory with one more file:
//   snapshot.json  {"format":1,"db","position","shards"}
//   schema.json, layout.json   as the database has them
//   settings.json              the search settings in force when the copy is made
//   xapian/ or xapian-<i>/     each shard's last committed revision, compacted
//   wal/                       the log records after the oldest of those commits up to "position"
// Each shard is copied at whatever commit it has when its turn comes (on its writer thread, so it
// commits nothing meanwhile); "position" is the log's synced end once every shard is copied, so it
// covers every write answered before the snapshot began. Opening the copy replays the records
// after each shard's commit, as after a crash: the result is the database at "position" exactly.
// While a snapshot runs, no log segment is removed.

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <quon/env/error.hpp>
#include <quon/env/private_dir.hpp>
#include <random>
#include <sstream>
#include <utility>

#include "catalogue.hpp"
#include "errors.hpp"
#include "quon/search_engine/files.hpp"
#include "shard.hpp"
#include "wal.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine {

namespace fs = std::filesystem;

namespace detail {

namespace {

// Records copied from the log per append into the snapshot's log.
constexpr std::size_t kCopyChunkBytes = std::size_t{8} << 20;

Result<void> sync_tree(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) {
      if (auto r = sync_tree(it->path()); !r) return r;
    } else if (auto r = fsync_file(it->path()); !r) {
      return r;
    }
  }
  if (ec) return EngineError{Errc::io, "cannot list " + dir.string() + ": " + ec.message()};
  return fsync_dir(dir);
}

std::string layout_id(const fs::path& dir) {
  auto text = read_file(dir / "layout.json");
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value || !value->is_object() || !value->contains("id") || !(*value)["id"].is_string()) return {};
  return (*value)["id"].get<std::string>();
}

}  // namespace

Result<json::Value> Database::snapshot(const fs::path& into) {
  std::lock_guard one(snapshot_mutex_);
  {
    std::lock_guard pin(log_release_mutex_);
    ++log_pins_;
  }
  struct Unpin {
    Database& db;
    ~Unpin() {
      std::lock_guard pin(db.log_release_mutex_);
      --db.log_pins_;
    }
  } unpin{*this};

  const int count = shard_count();
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max(), newest = 0;
  for (auto& s : shards_) {
    const fs::path to = into / shard_dir_name(count, s->index);
    // On the shard's thread: its writer commits nothing while the revision is read.
    auto copied = on_shard_thread(*s, [&s, &to]() -> Result<std::uint64_t> {
      std::uint64_t seq = 0;
      auto built = guard([&]() -> Result<void> {
        Xapian::Database src(s->path);
        seq = committed_seq(src);
        src.compact(to.string(), Xapian::DBCOMPACT_NO_RENUMBER, kCompactBlockSize);
        return {};
      });
      if (!built) return built.error();
      return seq;
    });
    if (!copied) return copied.error();
    oldest = std::min(oldest, *copied);
    newest = std::max(newest, *copied);
    if (auto r = sync_tree(to); !r) return r.error();
  }
  // Every commit copied holds synced records only: the log's synced end is at or past them all.
  const std::uint64_t position = std::max(durable_seq_.load(std::memory_order_acquire), newest);

  const fs::path wal_dir = into / "wal";
  if (auto r = make_private_dirs(wal_dir, "log directory"); !r) return r.error();
  Wal::Options options;
  options.database_id = layout_id(dir_);
  options.zero_ahead = 0;  // a copy is written once: no room ahead for appends
  std::unique_ptr<Wal> out;
  std::vector<std::pair<std::uint8_t, std::string>> chunk;
  std::size_t chunk_bytes = 0;
  std::uint64_t records = 0, last = 0;
  auto flush = [&]() -> Result<void> {
    if (chunk.empty()) return {};
    std::vector<Wal::Entry> entries;
    entries.reserve(chunk.size());
    for (const auto& [kind, payload] : chunk) entries.push_back({kind, payload});
    auto r = out->append(entries);
    chunk.clear();
    chunk_bytes = 0;
    if (!r) return r.error();
    return {};
  };
  auto read = Wal::read(
      dir_ / "wal", oldest, position,
      [&](std::uint64_t seq, std::uint8_t kind, std::string_view payload) -> Result<void> {
        if (!out) {
          // Records before the first one left are held by every shard that
          // needs them; a gap past the newest commit would be lost writes.
          if (seq - 1 > std::max(oldest, newest))
            return storage("the log starts at record " + std::to_string(seq) +
                           ", after the shards' commits (" + std::to_string(newest) + "); try again");
          options.holds = seq - 1;
          auto opened = Wal::open(
              wal_dir, seq - 1, [](std::uint64_t, std::uint8_t, std::string_view) { return Result<void>(); },
              options);
          if (!opened) return opened.error();
          out = std::move(*opened);
        } else if (seq != last + 1) {
          return storage("the log has no record " + std::to_string(last + 1));
        }
        chunk.emplace_back(kind, std::string(payload));
        chunk_bytes += payload.size();
        ++records;
        last = seq;
        return chunk_bytes >= kCopyChunkBytes ? flush() : Result<void>();
      });
  if (!read) return read.error();
  if (auto r = flush(); !r) return r.error();
  if (records > 0 && last != position)
    return storage("the log ends at record " + std::to_string(last) + ", before the snapshot's position " +
                   std::to_string(position));
  out.reset();
  if (auto r = fsync_dir(wal_dir); !r) return r.error();
  json::Value result = json::Value::object();
  result["position"] = position;
  result["shards"] = count;
  result["log_records"] = records;
  return result;
}

}  // namespace detail

namespace {

constexpr int kSnapshotFormat = 1;
constexpr std::string_view kSnapshotsDir = "snapshots";

std::string random_suffix() {
  std::random_device rd;
  const std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

EngineError io_error(const std::string& what, const fs::path& p, int err) {
  return EngineError{Errc::io, what + " " + p.string() + ": " + env::os_error(err)};
}

// A name under the data directory's snapshots/, or an absolute path; trailing slashes dropped.
Result<fs::path> resolve(const fs::path& data_dir, std::string_view dir, bool* under_data) {
  std::string text(dir);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  *under_data = false;
  if (!text.empty() && text.front() == '/') {
    const fs::path p = fs::path(text).lexically_normal();
    if (p.filename().empty() || p == p.root_path())
      return detail::invalid("parameter \"dir\" " + detail::quote(dir) + " names no directory");
    return p;
  }
  if (!valid_db_name(text))
    return detail::invalid(
        "parameter \"dir\" must be a name (1-64 characters of A-Z a-z 0-9 _ -, a directory "
        "under the data directory's snapshots/) or an absolute path, got " +
        detail::quote(dir.substr(0, 80)));
  const fs::path base = data_dir / std::string(kSnapshotsDir);
  std::error_code ec;
  if (fs::exists(base / "schema.json", ec))
    return EngineError{Errc::already_exists,
                       "the data directory holds a database named \"snapshots\"; "
                       "give \"dir\" as an absolute path"};
  *under_data = true;
  return base / text;
}

// Copies the regular files and directories of `from` into the new directory `to`; anything else
// (a symlink, a device) is refused.
Result<void> copy_tree(const fs::path& from, const fs::path& to) {
  if (::mkdir(to.c_str(), 0700) != 0) return io_error("cannot create", to, errno);
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    const fs::path target = to / it->path().filename();
    if (fs::is_directory(status)) {
      if (auto r = copy_tree(it->path(), target); !r) return r;
    } else if (fs::is_regular_file(status)) {
      if (!fs::copy_file(it->path(), target, ec)) break;
      if (auto r = fsync_file(target); !r) return r;
    } else {
      return detail::storage(it->path().string() + " is neither a file nor a directory; not used");
    }
  }
  if (ec) return EngineError{Errc::io, "cannot copy " + from.string() + ": " + ec.message()};
  return fsync_dir(to);
}

// Only what a snapshot holds: its files, its shard directories and its log.
Result<void> check_entries(const fs::path& dir, int shards) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool known = name == "snapshot.json" || name == "schema.json" || name == "layout.json" ||
                 name == detail::kSettingsFile || name == "wal";
    for (int i = 0; i < shards && !known; ++i) known = name == detail::shard_dir_name(shards, i);
    if (!known) return detail::storage(it->path().string() + " is not part of a snapshot");
  }
  for (fs::directory_iterator it(dir / "wal", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() != ".wal" || !it->is_regular_file())
      return detail::storage(it->path().string() + " is not a log segment");
  if (ec) return EngineError{Errc::io, "cannot list " + dir.string() + ": " + ec.message()};
  return {};
}

// Renames without replacing: a directory made meanwhile under the same name is never overwritten.
Result<void> rename_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST) return EngineError{Errc::already_exists, to.string() + " already exists"};
    return io_error("cannot rename", from, err);
  }
  return {};
}

// The snapshot's description, checked: {"format","db","position","shards"}.
struct Description {
  std::string db;
  std::uint64_t position = 0;
  int shards = 0;
};

Result<Description> read_description(const fs::path& dir) {
  const fs::path file = dir / "snapshot.json";
  auto text = read_file(file);
  if (!text) return detail::storage(dir.string() + " is not a snapshot (no readable snapshot.json)");
  auto v = json::parse(*text);
  const auto bad = [&](const std::string& why) { return detail::storage(file.string() + ": " + why); };
  if (!v || !v->is_object()) return bad("not a JSON object");
  if (!v->contains("format") || !(*v)["format"].is_number_integer() ||
      (*v)["format"].get<std::int64_t>() != kSnapshotFormat)
    return bad("\"format\" must be " + std::to_string(kSnapshotFormat));
  Description d;
  if (!v->contains("db") || !(*v)["db"].is_string()) return bad("\"db\" must be a string");
  d.db = (*v)["db"].get<std::string>();
  if (!v->contains("position") || !(*v)["position"].is_number_unsigned())
    return bad("\"position\" is missing");
  d.position = (*v)["position"].get<std::uint64_t>();
  if (!v->contains("shards") || !(*v)["shards"].is_number_integer()) return bad("\"shards\" is missing");
  const auto shards = (*v)["shards"].get<std::int64_t>();
  if (shards < 1 || shards > detail::kMaxShards) return bad("\"shards\" must be 1-8");
  d.shards = static_cast<int>(shards);
  return d;
}

// The copy's shards and log agree with its description: no shard committed past the position,
// the log ends there, and every file reads.
Result<void> check_copy(const fs::path& dir, const Description& d) {
  auto layout = read_file(dir / "layout.json");
  auto lv = json::parse(layout ? std::string_view(*layout) : std::string_view());
  if (!lv || !lv->is_object() || !lv->contains("shards") || !(*lv)["shards"].is_number_integer() ||
      (*lv)["shards"].get<std::int64_t>() != d.shards)
    return detail::storage((dir / "layout.json").string() + " does not give the snapshot's " +
                           std::to_string(d.shards) + " shards");
  if (auto r = check_entries(dir, d.shards); !r) return r;
  for (int i = 0; i < d.shards; ++i) {
    const fs::path shard = dir / detail::shard_dir_name(d.shards, i);
    std::uint64_t seq = 0;
    auto opened = detail::guard([&]() -> Result<void> {
      Xapian::Database db(shard.string());
      seq = detail::committed_seq(db);
      (void)db.get_doccount();
      return {};
    });
    if (!opened) return detail::storage(shard.string() + ": " + opened.error().message);
    if (seq > d.position)
      return detail::storage(shard.string() + " holds log record " + std::to_string(seq) +
                             ", past the snapshot's position " + std::to_string(d.position));
  }
  std::uint64_t last = 0;
  auto read = detail::Wal::read(dir / "wal", 0, std::numeric_limits<std::uint64_t>::max(),
                                [&](std::uint64_t seq, std::uint8_t, std::string_view) {
                                  last = seq;
                                  return Result<void>();
                                });
  if (!read) return read.error();
  if (last != 0 && last != d.position)
    return detail::storage((dir / "wal").string() + " ends at record " + std::to_string(last) +
                           ", not at the snapshot's position " + std::to_string(d.position));
  return {};
}

}  // namespace

Result<json::Value> Engine::db_snapshot(std::string_view name, std::string_view dir) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  bool under_data = false;
  auto target = resolve(impl_->dir, dir, &under_data);
  if (!target) return target.error();
  const fs::path parent = target->parent_path();
  if (under_data) {
    if (auto r = make_private_dirs(parent, "snapshot directory"); !r) return r.error();
  } else if (auto problem = env::unsafe_private_dir(parent.string())) {
    // Another user who can write there could swap the copy or read it.
    return detail::invalid("snapshot directory " + *problem);
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*target, ec)))
    return EngineError{Errc::already_exists, target->string() + " already exists"};

  fs::path tmp = *target;
  tmp += ".tmp-" + random_suffix();
  if (::mkdir(tmp.c_str(), 0700) != 0) return io_error("cannot create", tmp, errno);
  detail::Database& d = **db;
  auto made = [&]() -> Result<json::Value> {
    auto taken = d.snapshot(tmp);
    if (!taken) return taken.error();
    for (const char* file : {"schema.json", "layout.json"}) {
      auto text = read_file(d.dir() / file);
      if (!text) return text.error();
      if (auto r = write_file_durably(tmp / file, *text); !r) return r.error();
    }
    // The settings in force, not the file: one the database could not read is not copied on.
    if (auto r = detail::store_settings(tmp, *d.settings()); !r) return r.error();
    json::Value about = json::Value::object();
    about["format"] = kSnapshotFormat;
    about["db"] = name;
    about["position"] = (*taken)["position"];
    about["shards"] = (*taken)["shards"];
    if (auto r = write_file_durably(tmp / "snapshot.json", about.dump(2) + "\n"); !r) return r.error();
    if (auto r = fsync_dir(tmp); !r) return r.error();
    if (auto r = rename_new(tmp, *target); !r) return r.error();
    (void)fsync_dir(parent);
    return taken;
  }();
  if (!made) {
    fs::remove_all(tmp, ec);
    return impl_->unless_deleted(name, db->get(), std::move(made).error());
  }
  json::Value out = json::Value::object();
  out["name"] = name;
  out["dir"] = target->string();
  out["position"] = (*made)["position"];
  out["shards"] = (*made)["shards"];
  out["log_records"] = (*made)["log_records"];
  out["disk_bytes"] = disk_bytes(*target);
  return out;
}

Result<json::Value> Engine::db_restore(std::string_view dir, std::optional<std::string_view> as) {
  bool under_data = false;
  auto source = resolve(impl_->dir, dir, &under_data);
  if (!source) return source.error();
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(*source, ec)))
    return detail::invalid("snapshot directory " + source->string() + " not found");
  // Files another user could have written are not taken into the data directory.
  if (auto problem = env::unsafe_private_dir(source->string()))
    return detail::invalid("snapshot directory " + *problem);
  auto about = read_description(*source);
  if (!about) return about.error();
  const std::string name = as ? std::string(*as) : about->db;
  if (!valid_db_name(name))
    return detail::invalid("invalid database name " + detail::quote(std::string_view(name).substr(0, 80)) +
                           ": use 1-64 characters of A-Z a-z 0-9 _ -, not starting with '-'");

  std::lock_guard admin(impl_->admin);
  const auto taken = [&]() -> std::optional<EngineError> {
    std::shared_lock lk(impl_->map_mutex);
    if (impl_->closed) return EngineError{Errc::closed, "engine closed"};
    if (impl_->dbs.contains(name) || impl_->opening.contains(name) || name == kSnapshotsDir ||
        fs::exists(fs::symlink_status(impl_->dir / name, ec)))
      return EngineError{Errc::already_exists, "database " + detail::quote(name) + " already exists"};
    return std::nullopt;
  }();
  if (taken) return *taken;

  const fs::path target = impl_->dir / name;
  // Made where a failed create is: a crash leaves nothing the next start would take for a database.
  const fs::path tmp = impl_->dir / (".creating-" + name + "-" + random_suffix());
  auto copied = [&]() -> Result<detail::Schema> {
    if (auto r = copy_tree(*source, tmp); !r) return r.error();
    // What is checked is the copy: the source may change while it is read.
    auto checked = read_description(tmp);
    if (!checked) return checked.error();
    if (auto r = check_copy(tmp, *checked); !r) return r.error();
    auto text = read_file(tmp / "schema.json");
    if (!text) return detail::storage((tmp / "schema.json").string() + " cannot be read");
    auto value = json::parse(*text);
    if (!value) return detail::storage("schema.json: " + value.error().message);
    auto schema = detail::compile_schema_file(*value);
    if (!schema) return detail::storage("schema.json: " + schema.error().message);
    // Served with settings it could not read, the copy would rank unlike the database it was.
    if (auto settings = detail::load_settings(tmp, *schema); !settings)
      return detail::storage(settings.error().message);
    fs::remove(tmp / "snapshot.json", ec);
    if (auto r = fsync_dir(tmp); !r) return r.error();
    if (auto r = rename_new(tmp, target); !r) return r.error();
    (void)fsync_dir(impl_->dir);
    return schema;
  }();
  if (!copied) {
    fs::remove_all(tmp, ec);
    return copied.error();
  }
  auto opened = detail::Database::open(name, target, std::move(*copied), impl_->limits, impl_->policy());
  if (!opened) {
    // Not served: taken out of the data directory again.
    const fs::path trash = impl_->dir / (".deleting-" + name + "-" + random_suffix());
    if (::rename(target.c_str(), trash.c_str()) == 0) fs::remove_all(trash, ec);
    return detail::storage("snapshot " + source->string() + " cannot be opened: " + opened.error().message);
  }
  json::Value out = json::Value::object();
  out["name"] = name;
  out["restored"] = true;
  out["position"] = about->position;
  out["num_docs"] = (*opened)->num_docs();
  {
    std::unique_lock lk(impl_->map_mutex);
    impl_->dbs.emplace(name, std::move(*opened));
  }
  return out;
}

}  // namespace quon::search_engine
