// The catalogue: the data directory, its lock, and creating, listing, describing and deleting the
// databases in it. Writes are in writes.cpp; one database in database.hpp (its write path
// in stages, its reads in search.cpp).

#include "quon/search_engine/engine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <quon/env/error.hpp>
#include <quon/env/private_dir.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "catalogue.hpp"
#include "errors.hpp"
#include "quon/search_engine/files.hpp"

namespace quon::search_engine {

namespace fs = std::filesystem;
using detail::Database;
using detail::invalid;
using detail::quote;

// An accepted name is used directly as a directory name under the data directory. Since '.' and
// '/' are refused, it can neither leave that directory nor clash with ".lock" or the dotted
// prefixes below. 64 characters pass, 65 do not.
bool valid_db_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Both prefixes start with a dot, which valid_db_name() refuses, so no database can carry one.
// Engine::open() relies on this when it removes directories that start with them.
constexpr std::string_view kCreatingPrefix = ".creating-";
constexpr std::string_view kDeletingPrefix = ".deleting-";

// Quotes at most the first 80 characters, so that a huge name does not end up whole in the
// message.
EngineError bad_name(std::string_view name) {
  return invalid("invalid database name " + quote(name.substr(0, 80)) +
                 ": use 1-64 characters of A-Z a-z 0-9 _ -, not starting with '-'");
}

EngineError missing(std::string_view name) {
  return EngineError{Errc::not_found, "database " + quote(name) + " not found"};
}

EngineError exists(std::string_view name, std::string_view detail = {}) {
  return EngineError{Errc::already_exists,
                     "database " + quote(name) + " already exists" + std::string(detail)};
}

EngineError engine_closed() {
  return EngineError{Errc::closed, "engine closed"};
}

// The error number comes in as an argument because other calls may overwrite errno before the
// message is built, as in db_delete(), which tries to reopen the database first.
EngineError os_error(const std::string& what, const fs::path& p, int err) {
  return EngineError{Errc::io, what + " " + p.string() + ": " + env::os_error(err)};
}

// Two draws fill 64 bits: the first is shifted into the upper half, the second is XORed into the
// lower. Leading zeros are not printed, so the length varies up to 16 hex digits.
std::string random_suffix() {
  std::random_device rd;
  std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

// Every failure, even a parse or schema error, becomes Errc::io with the file's path: the fault
// lies in stored data, not in anything the caller passed.
[[nodiscard]] Result<detail::Schema> load_schema(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return EngineError{Errc::io, "cannot read " + file.string()};
  auto value = json::parse(*text);
  if (!value) return EngineError{Errc::io, file.string() + ": " + value.error().message};
  auto schema = detail::compile_schema_file(*value);
  if (!schema) return EngineError{Errc::io, file.string() + ": " + schema.error().message};
  return schema;
}

}  // namespace

// The returned shared_ptr keeps the object alive after the lock is released, even if db_delete()
// takes it out of the map meanwhile. Calls on it can then fail because it was shut down, so
// callers pass their errors through unless_deleted().
Result<std::shared_ptr<Database>> Engine::Impl::find(std::string_view name) const {
  if (!valid_db_name(name)) return bad_name(name);
  std::shared_lock lk(map_mutex);
  if (closed) return engine_closed();
  auto it = dbs.find(name);
  if (it != dbs.end()) return it->second;
  if (opening.contains(name))
    return EngineError{Errc::closed, "database " + quote(name) + " is being opened; try again shortly"};
  return missing(name);
}

// Turns an error caused by a concurrent db_delete() into not_found. The pointer is compared as
// well as the name: if the database was deleted and created again during the call, the name is in
// the map but belongs to another object, and the caller still gets not_found.
EngineError Engine::Impl::unless_deleted(std::string_view name, const Database* db, EngineError e) const {
  // Refusals of the call itself stand; only what a database going away can cause is looked at.
  if (e.kind != Errc::closed && e.kind != Errc::storage && e.kind != Errc::io) return e;
  std::shared_lock lk(map_mutex);
  // When the whole engine is closing, the map has been emptied, so absence from it says nothing
  // about deletion and the original error stands.
  if (closed) return e;
  if (auto it = dbs.find(name); it != dbs.end() && it->second.get() == db) return e;
  return missing(name);
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The opener threads hold a reference to the Impl, so close() has to join them before impl_ is
// destroyed.
Engine::~Engine() {
  close();
}

// Prepares and locks the directory, clears leftovers, then opens each database on a thread of its
// own and waits at most options.open_wait for them. It may return while some are still opening;
// find() answers for those with a request to try again. One database that fails to open becomes an
// entry in problems and does not fail the engine.
Result<std::unique_ptr<Engine>> Engine::open(fs::path data_dir, EngineOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // The limits object is handed to each database opened below, so stop_searches() reaches them all
  // through a single stop_at.
  impl->limits->time_limit = impl->options.search_time_limit;
  std::error_code ec;
  if (!fs::exists(data_dir, ec)) {
    // Every directory made here is private to the user (mode 0700), parents included.
    if (auto made = make_private_dirs(data_dir, "data directory"); !made) return made.error();
  }
  if (!fs::is_directory(data_dir, ec))
    return EngineError{Errc::io, "data directory " + data_dir.string() + " is not a directory"};
  // Another user who controls the directory could read or swap the databases in it.
  if (auto problem = env::unsafe_private_dir(data_dir.string()))
    return EngineError{Errc::io, "data directory " + *problem + "; not using it"};
  impl->dir = data_dir;
  // A second engine on the same directory would clean up the first one's unfinished creates and
  // find its databases locked; refuse it instead.
  const fs::path lock_path = data_dir / ".lock";
  // The descriptor is kept in the Impl because closing it would release the flock. O_CLOEXEC keeps
  // it out of programs this process executes, and O_NOFOLLOW makes the open fail if ".lock" is a
  // symbolic link.
  env::Fd& lock =
      impl->lock.emplace(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return os_error("cannot open", lock_path, errno);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means that the lock is held elsewhere; any other error is a failure of locking
    // itself and is reported as such.
    if (errno == EWOULDBLOCK)
      return EngineError{Errc::io, "data directory " + data_dir.string() + " is in use by another process"};
    return os_error("cannot lock", lock_path, errno);
  }

  std::vector<fs::path> found;
  // The error_code overloads do not throw. A failed step sets ec and ends the loop, and the check
  // after it refuses to open rather than serve a partial list.
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code se;
    // symlink_status() does not follow links, so a link to a directory does not count as a
    // directory: it is neither cleaned up as a leftover nor opened as a database.
    const auto status = it->symlink_status(se);
    if (name.starts_with(kCreatingPrefix) || name.starts_with(kDeletingPrefix)) {
      // Left by an interrupted db_create or db_delete.
      if (fs::is_directory(status)) fs::remove_all(it->path(), se);
      continue;
    }
    // Names that no database could have, such as ".lock", are passed over without a problem being
    // recorded.
    if (!valid_db_name(name)) continue;
    // Where db_snapshot puts snapshots by name (unless a database had that name before).
    if (name == "snapshots" && !fs::exists(it->path() / "schema.json", se)) continue;
    if (!fs::is_directory(status)) {
      impl->problems.push_back(it->path().string() + ": skipped, not a directory");
      continue;
    }
    found.push_back(it->path());
  }
  if (ec)
    return EngineError{Errc::io, "cannot list data directory " + data_dir.string() + ": " + ec.message()};
  // The threads refer to the Impl itself, not to the local unique_ptr. Moving that pointer into
  // the Engine at the end leaves the Impl where it is, so the reference stays valid.
  Impl& catalogue = *impl;
  // All names are entered before the first thread starts. Otherwise a quick first thread could
  // leave the set empty and end the wait below while other databases had not begun. No lock is
  // needed yet, as no other thread exists.
  for (const fs::path& path : found) catalogue.opening.insert(path.filename().string());
  const auto began = std::chrono::steady_clock::now();
  for (const fs::path& path : found) {
    // path and began are captured by copy because the thread may outlive this function's locals.
    // The catalogue is shared, and its maps and lists are touched only under map_mutex.
    catalogue.openers.emplace_back([&catalogue, path, began] {
      const std::string name = path.filename().string();
      std::optional<std::string> problem, note;
      std::shared_ptr<Database> db;
      if (auto schema = load_schema(path / "schema.json"); !schema) {
        problem = schema.error().message;
      } else if (auto opened =
                     Database::open(name, path, std::move(*schema), catalogue.limits, catalogue.policy());
                 !opened) {
        problem = path.string() + ": " + opened.error().message;
      } else {
        db = std::move(*opened);
        if (!db->replay_note().empty()) note = db->replay_note();
        // A settings problem is reported but does not keep the database from being served: db is
        // set as well, so it still enters the map below.
        if (!db->settings_problem().empty()) problem = db->settings_problem();
      }
      bool late = false, closed = false;
      {
        // One exclusive lock covers the move from opening to dbs, so find() cannot see the name in
        // neither and report it missing. Reading open_returned under the same lock settles who
        // reports a problem: it is either in the list before open() returns, or late and passed to
        // warn.
        std::unique_lock lk(catalogue.map_mutex);
        catalogue.opening.erase(name);
        late = catalogue.open_returned;
        closed = catalogue.closed;
        if (problem) catalogue.problems.push_back(*problem);
        if (note) catalogue.notes.push_back(*note);
        if (db && !closed) catalogue.dbs.emplace(name, db);
      }
      catalogue.opened.notify_all();
      // close() has already swapped out the map, so it cannot know of this database; the thread
      // must shut it down itself.
      if (db && closed) db->shutdown();
      // Runs without map_mutex, so the callback may call load_problems(). It must not call a
      // method that takes the admin mutex, because close() holds that while joining this thread.
      // The time counts from the start of all the opens and is cut to whole seconds: 12.9 s is
      // shown as 12.
      if (late && catalogue.options.warn) {
        const auto s =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        catalogue.options.warn(problem
                                   ? *problem
                                   : "database " + quote(name) + " opened after " +
                                         std::to_string(s.count()) + " s" + (note ? " (" + *note + ")" : ""));
      }
    });
  }
  {
    std::unique_lock lk(catalogue.map_mutex);
    // The limit runs from before the first thread was started. With no databases found the
    // condition holds at once and there is no wait.
    catalogue.opened.wait_until(lk, began + catalogue.options.open_wait,
                                [&] { return catalogue.opening.empty(); });
    catalogue.open_returned = true;
    // The division drops fractions: an open_wait count of 2500 is shown as 2 s.
    if (!catalogue.opening.empty()) {
      std::string names;
      for (const auto& n : catalogue.opening) names += (names.empty() ? "" : ", ") + quote(n);
      catalogue.problems.push_back("still opening after " +
                                   std::to_string(catalogue.options.open_wait.count() / 1000) +
                                   " s, served once open: " + names);
    }
  }
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

// hardware_concurrency() may return 0 when the number is unknown, so default_shard_count() has to
// accept 0.
int default_shards() {
  return detail::policy::default_shard_count(std::thread::hardware_concurrency());
}

// Builds the database in a ".creating-" directory and renames it into place once complete, so an
// interruption before the rename leaves only a directory that the next open() removes.
Result<json::Value> Engine::db_create(std::string_view name, const json::Value& schema_value,
                                      std::optional<int> shards) {
  if (!valid_db_name(name)) return bad_name(name);
  auto schema =
      detail::compile_schema(schema_value, detail::TermPrefixes::short_codes, detail::Analysis::ranked);
  if (!schema) return schema.error();
  const int shard_count = shards.value_or(default_shards());
  if (auto wrong = detail::policy::shard_count_error(shard_count)) return invalid(std::move(*wrong));

  // Held to the end, so creates, deletes and close() run one at a time. The name found free below
  // cannot be taken by another create, and the engine cannot close before the new database is in
  // the map, though map_mutex is held only briefly.
  std::lock_guard admin(impl_->admin);
  {
    std::shared_lock lk(impl_->map_mutex);
    if (impl_->closed) return engine_closed();
    if (impl_->dbs.contains(name) || impl_->opening.contains(name)) return exists(name);
  }
  const fs::path target = impl_->dir / std::string(name);
  std::error_code ec;
  // Also catches what the map does not know: a database that failed to open, a plain file, or a
  // dangling link, which symlink_status() reports as existing.
  if (fs::exists(fs::symlink_status(target, ec)))
    return exists(name, " (" + target.string() + " is present in the data directory)");

  // Made inside the data directory itself so that the later rename is a move within one directory
  // and not a copy across file systems.
  const fs::path tmp =
      impl_->dir / (std::string(kCreatingPrefix) + std::string(name) + "-" + random_suffix());
  // create_directory() returns false without an error when the directory is already there, so the
  // result is tested as well as ec.
  if (!fs::create_directory(tmp, ec) || ec)
    return EngineError{Errc::io, "cannot create " + tmp.string() + ": " + ec.message()};
  // The order matters: the contents and the directory's entries are synced before the rename, so
  // the final name does not appear on disk ahead of its files; syncing the parent then makes the
  // rename itself durable.
  auto built = [&]() -> Result<void> {
    if (auto r = Database::create_index(tmp, shard_count); !r) return r;
    if (auto r = write_file_durably(tmp / "schema.json", schema->file_form().dump(2) + "\n"); !r) return r;
    if (auto r = fsync_dir(tmp); !r) return r;
    if (::rename(tmp.c_str(), target.c_str()) != 0) return os_error("cannot rename", tmp, errno);
    return fsync_dir(impl_->dir);
  }();
  if (!built) {
    fs::remove_all(tmp, ec);
    return built.error();
  }
  auto db = Database::open(std::string(name), target, std::move(*schema), impl_->limits, impl_->policy());
  if (!db) return db.error();
  {
    std::unique_lock lk(impl_->map_mutex);
    impl_->dbs.emplace(std::string(name), std::move(*db));
  }
  json::Value out = json::Value::object();
  out["name"] = name;
  out["created"] = true;
  return out;
}

// Takes the database out of the map, shuts it down, renames its directory to a ".deleting-" name
// and only then removes the files. The rename is the point of no return: the final name is free at
// once, and whatever remains is cleared by the next open().
Result<json::Value> Engine::db_delete(std::string_view name) {
  if (!valid_db_name(name)) return bad_name(name);
  std::lock_guard admin(impl_->admin);
  std::shared_ptr<Database> db;
  {
    std::unique_lock lk(impl_->map_mutex);
    if (impl_->closed) return engine_closed();
    auto it = impl_->dbs.find(name);
    if (it == impl_->dbs.end() && impl_->opening.contains(name))
      return EngineError{Errc::closed, "database " + quote(name) + " is being opened; try again shortly"};
    if (it == impl_->dbs.end()) return missing(name);
    db = std::move(it->second);
    impl_->dbs.erase(it);
  }
  // Done after map_mutex is released, so calls on other databases are not held up. Calls that
  // already hold this one may fail from here on, and unless_deleted() reports those as not_found.
  db->shutdown();
  const fs::path target = db->dir();
  const fs::path trash =
      impl_->dir / (std::string(kDeletingPrefix) + std::string(name) + "-" + random_suffix());
  if (::rename(target.c_str(), trash.c_str()) != 0) {
    // Saved at once, since reading the schema and reopening may change errno; the caller is told
    // of the failed rename whether or not the reopening works.
    const int err = errno;
    // Still in place: serve it again rather than lose it.
    auto schema = load_schema(target / "schema.json");
    if (schema) {
      // A new object is opened because the old one has been shut down. The admin mutex is still
      // held, so the engine cannot have closed in between.
      if (auto again =
              Database::open(std::string(name), target, std::move(*schema), impl_->limits, impl_->policy());
          again) {
        std::unique_lock lk(impl_->map_mutex);
        impl_->dbs.emplace(std::string(name), std::move(*again));
      }
    }
    return os_error("cannot remove", target, err);
  }
  (void)fsync_dir(impl_->dir);
  std::error_code ec;
  fs::remove_all(trash, ec);  // a leftover is removed at the next open
  json::Value out = json::Value::object();
  out["name"] = name;
  out["deleted"] = true;
  return out;
}

// Lists only databases in the map, in name order; those still opening or that failed to open do
// not appear.
Result<json::Value> Engine::db_list() {
  json::Value list = json::Value::array();
  {
    std::shared_lock lk(impl_->map_mutex);
    if (impl_->closed) return engine_closed();
    for (const auto& [name, db] : impl_->dbs) {
      json::Value entry = json::Value::object();
      entry["name"] = name;
      entry["num_docs"] = db->num_docs();
      list.push_back(std::move(entry));
    }
  }
  json::Value out = json::Value::object();
  out["databases"] = std::move(list);
  return out;
}

// Copies the shared pointers under the lock and reads from the copies, which stay valid if a
// database is deleted meanwhile. A closed engine gives an empty list, not an error.
std::vector<DatabaseStats> Engine::stats() {
  std::vector<std::shared_ptr<Database>> open;
  {
    std::shared_lock lk(impl_->map_mutex);
    if (impl_->closed) return {};
    for (const auto& [name, db] : impl_->dbs) open.push_back(db);
  }
  // Sizes are read without the lock: walking a directory may take a while.
  std::vector<DatabaseStats> out;
  for (const auto& db : open)
    out.push_back({db->name(), db->num_docs(), disk_bytes(db->dir()), db->counters()});
  return out;
}

// The figures are gathered by separate calls with no lock held across them, so writes in between
// can make num_docs, the size and the stats differ slightly.
Result<json::Value> Engine::db_info(std::string_view name) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  json::Value out = json::Value::object();
  out["name"] = name;
  out["num_docs"] = (*db)->num_docs();
  out["schema"] = (*db)->schema().normalised;
  out["settings"] = detail::settings_json(*(*db)->settings());
  out["disk_bytes"] = disk_bytes((*db)->dir());
  out["shards"] = (*db)->shard_count();
  auto stats = impl_->unless_deleted(name, db->get(), (*db)->stats());
  if (!stats) return stats.error();
  out["stats"] = std::move((*stats)["stats"]);
  out["fields"] = std::move((*stats)["fields"]);
  return out;
}

Result<Engine::ShardFiles> Engine::shard_files(std::string_view name) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  auto r = impl_->unless_deleted(name, db->get(), (*db)->committed_revisions());
  if (!r) return r.error();
  return ShardFiles{std::move(r->first), std::move(r->second)};
}

