#pragma once

// The engine's catalogue: the open databases by name, the data directory and its lock.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <quon/env/fd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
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
  std::vector<std::string> problems;
  std::vector<std::string> notes;

  [[nodiscard]] detail::CommitPolicy policy() const {
    return {options.commit_idle, options.commit_interval, options.commit_docs, options.ack_after_commit,
            options.warn};
  }

  /// The open database `name`: invalid_argument for a bad name, not_found, closed.
  [[nodiscard]] Result<std::shared_ptr<detail::Database>> find(std::string_view name) const;
};

}  // namespace quon::search_engine
