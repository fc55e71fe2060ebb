#pragma once

// A replica node: keeps a copy of every database of one primary node with `xapian-replicate`
// (one child per shard), serves each copy read-only with its own `xapian-tcpsrv`, and says how many
// revisions it is behind. It holds no write-ahead log and takes no writes: those go to the primary.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <quon/env/error.hpp>
#include <quon/json/json.hpp>
#include <quon/logging/logger.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "remote_readers.hpp"

namespace quon::server {

/// host and port of a `HOST:PORT` text (`[::1]:PORT` for IPv6).
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  [[nodiscard]] std::string text() const;
};
/// `port_zero`: port 0 (the system picks one) is allowed.
[[nodiscard]] env::Result<HostPort> parse_host_port(std::string_view text, std::string_view what,
                                                    bool port_zero = false);

/// Changesets a primary's writers keep for its replicas (XAPIAN_MAX_CHANGESETS): a replica more
/// than this many commits behind gets a full copy instead.
inline constexpr int kChangesetsKept = 64;

/// Has every database this process opens for writing keep kChangesetsKept changesets, unless
/// XAPIAN_MAX_CHANGESETS is set already. Call before any thread starts (it changes the environment).
void keep_changesets_for_replicas();

/// The key a replica shows the primary's door: the first line of a file that only its owner
/// (this user) may read, not a symbolic link.
[[nodiscard]] env::Result<std::string> read_key_file(const std::string& path);

struct ReplicaOptions {
  std::string primary_url;  ///< http://HOST:PORT of the primary's TCP door
  std::string primary_key;
  HostPort replicate_from;  ///< the primary's xapian-replicate-server
  std::filesystem::path data_dir;
  std::string serve_host;  ///< where the copies' xapian-tcpsrv listen (the host of --listen)
  PortRange ports;         ///< the ports they take
  std::chrono::milliseconds poll_interval{1000};
  std::string replicate_program = "xapian-replicate";
  std::string tcpsrv_program = "xapian-tcpsrv";  ///< looked up on PATH
};

/// What the replica knows of one database right now.
struct ReplicaDb {
  std::string name;
  int shards = 0;
  std::vector<std::optional<std::uint64_t>> revisions;  ///< of each local copy; none before its first
  std::vector<std::uint64_t> primary_revisions;         ///< empty when the primary does not say
  std::uint64_t num_docs = 0;
  std::string tcpsrv;  ///< HOST:PORT, empty while not every shard has a copy
  /// Revisions behind the primary, summed over the shards; none when the primary's are unknown.
  [[nodiscard]] std::optional<std::uint64_t> lag() const;
};

class Replica {
 public:
  /// Checks and locks the data directory and starts following the primary.
  [[nodiscard]] static env::Result<std::unique_ptr<Replica>> start(ReplicaOptions options,
                                                                   const logging::Logger& log);
  /// Stops following and every child process, and waits for them.
  ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  [[nodiscard]] const std::string& primary() const;
  [[nodiscard]] std::vector<ReplicaDb> databases() const;
  [[nodiscard]] std::optional<ReplicaDb> database(std::string_view name) const;
  /// Why the last look at the primary failed, or empty.
  [[nodiscard]] std::string primary_problem() const;

  struct Impl;

 private:
  explicit Replica(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// `db.info`'s reply of a replica: name, num_docs, shards, remote (tcpsrv, revisions), lag and
/// replica_of.
[[nodiscard]] json::Value replica_info(const ReplicaDb& db, const std::string& primary);

/// HOST:PORT of an `http://HOST:PORT[/...]` URL.
[[nodiscard]] env::Result<HostPort> parse_http_url(std::string_view url);

/// One JSON-RPC call over HTTP to `url` (http:// only) with `Authorization: Bearer key`; the
/// result member, or the error's text.
[[nodiscard]] env::Result<json::Value> call_over_http(const std::string& url, const std::string& key,
                                                      std::string_view method, const json::Value& params,
                                                      std::chrono::milliseconds timeout);

}  // namespace quon::server
