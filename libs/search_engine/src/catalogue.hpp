#pragma once

// The engine's catalogue: the open databases by name, the data directory and its lock.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <quon/env/fd.hpp>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database.hpp"
#include "quon/search_engine/engine.hpp"

namespace quon::search_engine {

struct Engine::Impl {
  std::filesystem::path dir;
  EngineOptions options;
  std::shared_ptr<detail::SearchLimits> limits = std::make_shared<detail::SearchLimits>();
  std::optional<env::Fd> lock;  // flock on DIR/.lock: one engine per data directory
  std::mutex admin;             // serialises db_create, db_delete and close
  mutable std::shared_mutex map_mutex;
  std::map<std::string, std::shared_ptr<detail::Database>, std::less<>> dbs;
  bool closed = false;
  std::vector<std::string> problems;  // under map_mutex
  std::vector<std::string> notes;     // under map_mutex
  // Databases being opened, each on its own thread, so that one slow to open (a long replay, a
  // disk that hangs) delays none of the others; they join `dbs` when ready.
  std::set<std::string, std::less<>> opening;  // under map_mutex
  std::condition_variable_any opened;
  std::vector<std::thread> openers;  // joined by close
  bool open_returned = false;        // under map_mutex: later openings are told through `warn`

  [[nodiscard]] detail::CommitPolicy policy() const {
    return {{options.commit_idle, options.commit_interval, options.commit_docs, options.ack_after_commit,
             options.readers_elsewhere},
            options.warn};
  }

  /// The open database `name`: invalid_argument for a bad name, not_found, closed.
  [[nodiscard]] Result<std::shared_ptr<detail::Database>> find(std::string_view name) const;

  /// `e`, a failure of a call on `db` (found as `name`), unless `db` was deleted meanwhile: then
  /// its stopped threads and moved files mean only that it is gone, and the caller is told so
  /// (not_found) rather than shown a shutdown or a path inside the data directory.
  [[nodiscard]] EngineError unless_deleted(std::string_view name, const detail::Database* db,
                                           EngineError e) const;

  template <class T>
  [[nodiscard]] Result<T> unless_deleted(std::string_view name, const detail::Database* db,
                                         Result<T> r) const {
    if (r) return r;
    return unless_deleted(name, db, std::move(r).error());
  }

  /// `done` with its failure passed through unless_deleted. Called before the engine closes:
  /// closing completes every write first.
  template <class T>
  [[nodiscard]] std::function<void(Result<T>)> unless_deleted(std::string_view name,
                                                              const detail::Database* db,
                                                              std::function<void(Result<T>)> done) const {
    return [this, name = std::string(name), db, done = std::move(done)](Result<T> r) {
      done(unless_deleted(name, db, std::move(r)));
    };
  }
};

}  // namespace quon::search_engine