Result<json::Value> Engine::db_settings(std::string_view name) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  json::Value out = json::Value::object();
  out["name"] = name;
  out["settings"] = detail::settings_json(*(*db)->settings());
  return out;
}

Result<json::Value> Engine::db_set_settings(std::string_view name, const json::Value& settings) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  auto parsed = detail::parse_settings((*db)->schema(), settings);
  if (!parsed) return parsed.error();
  // The database and the reply use the same const object, so the reply shows the settings as
  // parsed against the schema, not the caller's JSON.
  auto in_force = std::make_shared<const detail::SearchSettings>(std::move(*parsed));
  if (auto r = (*db)->replace_settings(in_force); !r)
    return impl_->unless_deleted(name, db->get(), std::move(r).error());
  json::Value out = json::Value::object();
  out["name"] = name;
  out["settings"] = detail::settings_json(*in_force);
  return out;
}

Result<json::Value> Engine::db_compact(std::string_view name) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  auto r = impl_->unless_deleted(name, db->get(), (*db)->compact());
  if (!r) return r;
  (*r)["name"] = name;
  (*r)["compacted"] = true;
  return r;
}

Result<json::Value> Engine::db_commit(std::string_view name) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  auto r = impl_->unless_deleted(name, db->get(), (*db)->commit_applied());
  if (!r) return r.error();
  return json::Value{{"name", name}, {"committed", true}};
}

