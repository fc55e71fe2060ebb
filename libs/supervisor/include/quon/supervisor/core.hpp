#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <quon/logging/level.hpp>
#include <quon/supervisor/health.hpp>
#include <quon/supervisor/settings.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quon::supervisor {

/// A service's or an action's condition as "service.status" shows it.
enum class State { created, starting, running, stopping, exited, failed };

/// "created", "starting", "running", "stopping", "exited", "failed".
[[nodiscard]] std::string_view state_name(State s);

/// Where one action of a started service is. Starting a service makes a run `waiting` for each
/// of its actions; from there a run moves only along the rows of `kTransitions`.
enum class Phase {
  idle,       ///< settled: never started, stopped or failed (`shown` tells which)
  waiting,    ///< for its dependencies to be healthy
  launching,  ///< its sockets being freed, then its process started
  up,         ///< its process runs; healthy once its checks say so
  backoff,    ///< waiting out the retry delay
  stopping,   ///< its process was asked to stop (or will be, once launched)
};

/// Why a run is stopping; decides where it goes once its process is gone and what it shows.
enum class StopWhy { requested, restart, retry, fail };

/// What moves a run.
enum class Event {
  launch,    ///< its dependencies are healthy, or its retry delay is over
  launched,  ///< its process started
  stop,      ///< stop it, for any StopWhy; a run without a process settles at once
  ended,     ///< its process is gone, or never came, and no retry follows
  retry,     ///< launch it again after the retry delay
};

struct Transition {
  Phase from;
  Event event;
  Phase to;
};

/// Every move a run can make; an event not listed for a phase leaves it where it is.
inline constexpr Transition kTransitions[] = {
    {Phase::waiting, Event::launch, Phase::launching},
    {Phase::backoff, Event::launch, Phase::launching},
    {Phase::launching, Event::launched, Phase::up},
    {Phase::stopping, Event::launched, Phase::stopping},  // gets its stop signal at once
    {Phase::idle, Event::stop, Phase::idle},
    {Phase::waiting, Event::stop, Phase::idle},
    {Phase::backoff, Event::stop, Phase::idle},
    {Phase::launching, Event::stop, Phase::stopping},
    {Phase::up, Event::stop, Phase::stopping},
    {Phase::stopping, Event::stop, Phase::stopping},  // a request or a failure wins over a retry
    {Phase::launching, Event::ended, Phase::idle},    // the launch failed
    {Phase::up, Event::ended, Phase::idle},           // it crashed with no retry left
    {Phase::stopping, Event::ended, Phase::idle},
    {Phase::idle, Event::retry, Phase::backoff},  // after a failed launch
    {Phase::up, Event::retry, Phase::backoff},    // after a crash
    {Phase::stopping, Event::retry, Phase::backoff},
};

/// The row of `kTransitions` for `from` and `e`, if there is one.
[[nodiscard]] constexpr std::optional<Phase> next_phase(Phase from, Event e) {
  for (const auto& t : kTransitions) {
    if (t.from == from && t.event == e) return t.to;
  }
  return std::nullopt;
}

/// The state "service.status" shows for a run: `settled` is what an idle run settled as.
///   idle                                      settled (created, exited or failed)
///   waiting, launching, backoff               starting
///   up                                        running when healthy, else starting
///   stopping: requested / fail / otherwise    stopping / failed / starting
[[nodiscard]] State shown(Phase phase, StopWhy why, bool healthy, State settled);

/// One launch of one action of one service. Events about an older launch are ignored, so a late
/// report about a process that was replaced cannot touch its successor.
struct LaunchKey {
  std::string service;
  std::string action;
  std::uint64_t launch = 0;

  friend bool operator==(const LaunchKey&, const LaunchKey&) = default;
};

/// How long a stray process that got SIGKILL may take to go before the launch goes ahead anyway.
inline constexpr Ms kStrayKillWait{2000};

/// What the core asks its driver to do: one payload per kind. Each names the launch it is about;
/// the driver reports back through the Core's event calls with the same key.
namespace cmd {

/// Find the processes of this user holding the action's `kill_sockets` and `kill_ports`, keep a
/// handle on each, and report them with `strays_found` (and each one's end with `stray_gone`).
struct FreeSockets {
  LaunchKey key;
  std::shared_ptr<const ActionSettings> settings;
};

/// Send `signal` to stray process `pid` found for `key`.
struct SignalStray {
  LaunchKey key;
  std::int64_t pid = 0;
  int signal = 0;
};

/// Remove a stale socket file of the action, then start its process; report with `launched` or
/// `launch_failed`.
struct Launch {
  LaunchKey key;
  std::shared_ptr<const ActionSettings> settings;
};

/// Send the action's stop signal to the process group of `key`.
struct Stop {
  LaunchKey key;
  int signal = 0;
};

/// SIGKILL the process group of `key`.
struct Kill {
  LaunchKey key;
};

/// Run health check `probe` of the action and report it with `checked`.
struct Check {
  LaunchKey key;
  std::shared_ptr<const ActionSettings> settings;
  std::size_t probe = 0;
};

/// Write `text` to the action's log, and to the supervisor's at `level`.
struct Log {
  LaunchKey key;
  logging::LogLevel level = logging::LogLevel::info;
  std::string text;
};

}  // namespace cmd

using Command =
    std::variant<cmd::FreeSockets, cmd::SignalStray, cmd::Launch, cmd::Stop, cmd::Kill, cmd::Check, cmd::Log>;

/// The launch a command is about.
[[nodiscard]] const LaunchKey& key_of(const Command& c);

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

  /// The stray processes holding the sockets of `key` (FreeSockets): each gets SIGTERM, SIGKILL
  /// after the action's stop time-out, and the launch goes ahead once all are gone or
  /// `kStrayKillWait` after the SIGKILL.
  void strays_found(const LaunchKey& key, TimePoint now, std::vector<std::int64_t> pids);
  void stray_gone(const LaunchKey& key, TimePoint now, std::int64_t pid);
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
