#pragma once

// A database whose shards are read over the network, each from a xapian-tcpsrv (a cluster
// node's), searched as one index with the engine's own query code: the same results, options and
// errors as Engine::search_json over the same documents. No Xapian type appears here.

#include <chrono>
#include <cstddef>
#include <memory>
#include <quon/json/json.hpp>
#include <quon/search_engine/engine.hpp>
#include <quon/search_engine/error.hpp>
#include <string>
#include <vector>

namespace quon::search_engine {

/// Where one shard is read: a xapian-tcpsrv serving it.
struct RemoteShard {
  std::string host;
  unsigned port = 0;
};

/// True when `shard` answers within `timeout`.
[[nodiscard]] bool remote_reachable(const RemoteShard& shard, std::chrono::milliseconds timeout);

/// Which of `shards` shards holds the document `id`: the rule a database's own shards use.
[[nodiscard]] std::size_t owner_shard(std::string_view id, std::size_t shards);

/// Thread-safe: searches run side by side, each on connections of its own (kept for the next).
class RemoteIndex {
 public:
  /// A database of `schema` (db.info's "schema") with search `settings` (db.settings' form).
  /// Each network step of a search gives up after `timeout`; a search as a whole after
  /// `time_limit` (timed_out). invalid_argument for a schema or settings the engine refuses.
  [[nodiscard]] static Result<std::unique_ptr<RemoteIndex>> make(const json::Value& schema,
                                                                 const json::Value& settings,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::chrono::milliseconds time_limit);
  ~RemoteIndex();
  RemoteIndex(const RemoteIndex&) = delete;
  RemoteIndex& operator=(const RemoteIndex&) = delete;

  /// Engine::search_json over `shards` as one database. A shard that cannot be reached fails the
  /// search with `io`; `unreachable` then gets its index in `shards` when it failed on opening,
  /// and stays empty when the failure came later (ask each shard alone with `reachable`).
  [[nodiscard]] Result<std::string> search_json(const std::vector<RemoteShard>& shards,
                                                const json::Value& query, std::int64_t limit,
                                                std::int64_t offset, const SearchOptions& options,
                                                std::vector<std::size_t>* unreachable = nullptr);

  /// Closes the connections kept to `shard` (a copy found down: what answers there may be a
  /// reader its node left behind).
  void disconnect(const RemoteShard& shard);

 private:
  struct Impl;
  explicit RemoteIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quon::search_engine