// False for more than absence: an invalid name, a closed engine and a database still being opened
// give false too.
bool Engine::db_exists(std::string_view name) {
  return impl_->find(name).has_value();
}

Result<json::Value> Engine::search(std::string_view name, const json::Value& query, std::int64_t limit,
                                   std::int64_t offset, const SearchOptions& options) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  // Errors in the options are the caller's own, so they are returned directly and do not go
  // through unless_deleted().
  auto compiled = detail::compile_options((*db)->schema(), options);
  if (!compiled) return compiled.error();
  return impl_->unless_deleted(name, db->get(), (*db)->search(query, limit, offset, *compiled));
}

// Lets the database write the result text directly. If it reports that it did not, the search is
// run again through search() and the resulting value is serialised here.
Result<std::string> Engine::search_json(std::string_view name, const json::Value& query, std::int64_t limit,
                                        std::int64_t offset, const SearchOptions& options) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  auto compiled = detail::compile_options((*db)->schema(), options);
  if (!compiled) return compiled.error();
  auto text = impl_->unless_deleted(name, db->get(), (*db)->search_text(query, limit, offset, *compiled));
  if (!text) return text.error();
  if (text->written) return std::move(text->json);
  // Something the direct writer leaves alone: the value path decides, as it always did.
  auto value = impl_->unless_deleted(name, db->get(), (*db)->search(query, limit, offset, *compiled));
  if (!value) return value.error();
  std::string out;
  if (auto w = json::write_compact(out, *value); !w)
    return detail::storage("result cannot be written: " + w.error().message);
  return out;
}

