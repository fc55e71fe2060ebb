#include "quon/search_engine/engine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "database.hpp"
#include "schema.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine {

namespace fs = std::filesystem;
using detail::Database;

void throw_exception_from_error(const EngineError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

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

constexpr std::string_view creating_prefix = ".creating-";
constexpr std::string_view deleting_prefix = ".deleting-";

EngineError bad(std::string m) {
  return EngineError{invalid_params, std::move(m)};
}
EngineError internal(std::string m) {
  return EngineError{internal_error, std::move(m)};
}

using detail::quote;

EngineError bad_name(std::string_view name) {
  return bad("invalid database name " + quote(name.substr(0, 80)) +
             ": use 1-64 characters of A-Z a-z 0-9 _ -, not starting with '-'");
}

EngineError missing(std::string_view name) {
  return EngineError{not_found, "database " + quote(name) + " not found"};
}

std::string sys_error(const std::string& what, const fs::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[nodiscard]] Result<void> fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return internal(sys_error("cannot sync", dir, errno));
  return {};
}

// Write to a temporary name, sync, rename: readers see the old file or the whole new one.
[[nodiscard]] Result<void> write_file_durably(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return internal(sys_error("cannot create", tmp, errno));
    while (!content.empty()) {
      const ssize_t n = ::write(fd.get(), content.data(), content.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return internal(sys_error("cannot write", tmp, errno));
      }
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return internal(sys_error("cannot sync", tmp, errno));
    if (::close(fd.release()) != 0) return internal(sys_error("cannot close", tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return internal(sys_error("cannot rename", tmp, errno));
  return fsync_dir(path.parent_path());
}

std::string random_suffix() {
  std::random_device rd;
  std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

std::uint64_t disk_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (it->is_regular_file(fe)) {
      auto size = it->file_size(fe);
      if (!fe) total += size;
    }
  }
  return total;
}

[[nodiscard]] Result<detail::Schema> load_schema(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return internal("cannot read " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = json::parse(text);
  if (!value) return internal(file.string() + ": " + value.error().message);
  auto schema = detail::compile_schema(*value);
  if (!schema) return internal(file.string() + ": " + schema.error().message);
  return schema;
}

}  // namespace

struct Engine::Impl {
  fs::path dir;
  std::optional<Fd> lock;  // flock on DIR/.lock: one engine per data directory
  std::mutex admin;        // serialises db_create, db_delete and close
  mutable std::shared_mutex map_mutex;
  std::map<std::string, std::shared_ptr<Database>, std::less<>> dbs;
  bool closed = false;
  std::vector<std::string> problems;

  [[nodiscard]] Result<std::shared_ptr<Database>> find(std::string_view name) const {
    if (!valid_db_name(name)) return bad_name(name);
    std::shared_lock lk(map_mutex);
    if (closed) return internal("engine closed");
    auto it = dbs.find(name);
    if (it == dbs.end()) return missing(name);
    return it->second;
  }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() {
  close();
}

Result<std::unique_ptr<Engine>> Engine::open(fs::path data_dir) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  if (!fs::exists(data_dir, ec)) {
    // Every directory made here is private to the user (mode 0700), parents included.
    fs::path made;
    for (const auto& part : data_dir) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
        return internal(sys_error("cannot create data directory", made, errno));
    }
  }
  if (!fs::is_directory(data_dir, ec))
    return internal("data directory " + data_dir.string() + " is not a directory");
  impl->dir = data_dir;
  // A second engine on the same directory would clean up the first one's unfinished creates and
  // find its databases locked; refuse it instead.
  const fs::path lock_path = data_dir / ".lock";
  Fd& lock = impl->lock.emplace(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return internal(sys_error("cannot open", lock_path, errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return internal("data directory " + data_dir.string() + " is in use by another process");
    return internal(sys_error("cannot lock", lock_path, errno));
  }

  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code se;
    const auto status = it->symlink_status(se);
    if (name.starts_with(creating_prefix) || name.starts_with(deleting_prefix)) {
      // Left by an interrupted db_create or db_delete.
      if (fs::is_directory(status)) fs::remove_all(it->path(), se);
      continue;
    }
    if (!valid_db_name(name)) continue;
    if (!fs::is_directory(status)) {
      impl->problems.push_back(it->path().string() + ": skipped, not a directory");
      continue;
    }
    auto schema = load_schema(it->path() / "schema.json");
    if (!schema) {
      impl->problems.push_back(schema.error().message);
      continue;
    }
    auto db = Database::open(name, it->path(), std::move(*schema));
    if (!db) {
      impl->problems.push_back(it->path().string() + ": " + db.error().message);
      continue;
    }
    impl->dbs.emplace(name, std::move(*db));
  }
  if (ec) return internal("cannot list data directory " + data_dir.string() + ": " + ec.message());
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Result<json::Value> Engine::db_create(std::string_view name, const json::Value& schema_value) {
  if (!valid_db_name(name)) return bad_name(name);
  auto schema = detail::compile_schema(schema_value);
  if (!schema) return schema.error();

  std::lock_guard admin(impl_->admin);
  {
    std::shared_lock lk(impl_->map_mutex);
    if (impl_->closed) return internal("engine closed");
    if (impl_->dbs.contains(name))
      return EngineError{already_exists, "database " + quote(name) + " already exists"};
  }
  const fs::path target = impl_->dir / std::string(name);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec)))
    return EngineError{already_exists, "database " + quote(name) + " already exists (" + target.string() +
                                           " is present in the data directory)"};

  const fs::path tmp =
      impl_->dir / (std::string(creating_prefix) + std::string(name) + "-" + random_suffix());
  if (!fs::create_directory(tmp, ec) || ec)
    return internal("cannot create " + tmp.string() + ": " + ec.message());
  auto built = [&]() -> Result<void> {
    auto created = detail::guard([&]() -> Result<void> {
      // 4 KiB blocks, the page size: a commit that touches scattered blocks writes half the bytes
      // it would with the default 8 KiB.
      constexpr int block_size = 4096;
      Xapian::WritableDatabase w((tmp / "xapian").string(), Xapian::DB_CREATE, block_size);
      w.commit();
      w.close();
      return {};
    });
    if (!created) return created.error();
    if (auto r = write_file_durably(tmp / "schema.json", schema->normalised.dump(2) + "\n"); !r) return r;
    if (auto r = fsync_dir(tmp); !r) return r;
    if (::rename(tmp.c_str(), target.c_str()) != 0) return internal(sys_error("cannot rename", tmp, errno));
    return fsync_dir(impl_->dir);
  }();
  if (!built) {
    fs::remove_all(tmp, ec);
    return built.error();
  }
  auto db = Database::open(std::string(name), target, std::move(*schema));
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

Result<json::Value> Engine::db_delete(std::string_view name) {
  if (!valid_db_name(name)) return bad_name(name);
  std::lock_guard admin(impl_->admin);
  std::shared_ptr<Database> db;
  {
    std::unique_lock lk(impl_->map_mutex);
    if (impl_->closed) return internal("engine closed");
    auto it = impl_->dbs.find(name);
    if (it == impl_->dbs.end()) return missing(name);
    db = std::move(it->second);
    impl_->dbs.erase(it);
  }
  db->shutdown();
  const fs::path target = db->dir();
  const fs::path trash =
      impl_->dir / (std::string(deleting_prefix) + std::string(name) + "-" + random_suffix());
  if (::rename(target.c_str(), trash.c_str()) != 0) {
    const int err = errno;
    // Still in place: serve it again rather than lose it.
    auto schema = load_schema(target / "schema.json");
    if (schema) {
      if (auto again = Database::open(std::string(name), target, std::move(*schema)); again) {
        std::unique_lock lk(impl_->map_mutex);
        impl_->dbs.emplace(std::string(name), std::move(*again));
      }
    }
    return internal(sys_error("cannot remove", target, err));
  }
  (void)fsync_dir(impl_->dir);
  std::error_code ec;
  fs::remove_all(trash, ec);  // a leftover is removed at the next open
  json::Value out = json::Value::object();
  out["name"] = name;
  out["deleted"] = true;
  return out;
}

Result<json::Value> Engine::db_list() {
  json::Value list = json::Value::array();
  {
    std::shared_lock lk(impl_->map_mutex);
    if (impl_->closed) return internal("engine closed");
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

Result<json::Value> Engine::db_info(std::string_view name) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  json::Value out = json::Value::object();
  out["name"] = name;
  out["num_docs"] = (*db)->num_docs();
  out["schema"] = (*db)->schema().normalised;
  out["disk_bytes"] = disk_bytes((*db)->dir());
  return out;
}

bool Engine::db_exists(std::string_view name) {
  return impl_->find(name).has_value();
}

namespace {

std::string generated_id_for(Database& db, const json::Value& document) {
  const auto* id = db.schema().id;
  if (id && document.is_object() && document.contains("id")) return {};
  return db.new_id();
}

// Term generation is the costly part of indexing and needs no lock: large batches are split
// across a few threads (Xapian documents are independent objects until the writer adds them).
std::vector<Result<detail::PreparedDoc>> prepare_all(Database& db, const json::Value& documents) {
  constexpr std::size_t docs_per_thread = 128;
  constexpr unsigned max_threads = 8;
  const std::size_t n = documents.size();
  std::vector<Result<detail::PreparedDoc>> out(n, EngineError{});
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::max<std::size_t>(
      1, std::min<std::size_t>({std::min(hw, max_threads), (n + docs_per_thread - 1) / docs_per_thread}));
  const std::size_t chunk = (n + threads - 1) / threads;
  // Prepares the documents of chunk `t`.
  auto run = [&](std::size_t t) {
    detail::Indexer indexer(db.schema());
    for (std::size_t i = std::min(n, t * chunk); i < std::min(n, (t + 1) * chunk); ++i)
      out[i] = indexer.prepare(documents[i], generated_id_for(db, documents[i]));
  };
  if (threads == 1) {
    run(0);
    return out;
  }
  std::vector<std::jthread> helpers;
  std::size_t started = 1;
  for (; started < threads; ++started) {
    const std::size_t t = started;
    try {
      helpers.emplace_back([&run, t] { run(t); });
    } catch (const std::system_error&) {
      break;  // no thread to spare: this one does the rest
    }
  }
  run(0);
  for (std::size_t t = started; t < threads; ++t) run(t);
  helpers.clear();  // joins: every slot is written before `out` is handed back
  return out;
}

EngineError closed_while_writing(std::string_view name) {
  return internal("database " + quote(name) + " was closed before the write was queued");
}

json::Value error_value(const EngineError& e) {
  json::Value v = json::Value::object();
  v["code"] = e.code;
  v["message"] = e.message;
  return v;
}

}  // namespace

void Engine::doc_add_async(std::string_view name, const json::Value& document, WriteCompletion done) {
  auto db = impl_->find(name);
  if (!db) return done(db.error());
  (*db)->begin_prepare();
  detail::Indexer indexer((*db)->schema());
  auto prepared = indexer.prepare(document, generated_id_for(**db, document));
  if (!prepared) {
    (*db)->end_prepare();
    return done(prepared.error());
  }
  std::string id = prepared->id;
  detail::PendingWrite write;
  write.docs.push_back(std::move(*prepared));
  write.on_commit = [done, id = std::move(id)](Result<std::vector<detail::Applied>> r) {
    if (!r) return done(r.error());
    const detail::Applied& a = r->front();
    if (!a.ok) return done(a.error);
    json::Value out = json::Value::object();
    out["id"] = id;
    out["replaced"] = a.replaced;
    out["committed"] = true;
    done(std::move(out));
  };
  if (!(*db)->submit(std::move(write))) done(closed_while_writing(name));
}

void Engine::doc_add_batch_async(std::string_view name, const json::Value& documents, WriteCompletion done) {
  if (!documents.is_array())
    return done(bad("documents must be an array of objects, got " + std::string(json::type_name(documents))));
  if (documents.size() > max_batch_documents)
    return done(bad("documents: at most " + std::to_string(max_batch_documents) + " per batch, got " +
                    std::to_string(documents.size()) + "; split the batch"));
  auto db = impl_->find(name);
  if (!db) return done(db.error());
  (*db)->begin_prepare();
  std::vector<Result<detail::PreparedDoc>> prepared = prepare_all(**db, documents);
  json::Value results = json::Value::array();
  std::int64_t failed = 0;
  detail::PendingWrite write;
  std::vector<std::size_t> positions;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    json::Value entry = json::Value::object();
    entry["index"] = i;
    if (prepared[i]) {
      positions.push_back(i);
      ids.push_back(prepared[i]->id);
      write.docs.push_back(std::move(*prepared[i]));
    } else {
      entry["error"] = error_value(prepared[i].error());
      ++failed;
    }
    results.push_back(std::move(entry));
  }
  auto finish = [failed](json::Value results_, std::int64_t added) {
    json::Value out = json::Value::object();
    out["added"] = added;
    out["failed"] = failed + static_cast<std::int64_t>(results_.size()) - failed - added;
    out["committed"] = true;
    out["results"] = std::move(results_);
    return out;
  };
  if (write.docs.empty()) {
    (*db)->end_prepare();
    return done(finish(std::move(results), 0));
  }
  write.on_commit = [done, finish, results = std::move(results), positions = std::move(positions),
                     ids = std::move(ids)](Result<std::vector<detail::Applied>> r) mutable {
    if (!r) return done(r.error());
    std::int64_t added = 0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
      json::Value& entry = results[positions[k]];
      const detail::Applied& a = (*r)[k];
      if (a.ok) {
        entry["id"] = std::move(ids[k]);
        entry["replaced"] = a.replaced;
        ++added;
      } else {
        entry["error"] = error_value(a.error);
      }
    }
    done(finish(std::move(results), added));
  };
  if (!(*db)->submit(std::move(write))) done(closed_while_writing(name));
}

