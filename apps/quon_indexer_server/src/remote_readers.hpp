#pragma once

// The node side of a cluster: each database's shard files served read-only to remote searchers by
// one xapian-tcpsrv child per database. Databases come and go at run time while a tcpsrv serves a
// fixed set of directories, hence a child per database rather than one per node.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <quon/search_engine/error.hpp>
#include <string>
#include <thread>
#include <vector>

namespace quon::server {

/// A port range "LO-HI" (1-65535, LO <= HI) as --remote-ports takes it; nullopt when malformed.
struct PortRange {
  int lo = 0;
  int hi = 0;
};
[[nodiscard]] std::optional<PortRange> parse_port_range(std::string_view text);

struct RemoteReadersOptions {
  std::string host;  ///< the interface the children listen on (the TCP door's host)
  PortRange ports;
  std::string program = "xapian-tcpsrv";  ///< looked up on PATH
  std::function<void(const std::string&)> warn;
  /// Where the children's process groups are kept (in the data directory), so that a server
  /// started after one that was killed ends the readers it left.
  std::filesystem::path groups_file;
};

/// Thread-safe. The destructor stops every child (SIGTERM, then SIGKILL) and waits for it.
class RemoteReaders {
 public:
  explicit RemoteReaders(RemoteReadersOptions options);
  ~RemoteReaders();
  RemoteReaders(const RemoteReaders&) = delete;
  RemoteReaders& operator=(const RemoteReaders&) = delete;

  /// "HOST:PORT" of the child serving `dirs` for database `name`: started now when there is none,
  /// when it died, or when it serves other directories. Errors (io) when no port of the range
  /// could be listened on or the program cannot run.
  [[nodiscard]] search_engine::Result<std::string> ensure(const std::string& name,
                                                          const std::vector<std::filesystem::path>& dirs);
  /// Stops the child of `name` (the database is going away).
  void forget(const std::string& name);

 private:
  struct Child;
  void watch();
  void record_groups();  // with mutex_ held (or before the watcher starts)
  search_engine::Result<std::unique_ptr<Child>> start(const std::vector<std::filesystem::path>& dirs);

  RemoteReadersOptions options_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, std::unique_ptr<Child>> children_;
  std::thread watcher_;  // restarts children that died
};

}  // namespace quon::server