Result<json::Value> Engine::doc_get(std::string_view name, std::string_view id) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  if (auto r = detail::check_id(id, "id"); !r) return r.error();
  return impl_->unless_deleted(name, db->get(), (*db)->get(id));
}

Result<json::Value> Engine::doc_scan(std::string_view name, std::string_view after, std::int64_t limit) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  // Checked before the cast to an unsigned size: -1 would otherwise become an enormous limit.
  if (limit < 1 || limit > max_scan_limit)
    return detail::invalid("parameter \"limit\" must be between 1 and " + std::to_string(max_scan_limit) +
                           ", got " + std::to_string(limit));
  return impl_->unless_deleted(name, db->get(), (*db)->scan(after, static_cast<std::size_t>(limit)));
}

// The new stop time is only ever an earlier one. With stop_at at 5000, a call that computes 3000
// stores it, and a later one that computes 4000 changes nothing. Nothing here raises it again, so
// searches started after that time are past their deadline as well.
void Engine::stop_searches(std::chrono::milliseconds grace) {
  const auto at = (detail::SearchClock::now() + grace).time_since_epoch().count();
  auto current = impl_->limits->stop_at.load();
  // A failed exchange reloads current, so the comparison is repeated against the latest value; the
  // loop ends once the store succeeds or another thread has set an earlier time.
  while (at < current && !impl_->limits->stop_at.compare_exchange_weak(current, at)) {
  }
}

// Returns a copy made under the lock, because opener threads may still be adding entries; a later
// call can return more.
std::vector<std::string> Engine::load_problems() const {
  std::shared_lock lk(impl_->map_mutex);
  return impl_->problems;
}

std::vector<std::string> Engine::load_notes() const {
  std::shared_lock lk(impl_->map_mutex);
  return impl_->notes;
}

// May be called again: the second time the map is empty and no thread is joinable. The admin mutex
// makes it wait for a running create or delete.
void Engine::close() {
  if (!impl_) return;
  std::lock_guard admin(impl_->admin);
  std::map<std::string, std::shared_ptr<Database>, std::less<>> dbs;
  {
    // Setting closed and emptying the map in one locked step means that an opener either got its
    // database into dbs before the swap, or sees closed and shuts it down itself. The lock is
    // released before the joins because the openers need it to finish.
    std::unique_lock lk(impl_->map_mutex);
    impl_->closed = true;
    dbs.swap(impl_->dbs);
  }
  for (auto& [name, db] : dbs) db->shutdown();
  // A database still opening is shut down by its thread once open.
  for (auto& t : impl_->openers)
    if (t.joinable()) t.join();
}

}  // namespace quon::search_engine
