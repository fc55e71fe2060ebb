#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <quon/supervisor/health.hpp>
#include <quon/supervisor/settings.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quon::supervisor {

/// A service's or an action's condition as "service.status" shows it.
enum class State { created, starting, running, stopping, exited, failed };

/// "created", "starting", "running", "stopping", "exited", "failed".
[[nodiscard]] std::string_view state_name(State s);

/// One launch of one action of one service. Events about an older launch are ignored, so a late
/// report about a process that was replaced cannot touch its successor.
struct LaunchKey {
  std::string service;
  std::string action;
  std::uint64_t launch = 0;

  friend bool operator==(const LaunchKey&, const LaunchKey&) = default;
};

/// What the core asks its driver to do.
enum class CommandKind {
  launch,  ///< start a process for `key` with `settings` (first freeing its sockets and ports)
  signal,  ///< send the action's stop signal to the process group of `key`
  kill,    ///< SIGKILL the process group of `key`
  check,   ///< run health check `probe` of `key` and report it with `checked`
  log,     ///< write `text` to the action's log and the supervisor's log
};

struct Command {
  CommandKind kind = CommandKind::log;
  LaunchKey key;
  std::size_t probe = 0;
  std::string text;
  std::shared_ptr<const ActionSettings> settings;  ///< launch, signal, kill, check
};

/// A service definition as the core keeps it.
struct ServiceDef {
  std::string name;
  std::string context;
  std::vector<std::string> actions;
  std::vector<std::string> after;      ///< services started before this one, if they are starting
  std::vector<std::string> requires_;  ///< services started with this one and running before it
};

struct ActionStatus {
  std::string name;
  State state = State::created;
  std::optional<std::int64_t> pid;
  std::int64_t restarts = 0;
  std::optional<std::string> last_exit;
  bool healthy = false;
  std::optional<std::string> last_health_error;
  std::optional<std::string> reason;  ///< why it failed or is being restarted
};

struct ServiceStatus {
  std::string name;
  std::string context;
  State state = State::created;
  std::optional<std::int64_t> pid;  ///< the first action's process
  std::int64_t current_run_id = 0;
  std::int64_t restarts = 0;
  std::optional<std::string> reason;
  std::vector<ActionStatus> actions;
};

/// The supervisor without I/O: definitions, the state machine of every action of every service,
/// retries with back-off, health verdicts and dependencies. The driver feeds it requests and
/// events with the current time, carries out the commands it queues, and calls `tick` when
/// `next_wakeup` comes. Nothing here blocks, reads a clock or touches the system.
class Core {
 public:
  Core();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  /// Stores or replaces an action; a running process keeps its old settings until its next launch.
  void set_action(ActionSettings s);
  [[nodiscard]] const ActionSettings* action(std::string_view name) const;

  /// Stores or replaces a service. Errors: an action that is not defined, an action that depends
  /// on one outside the service, a dependency cycle.
  [[nodiscard]] Result<void> set_service(ServiceDef def);
  [[nodiscard]] bool has_service(std::string_view name) const;
  [[nodiscard]] const ServiceDef* service(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> service_names() const;
  /// Removes a service that runs nothing. Errors: it is not stopped.
  [[nodiscard]] Result<void> delete_service(std::string_view name);

  /// Starts the service whatever its state (stopping it first if it runs) and returns the job
  /// id. Before it returns the service is "starting" (or "stopping" its old processes first).
  /// Nothing happens for an unknown name (check `has_service` first).
  std::int64_t restart(std::string_view name, TimePoint now);
  /// Stops the service; returns how many pending starts were cancelled.
  std::int64_t stop(std::string_view name, TimePoint now);
  /// Stops every service (supervisor shutdown).
  void stop_all(TimePoint now);

  void launched(const LaunchKey& key, TimePoint now, std::int64_t pid);
  void launch_failed(const LaunchKey& key, TimePoint now, std::string why);
  /// The process of `key` ended; `how` is e.g. "exit status 1" or "killed by SIGKILL".
  void exited(const LaunchKey& key, TimePoint now, std::string how);
  void checked(const LaunchKey& key, std::size_t probe, TimePoint now, bool ok, std::string error);
  /// Handles every deadline that has come.
  void tick(TimePoint now);

  /// The commands queued since the last call, in order.
  [[nodiscard]] std::vector<Command> take_commands();
  /// The earliest deadline, if any: call `tick` then.
  [[nodiscard]] std::optional<TimePoint> next_wakeup() const;

  [[nodiscard]] std::optional<ServiceStatus> status(std::string_view name) const;
  /// True while any process is running or being launched.
  [[nodiscard]] bool any_process() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quon::supervisor
