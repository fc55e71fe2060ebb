/*
 * Decides what happens to each service and its actions without starting, signalling or probing
 * anything itself: steps are queued as commands, and the outcomes come back through calls such as
 * `launched`, `exited` and `checked`. Each action of a started service is a `Run` that moves
 * through phases. A report finds its run by launch key, changes it, then calls `advance_all`,
 * which launches waiting runs whose dependencies are now met. Time enters only as an argument: the
 * caller sleeps until `next_wakeup`, calls `tick`, and collects the queue with `take_commands`.
 * `advance_all` can rebuild the list of runs, so no pointer to a `Run` may be used after it.
 */
#include "quon/supervisor/core.hpp"

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>
#include <utility>

namespace quon::supervisor {

std::string_view state_name(State s) {
  switch (s) {
    case State::created:
      return "created";
    case State::starting:
      return "starting";
    case State::running:
      return "running";
    case State::stopping:
      return "stopping";
    case State::exited:
      return "exited";
    case State::failed:
      return "failed";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new state is not handled.
  return "created";
}

// Maps the internal phase to the state users see. A run being stopped for a retry or a restart
// shows `starting`, because a new launch is meant to follow, while one stopped for a failure shows
// `failed` even before its process has ended. `settled` matters only for an idle run.
State shown(Phase phase, StopWhy why, bool healthy, State settled) {
  switch (phase) {
    case Phase::idle:
      return settled;
    case Phase::waiting:
    case Phase::launching:
    case Phase::backoff:
      return State::starting;
    case Phase::up:
      return healthy ? State::running : State::starting;
    case Phase::stopping:
      if (why == StopWhy::requested) return State::stopping;
      if (why == StopWhy::fail) return State::failed;
      return State::starting;
  }
  return State::created;
}

// Works for every alternative because each payload has a `key` member. The explicit reference
// return type matters: without it the lambda would return a copy and this function a dangling
// reference. The result lives only as long as `c`.
const LaunchKey& key_of(const Command& c) {
  return std::visit([](const auto& payload) -> const LaunchKey& { return payload.key; }, c);
}

namespace {

using logging::LogLevel;

std::string ms_text(Ms d) {
  return std::to_string(d.count()) + " ms";
}

// One action during one start of its service. `begin_start` makes fresh ones, so counters, reasons
// and the last exit do not carry over from an earlier start; retries reuse the same object under a
// new launch number.
struct Run {
  // Shared and immutable: a later `set_action` puts a new object in the map, and this run keeps
  // the settings it was started with.
  std::shared_ptr<const ActionSettings> s;
  Phase phase = Phase::idle;
  State rest = State::created;  // what an idle run shows
  // Zero until the first launch; real numbers start at 1 and are not reused, so reports about an
  // earlier launch no longer match.
  std::uint64_t launch = 0;
  // True from the report in `launched` until `exited`. It is still false during `launching`, when
  // a process may be on its way, so code asking whether something can be alive must look at the
  // phase too.
  bool has_process = false;
  std::optional<std::int64_t> pid;
  StopWhy why = StopWhy::requested;
  // Meaningful only while stopping with a process; `signal_stop` sets it when the stop signal is
  // queued.
  TimePoint kill_at{};
  bool killed = false;
  TimePoint backoff_until{};
  // Survives retries: it is set at the first launch and cleared on becoming healthy, so repeated
  // failing launches share one time limit.
  std::optional<TimePoint> start_deadline;
  std::optional<TimePoint> run_deadline;
  std::optional<TimePoint> healthy_since;
  // Counts towards `max_attempts` and goes back to 0 after a stable healthy period, whereas
  // `restarts` only grows and is what `status` reports.
  std::int64_t attempts = 0;
  std::int64_t restarts = 0;
  // One per probe, in the order of `s->probes`; the index is what a check command carries and what
  // `checked` receives back.
  std::vector<HealthTracker> trackers;
  bool healthy = false;
  std::optional<std::string> last_exit;
  std::optional<std::string> last_health_error;
  std::optional<std::string> reason;
  // Before the launch: the processes holding the action's sockets, asked to go.
  bool freeing = false;
  std::vector<std::int64_t> strays;
  std::optional<TimePoint> strays_until;  // set once they are known
  bool strays_killed = false;

  [[nodiscard]] bool active() const { return phase != Phase::idle; }
  // Moves along `kTransitions` only.
  void move(Event e) {
    if (auto to = next_phase(phase, e)) phase = *to;
  }
  // True as soon as failure is decided, even while the process is still being stopped, so
  // dependents need not wait for its exit.
  [[nodiscard]] bool failing() const {
    return (phase == Phase::idle && rest == State::failed) ||
           (phase == Phase::stopping && why == StopWhy::fail);
  }
};

struct Svc {
  ServiceDef def;
  std::vector<Run> runs;
  // While set, the service reports `starting` whatever its old runs do, and `advance` builds new
  // runs once none of the old ones is active.
  bool restarting = false;  // old processes are stopping; a fresh start follows
  std::int64_t run_id = 0;
};

// Every moment something is due for a run; `tick_run` acts on those that came, `next_wakeup`
// takes the earliest, so the two cannot disagree.
struct Deadlines {
  std::optional<TimePoint> strays;  // SIGKILL the strays, or launch without waiting for them more
  std::optional<TimePoint> retry;   // the retry delay is over: launch again
  std::optional<TimePoint> kill;    // the stop time-out is over: SIGKILL
  std::optional<TimePoint> start;   // not healthy within the start time-out: fail
  std::optional<TimePoint> run;     // ran longer than its time-out
  std::optional<TimePoint> stable;  // healthy long enough: the attempt count starts again
  std::vector<std::pair<std::size_t, TimePoint>> checks;  // probe index, when its next check is due

  // Empty when nothing is pending, which lets the caller sleep until the next report.
  [[nodiscard]] std::optional<TimePoint> earliest() const {
    std::optional<TimePoint> best;
    auto take = [&](const std::optional<TimePoint>& t) {
      if (t && (!best || *t < *best)) best = t;
    };
    for (const auto& t : {strays, retry, kill, start, run, stable}) take(t);
    for (const auto& [probe, t] : checks) take(t);
    return best;
  }
};

Deadlines deadlines(const Run& r) {
  Deadlines d;
  if (r.freeing) d.strays = r.strays_until;
  if (r.phase == Phase::backoff) d.retry = r.backoff_until;
  // Without the `killed` test the passed deadline would stay due, and each tick would queue
  // another SIGKILL until the exit is reported.
  if (r.phase == Phase::stopping && r.has_process && !r.killed) d.kill = r.kill_at;
  // Backoff is included, so the start time limit can also run out between two launches.
  const bool starting = r.phase == Phase::launching || r.phase == Phase::up || r.phase == Phase::backoff;
  if (starting && !r.healthy) d.start = r.start_deadline;
  if (r.phase != Phase::up) return d;
  d.run = r.run_deadline;
  // Needs `attempts` above 0: once the tick has cleared the count, this deadline disappears
  // instead of staying due for ever.
  if (r.healthy && r.attempts > 0 && r.healthy_since)
    d.stable = *r.healthy_since + r.s->retry.stability_period;
  for (std::size_t i = 0; i < r.trackers.size(); ++i) {
    // A check in flight has no due time; its tracker offers one again after `finish`. Otherwise
    // the old time would keep waking the caller.
    if (!r.trackers[i].in_flight()) d.checks.emplace_back(i, r.trackers[i].next_check());
  }
  return d;
}

}  // namespace

// Holds the definitions, the live runs and the outgoing queue. Actions are shared between services
// by name; each service has its own runs of them.
struct Core::Impl {
  std::map<std::string, std::shared_ptr<const ActionSettings>, std::less<>> actions;
  std::map<std::string, Svc, std::less<>> services;
  std::vector<Command> commands;
  std::uint64_t next_launch = 1;
  std::int64_t next_job = 1;
  std::int64_t next_run = 1;

  static LaunchKey key(const Svc& svc, const Run& r) { return LaunchKey{svc.def.name, r.s->name, r.launch}; }

  void log(const Svc& svc, const Run& r, std::string text, LogLevel level = LogLevel::info) {
    commands.emplace_back(cmd::Log{key(svc, r), level, std::move(text)});
  }

  // Matches service, action and launch number, so a late report about a replaced launch yields
  // null and is dropped by the callers. The pointer is valid until the service's runs are rebuilt.
  Run* find(const LaunchKey& key, Svc** svc_out = nullptr) {
    auto it = services.find(key.service);
    if (it == services.end()) return nullptr;
    for (auto& r : it->second.runs) {
      if (r.s->name == key.action && r.launch == key.launch) {
        if (svc_out) *svc_out = &it->second;
        return &r;
      }
    }
    return nullptr;
  }

  // Used for first launches and retries alike. Everything tied to the previous process is cleared,
  // while `attempts`, `restarts` and a start deadline already set are kept.
  void launch(Svc& svc, Run& r, TimePoint now) {
    r.move(Event::launch);
    // Must come before any command is queued, since the key put in the command contains this
    // number.
    r.launch = next_launch++;
    r.has_process = false;
    r.pid.reset();
    r.trackers.clear();
    r.healthy = false;
    r.healthy_since.reset();
    r.run_deadline.reset();
    r.killed = false;
    if (!r.start_deadline && r.s->retry.start_timeout) r.start_deadline = now + *r.s->retry.start_timeout;
    r.strays.clear();
    r.strays_until.reset();
    r.strays_killed = false;
    // With sockets or ports to free, the launch command is held back until `strays_settled`; the
    // phase is `launching` during that time.
    r.freeing = !r.s->kill_sockets.empty() || !r.s->kill_ports.empty();
    if (r.freeing) {
      commands.emplace_back(cmd::FreeSockets{key(svc, r), r.s});
    } else {
      commands.emplace_back(cmd::Launch{key(svc, r), r.s});
    }
  }

  // The sockets are as free as they will get: the launch goes ahead.
  void strays_settled(Svc& svc, Run& r) {
    r.freeing = false;
    r.strays.clear();
    r.strays_until.reset();
    commands.emplace_back(cmd::Launch{key(svc, r), r.s});
  }

  // Called each time the strays' deadline passes. The first time it sends SIGKILL to those left
  // and waits `kStrayKillWait` more; the second time it goes on with the launch even if some
  // remain. With a stop time-out of 10000 ms, SIGKILL comes 10 s after SIGTERM.
  void signal_strays(Svc& svc, Run& r, TimePoint now) {
    if (!r.strays_killed) {
      r.strays_killed = true;
      for (const auto pid : r.strays) {
        log(svc, r, "process " + std::to_string(pid) + " did not stop; SIGKILL", LogLevel::warn);
        commands.emplace_back(cmd::SignalStray{key(svc, r), pid, SIGKILL});
      }
      r.strays_until = now + kStrayKillWait;
      return;
    }
    strays_settled(svc, r);
  }

  // Clearing the start deadline means that a restart after this point gets a full start time-out
  // of its own, set by `launch`.
  void become_healthy(Svc& svc, Run& r, TimePoint now) {
    r.healthy = true;
    r.healthy_since = now;
    r.start_deadline.reset();
    r.reason.reset();
    log(svc, r, "healthy");
  }

  void signal_stop(Svc& svc, Run& r, TimePoint now) {
    commands.emplace_back(cmd::Stop{key(svc, r), r.s->stop_signal});
    // The stop time-out counts from the signal, not from the request: a stop asked for before the
    // pid is known gets its full time once `launched` sends the signal.
    r.kill_at = now + r.s->stop_timeout;
    r.killed = false;
  }

  // Stops a run for `why`; an idle or waiting run settles at once.
  void stop_run(Svc& svc, Run& r, TimePoint now, StopWhy why) {
    // Remembered before the move, because the steps below depend on the phase the run was in.
    const Phase from = r.phase;
    r.move(Event::stop);
    switch (from) {
      case Phase::idle:
        // A stop on request also acknowledges a failure: the run then shows `exited`. Restarts
        // leave the old state alone.
        if (why == StopWhy::requested && r.rest == State::failed) r.rest = State::exited;
        return;
      case Phase::waiting:
      case Phase::backoff:
        r.rest = why == StopWhy::fail ? State::failed : State::exited;
        return;
      case Phase::launching:
      case Phase::up:
        // Recorded for `finish_stop`, which decides what follows once the process has ended.
        r.why = why;
        // With no process reported yet there is nothing to signal; `launched` or `launch_failed`
        // sees the stopping phase and completes the stop.
        if (r.has_process) signal_stop(svc, r, now);
        return;
      case Phase::stopping:
        // A stop on request wins over a pending retry or failure.
        if (why == StopWhy::requested || why == StopWhy::fail) r.why = why;
        return;
    }
  }

  // Final failure, with no retry. A live run is stopped first and settles as `failed` in
  // `finish_stop`; one without a process settles here at once.
  void fail(Svc& svc, Run& r, TimePoint now, std::string why) {
    r.reason = why;
    r.healthy = false;
    log(svc, r, "failed: " + why, LogLevel::error);
    // A run that is up but whose process has ended has nothing left to stop: it settles below.
    const bool live = r.phase == Phase::launching || (r.phase == Phase::up && r.has_process);
    if (live || r.phase == Phase::stopping) {
      if (r.phase == Phase::stopping) {
        // The stop signal is already out or will be sent by `launched`, so only the outcome
        // changes.
        r.why = StopWhy::fail;
      } else {
        stop_run(svc, r, now, StopWhy::fail);
      }
      return;
    }
    r.move(r.phase == Phase::up ? Event::ended : Event::stop);
    r.rest = State::failed;
  }

  void schedule_retry(Svc& svc, Run& r, TimePoint now) {
    // `attempts` has already been raised by `failure`, so the first restart asks for the delay of
    // attempt 1. With a delay of 1000 ms and backoff, the waits are 1000, 2000 and 4000 ms, up to
    // `max_delay`.
    const Ms d = retry_delay(r.s->retry, r.attempts);
    r.move(Event::retry);
    r.backoff_until = now + d;
    log(svc, r,
        "restarting in " + ms_text(d) + " (attempt " + std::to_string(r.attempts) + " of " +
            std::to_string(r.s->retry.max_attempts) + ")");
  }

  // An unexpected exit, a failed launch, an unhealthy verdict or an overlong run.
  void failure(Svc& svc, Run& r, TimePoint now, std::string why) {
    r.healthy = false;
    r.healthy_since.reset();
    if (r.attempts >= r.s->retry.max_attempts) {
      fail(svc, r, now, why + "; retry policy exhausted after " + std::to_string(r.attempts) + " restart(s)");
      return;
    }
    r.reason = why;
    log(svc, r, why);
    ++r.attempts;
    ++r.restarts;
    // A process that exists or may still appear has to end first; the delay then starts in
    // `finish_stop`. After an exit there is nothing to stop and the delay starts now.
    if (r.has_process || r.phase == Phase::launching) {
      stop_run(svc, r, now, StopWhy::retry);
    } else {
      schedule_retry(svc, r, now);
    }
  }

  // Called once the process is gone or its launch has failed. A restart ends like a requested
  // stop, since the new start is driven by `restarting` on the service, not by the run.
  void finish_stop(Svc& svc, Run& r, TimePoint now) {
    switch (r.why) {
      case StopWhy::requested:
      case StopWhy::restart:
        r.move(Event::ended);
        r.rest = State::exited;
        log(svc, r, "stopped");
        return;
      case StopWhy::retry:
        schedule_retry(svc, r, now);
        return;
      case StopWhy::fail:
        r.move(Event::ended);
        r.rest = State::failed;
        return;
    }
  }

  [[nodiscard]] static State run_state(const Run& r) { return shown(r.phase, r.why, r.healthy, r.rest); }

  // The order of the tests is the precedence: a pending restart, then any failure, then any stop
  // in progress. `created` is tested before `exited` because untouched runs are at rest too. Every
  // other mix is `starting`, for example one action running and another waiting.
  [[nodiscard]] State svc_state(const Svc& svc) const {
    if (svc.runs.empty()) return svc.restarting ? State::starting : State::created;
    if (svc.restarting) return State::starting;
    bool all_running = true;
    bool any_stopping = false;
    bool all_rest = true;
    bool all_created = true;
    for (const auto& r : svc.runs) {
      const State s = run_state(r);
      if (r.failing()) return State::failed;
      all_running = all_running && s == State::running;
      any_stopping = any_stopping || s == State::stopping;
      all_rest = all_rest && r.phase == Phase::idle;
      all_created = all_created && r.phase == Phase::idle && r.rest == State::created;
    }
    if (any_stopping) return State::stopping;
    if (all_created) return State::created;
    if (all_rest) return State::exited;
    if (all_running) return State::running;
    return State::starting;
  }

  [[nodiscard]] const Run* run_of(const Svc& svc, std::string_view action) const {
    for (const auto& r : svc.runs) {
      if (r.s->name == action) return &r;
    }
    return nullptr;
  }

  // Starts required services first, depth first, then this one. `visiting` holds the names already
  // handled in this request, so services that require each other do not recurse without end.
  void start_service(Svc& svc, TimePoint now, std::set<std::string>& visiting) {
    if (!visiting.insert(svc.def.name).second) return;
    // Required services come up with this one.
    for (const auto& req : svc.def.requires_) {
      auto it = services.find(req);
      // Skipped here; `advance` treats a required service that does not exist as failed and fails
      // the waiting runs with that reason.
      if (it == services.end()) continue;
      const State s = svc_state(it->second);
      if (s != State::running && s != State::starting) start_service(it->second, now, visiting);
    }
    svc.run_id = next_run++;
    bool busy = false;
    for (auto& r : svc.runs) {
      stop_run(svc, r, now, StopWhy::restart);
      busy = busy || r.active();
    }
    svc.restarting = true;
    // If old runs are still active, the start is left to `advance`, which looks again after each
    // report and tick.
    if (!busy) begin_start(svc, now);
  }

  void begin_start(Svc& svc, TimePoint now) {
    svc.restarting = false;
    // Replaces the runs with new ones made from the current definitions, so this is where changed
    // actions and a changed action list take effect. References to the old runs become invalid.
    svc.runs.clear();
    for (const auto& name : svc.def.actions) {
      auto it = actions.find(name);
      if (it == actions.end()) continue;  // refused by set_service; kept safe here
      Run r;
      r.s = it->second;
      r.phase = Phase::waiting;
      svc.runs.push_back(std::move(r));
    }
    (void)now;
  }

  // Launches waiting runs whose dependencies are healthy; fails those whose dependencies failed.
  void advance(Svc& svc, TimePoint now) {
    if (svc.restarting) {
      const bool busy =
          std::any_of(svc.runs.begin(), svc.runs.end(), [](const Run& r) { return r.active(); });
      if (busy) return;
      begin_start(svc, now);
    }
    // Other services first: required ones must run, "after" ones must not be starting.
    bool services_ready = true;
    std::optional<std::string> service_failed;
    for (const auto& req : svc.def.requires_) {
      auto it = services.find(req);
      const State s = it == services.end() ? State::failed : svc_state(it->second);
      if (s == State::running) continue;
      services_ready = false;
      // Anything but `running` or `starting` counts as failed, including `created`, `exited` and
      // `stopping`; waiting on such a service could last for ever.
      if (s != State::starting)
        service_failed = "required service \"" + req + "\" is " + std::string(state_name(s));
    }
    for (const auto& after : svc.def.after) {
      auto it = services.find(after);
      // Only ordering, not a requirement: a service listed in `after` that is missing, stopped or
      // failed does not hold this one back.
      if (it != services.end() && svc_state(it->second) == State::starting) services_ready = false;
    }
    for (auto& r : svc.runs) {
      if (r.phase != Phase::waiting) continue;
      if (service_failed) {
        fail(svc, r, now, *service_failed);
        continue;
      }
      if (!services_ready) continue;
      bool ready = true;
      std::optional<std::string> dep_failed;
      for (const auto& dep : r.s->depends_on) {
        const Run* d = run_of(svc, dep);
        // `set_service` checks this when the service is set, but `set_action` can replace an
        // action later without looking at the services that use it.
        if (d == nullptr) {
          dep_failed = "depends on \"" + dep + "\", which is not an action of this service";
          break;
        }
        // New runs begin in `waiting`, so an idle dependency has already ended. Its dependents
        // fail too, rather than wait for something that will not come back by itself.
        if (d->failing() || (d->phase == Phase::idle && d->rest != State::created)) {
          dep_failed = "dependency \"" + dep + "\" is " + std::string(state_name(run_state(*d)));
          break;
        }
        // Being up is not enough: if b depends on a, b is launched only after all of a's probes
        // have succeeded, or straight after a's launch when a has none.
        ready = ready && d->phase == Phase::up && d->healthy;
      }
      if (dep_failed) {
        fail(svc, r, now, *dep_failed);
      } else if (ready) {
        launch(svc, r, now);
      }
    }
  }

  void advance_all(TimePoint now) {
    // A change in one service can release another; a few rounds settle any chain of them.
    for (std::size_t round = 0; round <= services.size(); ++round) {
      const auto before = commands.size();
      // Taken before the round to detect changes that queue no command. `advance` neither adds nor
      // removes services, so the positions still match in the comparison below.
      std::vector<State> states;
      for (auto& [name, svc] : services) states.push_back(svc_state(svc));
      for (auto& [name, svc] : services) advance(svc, now);
      std::size_t i = 0;
      bool changed = commands.size() != before;
      for (auto& [name, svc] : services) changed = changed || states[i++] != svc_state(svc);
      if (!changed) break;
    }
  }

  // Handles the most pressing due item of one run. Each branch that changes the phase or a
  // deadline returns, because `d` was computed before the change; whatever is still due is found
  // by a later tick.
  void tick_run(Svc& svc, Run& r, TimePoint now) {
    const Deadlines d = deadlines(r);
    auto due = [now](const std::optional<TimePoint>& t) { return t && now >= *t; };
    if (due(d.strays)) {
      signal_strays(svc, r, now);
      return;
    }
    if (due(d.retry)) {
      launch(svc, r, now);
      return;
    }
    if (due(d.kill)) {
      r.killed = true;
      log(svc, r,
          "did not stop within " + ms_text(r.s->stop_timeout) + " of " + r.s->stop_signal_name + "; SIGKILL");
      commands.emplace_back(cmd::Kill{key(svc, r)});
      return;
    }
    if (due(d.start)) {
      std::string why = "not healthy within start_timeout_ms " + ms_text(*r.s->retry.start_timeout);
      if (r.last_health_error) why += " (last health check: " + *r.last_health_error + ")";
      fail(svc, r, now, std::move(why));
      return;
    }
    if (due(d.run)) {
      // Cleared first so that one overlong run is reported as one failure.
      r.run_deadline.reset();
      failure(svc, r, now, "ran longer than timeout_ms " + ms_text(*r.s->run_timeout));
      return;
    }
    // Gives the run its full number of restarts again, so rare failures spread over a long life do
    // not add up to exhaustion.
    if (due(d.stable)) r.attempts = 0;
    for (const auto& [probe, at] : d.checks) {
      if (now < at) continue;
      // Marks the check as in flight before it is queued, so the next tick does not start a second
      // one for the same probe.
      r.trackers[probe].begin();
      commands.emplace_back(cmd::Check{key(svc, r), r.s, probe});
    }
  }
};

Core::Core() : impl_(std::make_unique<Impl>()) {}
Core::~Core() = default;

// Adds or replaces a definition. Existing runs hold their own pointer to the old settings and go
// on with them until the service is started again.
void Core::set_action(ActionSettings s) {
  auto name = s.name;
  impl_->actions[name] = std::make_shared<const ActionSettings>(std::move(s));
}

const ActionSettings* Core::action(std::string_view name) const {
  auto it = impl_->actions.find(name);
  return it == impl_->actions.end() ? nullptr : it->second.get();
}

// Checks everything before storing anything, so a refused definition leaves the previous one in
// place. Accepting one does not touch the current runs; a new action list is used from the next
// start.
Result<void> Core::set_service(ServiceDef def) {
  for (const auto& a : def.actions) {
    const auto* s = action(a);
    if (s == nullptr)
      return DefinitionError::with("action \"" + a + "\" is not defined (send action.set first)");
    for (const auto& dep : s->depends_on) {
      if (std::find(def.actions.begin(), def.actions.end(), dep) == def.actions.end()) {
        return DefinitionError::with("action \"" + a + "\" depends on \"" + dep +
                                     "\", which is not an action of service \"" + def.name + "\"");
      }
    }
  }
  // Dependency cycles would leave every action in the cycle waiting for ever.
  std::map<std::string, int> mark;  // 1 visiting, 2 done
  // Depth-first search: meeting an action marked 1 means the path has come back to itself. For a
  // -> b -> a, a and b are marked 1 and the second visit to a returns true. Mark 2 keeps shared
  // dependencies from being walked twice.
  std::function<bool(const std::string&)> cyclic = [&](const std::string& a) {
    int& m = mark[a];
    if (m == 1) return true;
    if (m == 2) return false;
    m = 1;
    // The lookup cannot be null here: the loop above has shown that each action is defined and
    // that each dependency is in the same list.
    for (const auto& dep : action(a)->depends_on) {
      if (cyclic(dep)) return true;
    }
    mark[a] = 2;
    return false;
  };
  for (const auto& a : def.actions) {
    if (cyclic(a))
      return DefinitionError::with("the actions of service \"" + def.name +
                                   "\" depend on each other in a cycle");
  }
  auto& svc = impl_->services[def.name];
  svc.def = std::move(def);
  return {};
}

bool Core::has_service(std::string_view name) const {
  return impl_->services.contains(name);
}

const ServiceDef* Core::service(std::string_view name) const {
  auto it = impl_->services.find(name);
  return it == impl_->services.end() ? nullptr : &it->second.def;
}

std::vector<std::string> Core::service_names() const {
  std::vector<std::string> out;
  for (const auto& [name, svc] : impl_->services) out.push_back(name);
  return out;
}

// Deleting an unknown service succeeds, so the call can be repeated.
Result<void> Core::delete_service(std::string_view name) {
  auto it = impl_->services.find(name);
  if (it == impl_->services.end()) return {};
  const State s = impl_->svc_state(it->second);
  if (s != State::created && s != State::exited && s != State::failed) {
    return DefinitionError::with("service \"" + std::string(name) + "\" is " + std::string(state_name(s)) +
                                 "; stop it first");
  }
  // The state alone is not enough: one failed action makes the whole service `failed` while
  // another may still be up. Erasing it then would lose track of that process.
  for (const auto& r : it->second.runs) {
    if (r.active())
      return DefinitionError::with("service \"" + std::string(name) +
                                   "\" still has processes; stop it first");
  }
  impl_->services.erase(it);
  return {};
}

// Returns a job number, counted from 1; 0 means that the service is unknown. The number does not
// wait for anything: old processes may still be stopping on return.
std::int64_t Core::restart(std::string_view name, TimePoint now) {
  auto it = impl_->services.find(name);
  if (it == impl_->services.end()) return 0;
  const std::int64_t job = impl_->next_job++;
  std::set<std::string> visiting;
  impl_->start_service(it->second, now, visiting);
  impl_->advance_all(now);
  return job;
}

// Returns how many pending starts were cancelled: one for a restart not yet begun, plus one for
// each run not yet healthy. With one healthy action and two waiting, the result is 2. An unknown
// service gives 0 as well.
std::int64_t Core::stop(std::string_view name, TimePoint now) {
  auto it = impl_->services.find(name);
  if (it == impl_->services.end()) return 0;
  auto& svc = it->second;
  std::int64_t cancelled = svc.restarting ? 1 : 0;
  // Has to be cleared, or `advance` would start the service again as soon as its old processes had
  // ended.
  svc.restarting = false;
  for (auto& r : svc.runs) {
    const bool pending = r.phase == Phase::waiting || r.phase == Phase::launching ||
                         r.phase == Phase::backoff || (r.phase == Phase::up && !r.healthy);
    if (pending) ++cancelled;
    impl_->stop_run(svc, r, now, StopWhy::requested);
  }
  impl_->advance_all(now);
  return cancelled;
}

// Queues the stops and returns at once; `any_process` tells whether something is still to be
// waited for.
void Core::stop_all(TimePoint now) {
  for (auto& [name, svc] : impl_->services) {
    svc.restarting = false;
    for (auto& r : svc.runs) impl_->stop_run(svc, r, now, StopWhy::requested);
  }
}

void Core::strays_found(const LaunchKey& key, TimePoint now, std::vector<std::int64_t> pids) {
  Svc* svc = nullptr;
  Run* r = impl_->find(key, &svc);
  // A second report for the same launch is ignored: `strays_until` is already set, and starting
  // over would extend the wait.
  if (r == nullptr || !r->freeing || r->strays_until) return;
  r->strays = std::move(pids);
  if (r->strays.empty()) {
    impl_->strays_settled(*svc, *r);
    return;
  }
  for (const auto pid : r->strays) {
    impl_->log(*svc, *r,
               "stopping process " + std::to_string(pid) + " that holds a socket of this action (SIGTERM)",
               LogLevel::warn);
    impl_->commands.emplace_back(cmd::SignalStray{key, pid, SIGTERM});
  }
  r->strays_until = now + r->s->stop_timeout;
}

void Core::stray_gone(const LaunchKey& key, TimePoint now, std::int64_t pid) {
  (void)now;
  Svc* svc = nullptr;
  Run* r = impl_->find(key, &svc);
  // The last stray to go releases the launch at once, without waiting for the deadline.
  if (r == nullptr || !r->freeing || !r->strays_until) return;
  std::erase(r->strays, pid);
  if (r->strays.empty()) impl_->strays_settled(*svc, *r);
}

void Core::launched(const LaunchKey& key, TimePoint now, std::int64_t pid) {
  Svc* svc = nullptr;
  Run* r = impl_->find(key, &svc);
  if (r == nullptr) return;
  r->has_process = true;
  r->pid = pid;
  impl_->log(*svc, *r, "started, pid " + std::to_string(pid));
  // The stop came while the launch was under way. The process exists now, so it gets its signal
  // here and the kill deadline starts.
  if (r->phase == Phase::stopping) {
    impl_->signal_stop(*svc, *r, now);
    return;
  }
  if (r->phase != Phase::launching) return;
  r->move(Event::launched);
  if (r->s->run_timeout) r->run_deadline = now + *r->s->run_timeout;
  // The start period of each check counts from this report, not from the time the launch was
  // queued.
  for (const auto& p : r->s->probes) r->trackers.emplace_back(p.timing, now);
  // Without probes, being started counts as healthy; otherwise the run would stay `starting` and
  // its dependents would never launch.
  if (r->trackers.empty()) impl_->become_healthy(*svc, *r, now);
  impl_->advance_all(now);
}

void Core::launch_failed(const LaunchKey& key, TimePoint now, std::string why) {
  Svc* svc = nullptr;
  Run* r = impl_->find(key, &svc);
  if (r == nullptr) return;
  r->has_process = false;
  r->last_exit = "launch failed: " + why;
  if (r->phase == Phase::stopping) {
    impl_->finish_stop(*svc, *r, now);
  } else if (r->phase == Phase::launching) {
    // No process is coming: settle first, so the failure schedules a retry rather than a stop.
    r->move(Event::ended);
    r->rest = State::starting;
    impl_->failure(*svc, *r, now, "launch failed: " + why);
  }
  impl_->advance_all(now);
}

void Core::exited(const LaunchKey& key, TimePoint now, std::string how) {
  Svc* svc = nullptr;
  Run* r = impl_->find(key, &svc);
  // A repeated exit report finds no process and is dropped, so one exit cannot use up two
  // attempts.
  if (r == nullptr || !r->has_process) return;
  r->has_process = false;
  r->pid.reset();
  r->last_exit = how;
  // Results of checks still in flight then fail the index test in `checked` and are ignored.
  r->trackers.clear();
  impl_->log(*svc, *r, "process ended: " + how);
  if (r->phase == Phase::stopping) {
    impl_->finish_stop(*svc, *r, now);
  } else if (r->phase == Phase::up) {
    impl_->failure(*svc, *r, now, "exited unexpectedly (" + how + ")");
  }
  impl_->advance_all(now);
}

// Feeds one result to its probe's tracker. The run becomes healthy only when all probes are, but a
// single unhealthy verdict is enough for a failure.
void Core::checked(const LaunchKey& key, std::size_t probe, TimePoint now, bool ok, std::string error) {
  Svc* svc = nullptr;
  Run* r = impl_->find(key, &svc);
  if (r == nullptr || r->phase != Phase::up || probe >= r->trackers.size()) return;
  // Kept even when the failure does not count, so that `status` and the start time-out message can
  // say what is wrong.
  if (!ok) r->last_health_error = error;
  const Verdict v = r->trackers[probe].finish(now, ok);
  if (v == Verdict::healthy && !r->healthy) {
    const bool all = std::all_of(r->trackers.begin(), r->trackers.end(),
                                 [](const HealthTracker& t) { return t.healthy(); });
    if (all) {
      r->last_health_error.reset();
      impl_->become_healthy(*svc, *r, now);
    }
  } else if (v == Verdict::unhealthy) {
    impl_->failure(*svc, *r, now, "unhealthy: " + error);
  }
  impl_->advance_all(now);
}

void Core::tick(TimePoint now) {
  for (auto& [name, svc] : impl_->services) {
    for (auto& r : svc.runs) impl_->tick_run(svc, r, now);
  }
  impl_->advance_all(now);
}

// Hands over the queue in the order it was filled and leaves it empty, so each command is
// delivered once.
std::vector<Command> Core::take_commands() {
  return std::exchange(impl_->commands, {});
}

// Uses the same `deadlines` as `tick`, so a tick at the returned time finds something due. The
// time may already have passed; empty means that only a report or a request can change anything.
std::optional<TimePoint> Core::next_wakeup() const {
  std::optional<TimePoint> best;
  for (const auto& [name, svc] : impl_->services) {
    for (const auto& r : svc.runs) {
      const auto t = deadlines(r).earliest();
      if (t && (!best || *t < *best)) best = t;
    }
  }
  return best;
}

std::optional<ServiceStatus> Core::status(std::string_view name) const {
  auto it = impl_->services.find(name);
  if (it == impl_->services.end()) return std::nullopt;
  const Svc& svc = it->second;
  ServiceStatus st;
  st.name = svc.def.name;
  st.context = svc.def.context;
  st.state = impl_->svc_state(svc);
  st.current_run_id = svc.run_id;
  // Not started yet: the actions are listed from the definition with default values.
  if (svc.runs.empty()) {
    for (const auto& a : svc.def.actions) {
      ActionStatus as;
      as.name = a;
      st.actions.push_back(std::move(as));
    }
    return st;
  }
  for (const auto& r : svc.runs) {
    ActionStatus as;
    as.name = r.s->name;
    as.state = impl_->run_state(r);
    as.pid = r.pid;
    as.restarts = r.restarts;
    as.last_exit = r.last_exit;
    as.healthy = r.healthy;
    as.last_health_error = r.last_health_error;
    as.reason = r.reason;
    st.restarts += r.restarts;
    // The service shows the reason of its first failing action, prefixed with that action's name.
    if (!st.reason && r.failing()) st.reason = as.name + ": " + r.reason.value_or("failed");
    st.actions.push_back(std::move(as));
  }
  // The service's pid is that of its first action, and is empty if that one has no process.
  if (!st.actions.empty()) st.pid = st.actions.front().pid;
  return st;
}

bool Core::any_process() const {
  for (const auto& [name, svc] : impl_->services) {
    for (const auto& r : svc.runs) {
      // `launching` and `stopping` count even without a known process, since a launch already
      // requested may still produce one.
      if (r.has_process || r.phase == Phase::launching || r.phase == Phase::stopping) return true;
    }
  }
  return false;
}

}  // namespace quon::supervisor
