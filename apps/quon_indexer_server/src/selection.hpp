#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quon::server {

/// One client process: its pid and its start time (so a reused pid is a different process).
struct ProcessKey {
  pid_t pid = 0;
  std::uint64_t start_time = 0;

  friend auto operator<=>(const ProcessKey&, const ProcessKey&) = default;
};

/// The start time of process `pid` (field 22 of /proc/PID/stat, in clock ticks since boot), or
/// nothing when there is no such process.
[[nodiscard]] std::optional<std::uint64_t> process_start_time(pid_t pid);

/// The key of a live process, or nothing.
using KeyFn = std::function<std::optional<ProcessKey>(pid_t)>;

/// The key from /proc.
[[nodiscard]] std::optional<ProcessKey> proc_key(pid_t pid);

/// The database each client process selected. Thread-safe. An entry lives while its process
/// does: `sweep` drops the others, and `select` sweeps once the table has grown.
class Selections {
 public:
  /// Keys from /proc. A process's key is remembered with a pidfd, which tells cheaply whether
  /// that very process still runs: later lookups need no /proc read (~8 us each).
  Selections() : key_(proc_key), remember_(true) {}
  /// Keys from `key`, looked up every time (for tests with made-up processes).
  explicit Selections(KeyFn key) : key_(std::move(key)) {}
  ~Selections();
  Selections(const Selections&) = delete;
  Selections& operator=(const Selections&) = delete;

  /// The key of the process `pid` as it is now; nothing when it cannot be identified.
  [[nodiscard]] std::optional<ProcessKey> key_of(pid_t pid) const;

  void select(const ProcessKey& key, std::string db);
  [[nodiscard]] std::optional<std::string> selected(const ProcessKey& key) const;
  /// Forgets every selection of `db` (it was deleted).
  void forget_db(std::string_view db);
  /// Drops the entries of processes that are gone; returns how many.
  std::size_t sweep();
  [[nodiscard]] std::size_t size() const;

 private:
  struct Known {
    int pidfd = -1;
    std::uint64_t start_time = 0;
  };
  void forget_exited_locked() const;

  KeyFn key_;
  bool remember_ = false;
  mutable std::mutex known_mutex_;
  mutable std::map<pid_t, Known> known_;  // owns the pidfds
  mutable std::mutex mutex_;
  std::map<ProcessKey, std::string> by_process_;
  std::size_t sweep_at_ = 64;
};

}  // namespace quon::server
