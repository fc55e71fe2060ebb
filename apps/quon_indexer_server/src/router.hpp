#pragma once

// A router: quon_indexer_server --cluster FILE. It holds no documents. Database methods go to
// every shard's primary node, a write to the node owning its id, and a search reads one live copy
// of every shard over Xapian's remote protocol as one index (docs/cluster.md).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <quon/json/json.hpp>
#include <quon/logging/logger.hpp>
#include <quon/rpc_server/method_table.hpp>
#include <quon/rpc_server/metrics.hpp>
#include <quon/search_engine/remote.hpp>
#include <string>
#include <thread>
#include <vector>

#include "node_client.hpp"
#include "selection.hpp"

namespace quon::server {

struct ClusterCopy {
  std::string url;  ///< http://HOST:PORT of the node's TCP door
  std::string key;  ///< an admin key of that door
  std::string host;
  unsigned port = 0;
};

struct ClusterConfig {
  std::chrono::milliseconds timeout{500};        ///< per copy and network step of a search
  std::vector<std::vector<ClusterCopy>> shards;  ///< each shard's copies, primary first
};

/// Reads and checks a cluster file (0600, this user's, like a keys file). The error says what is wrong.
[[nodiscard]] boost::system::result<ClusterConfig, std::string> load_cluster(const std::string& path);

class Router {
 public:
  Router(ClusterConfig config, const logging::Logger* log);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  [[nodiscard]] std::size_t shard_count() const { return config_.shards.size(); }
  /// One JSON-RPC call to copy `copy` of shard `shard`, given up after `timeout`.
  [[nodiscard]] NodeAnswer call(std::size_t shard, std::size_t copy, const std::string& method,
                                const json::Value& params, std::chrono::milliseconds timeout) const;
  /// The call to shard `shard`'s primary, with the time a write may take.
  [[nodiscard]] NodeAnswer call_primary(std::size_t shard, const std::string& method,
                                        const json::Value& params) const;
  /// search.query's result text over one live copy of each shard; partial when a shard has none.
  [[nodiscard]] rpc_server::TextHandlerResult search(const std::string& db, const json::Value& query,
                                                     std::int64_t limit, std::int64_t offset,
                                                     const search_engine::SearchOptions& options);
  /// A write to `db` on shard `shard` was answered: the next search asks that primary to commit.
  void wrote(const std::string& db, std::size_t shard);
  /// Forgets what it knows of `db` (its schema, settings and where its shards are read).
  void forget(const std::string& db);
  /// quon_router_* families of /metrics.
  void write_metrics(rpc_server::MetricsWriter& w) const;

 private:
  struct Copy {
    std::atomic<bool> down{false};
    std::atomic<std::uint64_t> lag{0};
    mutable std::mutex mutex;
    std::map<std::string, search_engine::RemoteShard> readers;  // by database: its tcpsrv
  };
  struct ShardStats {
    std::atomic<std::uint64_t> searches{0}, errors{0}, micros{0}, failovers{0};
    std::atomic<std::uint64_t> round_trip_micros{0};  // reaching the copy at each search's start
  };

  std::shared_ptr<search_engine::RemoteIndex> index_of(const std::string& db, rpc_server::RpcError& error);
  std::optional<search_engine::RemoteShard> reader_of(std::size_t shard, std::size_t copy,
                                                      const std::string& db);
  void mark_down(std::size_t shard, std::size_t copy);
  void commit_written(const std::string& db);
  void watch();

  ClusterConfig config_;
  const logging::Logger* log_;
  std::vector<std::vector<std::unique_ptr<Copy>>> copies_;
  std::vector<std::unique_ptr<ShardStats>> stats_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<search_engine::RemoteIndex>> indexes_;
  // Per database and shard: writes answered, and how many of them a commit the router asked for
  // is known to hold (a node answers a write before its commit; remote readers see commits only).
  struct Written {
    std::vector<std::uint64_t> answered, committed;
  };
  std::map<std::string, Written> written_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread watcher_;  // brings down copies back, reads replicas' lag
};

/// The method table of a router: the methods of a server, answered through the nodes.
[[nodiscard]] rpc_server::MethodTable make_router_methods(Router& router, boost::asio::any_io_executor pool,
                                                          Selections* selections, const logging::Logger* log);

}  // namespace quon::server