namespace {

template <class Start>
Result<json::Value> wait_for(Start&& start) {
  std::promise<Result<json::Value>> promise;
  auto future = promise.get_future();
  start([&promise](Result<json::Value> r) { promise.set_value(std::move(r)); });
  return future.get();
}

}  // namespace

Result<json::Value> Engine::doc_add(std::string_view name, const json::Value& document) {
  return wait_for([&](WriteCompletion done) { doc_add_async(name, document, std::move(done)); });
}

Result<json::Value> Engine::doc_add_batch(std::string_view name, const json::Value& documents) {
  return wait_for([&](WriteCompletion done) { doc_add_batch_async(name, documents, std::move(done)); });
}

Result<json::Value> Engine::search(std::string_view name, const json::Value& query, std::int64_t limit,
                                   std::int64_t offset) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  return (*db)->search(query, limit, offset);
}

Result<std::string> Engine::search_json(std::string_view name, const json::Value& query, std::int64_t limit,
                                        std::int64_t offset) {
  auto db = impl_->find(name);
  if (!db) return db.error();
  auto text = (*db)->search_text(query, limit, offset);
  if (!text) return text.error();
  if (text->written) return std::move(text->json);
  // Something the direct writer leaves alone: the value path decides, as it always did.
  auto value = (*db)->search(query, limit, offset);
  if (!value) return value.error();
  std::string out;
  if (auto w = json::write_compact(out, *value); !w)
    return EngineError{internal_error, "result cannot be written: " + w.error().message};
  return out;
}

std::vector<std::string> Engine::load_problems() const {
  return impl_->problems;
}

void Engine::close() {
  if (!impl_) return;
  std::lock_guard admin(impl_->admin);
  std::map<std::string, std::shared_ptr<Database>, std::less<>> dbs;
  {
    std::unique_lock lk(impl_->map_mutex);
    impl_->closed = true;
    dbs.swap(impl_->dbs);
  }
  for (auto& [name, db] : dbs) db->shutdown();
}

}  // namespace quon::search_engine
