/*
 * Tests the supervisor's Core without processes or real time. Core is driven by calls that carry
 * the current time and answers with queued commands; Harness collects these, moves a fake clock
 * from wake-up to wake-up, and reports launches, exits and check results back as each test wants.
 * Most tests follow that loop: define a service, restart it, feed events, then compare status,
 * commands and log texts. The Transitions tests at the end check the phase table and the state
 * shown for a run directly, without a Core.
 */
#include "quon/supervisor/core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <set>

namespace {

using namespace quon::supervisor;
using ::testing::HasSubstr;

// Drives a Core with a fake clock and plays the part of the process launcher: commands are
// collected, and processes are "launched" with made-up pids when the test says so.
class Harness {
 public:
  // Moved by advance() alone; tests pass it to each call into the core, so events between two
  // advances happen at the same instant.
  TimePoint now{};
  Core core;
  // Commands not yet taken. Log entries are left here by the helpers, so a test can read the whole
  // story at its end.
  std::vector<Command> seen;
  // Counts up from 100, which is why tests can expect pid 100 for the first launch and 101 for the
  // second.
  std::int64_t next_pid = 100;

  // Moves the queued commands over. logs() and direct reads of seen need this first; take() does
  // it by itself.
  void pump() {
    for (auto& c : core.take_commands()) seen.push_back(std::move(c));
  }
  void advance(Ms d) {
    // Every wake-up on the way is taken, as the driver's timer would.
    const TimePoint end = now + d;
    // Relies on a tick clearing or moving the wake-up it serves. One left due would keep this loop
    // from ending.
    for (;;) {
      auto w = core.next_wakeup();
      if (!w || *w > end) break;
      // A wake-up may already be overdue; the clock must not run backwards for it.
      now = std::max(now, *w);
      core.tick(now);
      pump();
    }
    now = end;
    // Brings the core to the end of the stretch even if no wake-up fell on it.
    core.tick(now);
    pump();
  }
  // Commands of one kind not yet handled by the test; handling removes them.
  template <typename Kind>
  std::vector<Kind> take(const std::string& action = {}) {
    pump();
    std::vector<Kind> out;
    // Commands to keep move to the front and the wanted ones to the back, both in their old order,
    // so the tail can be moved out and cut off. An empty action name matches any action.
    auto it = std::stable_partition(seen.begin(), seen.end(), [&](const Command& c) {
      return !(std::holds_alternative<Kind>(c) && (action.empty() || key_of(c).action == action));
    });
    for (auto i = it; i != seen.end(); ++i) out.push_back(std::get<Kind>(std::move(*i)));
    seen.erase(it, seen.end());
    return out;
  }
  std::vector<std::string> logs(const std::string& action) {
    std::vector<std::string> out;
    // Only looks and removes nothing. The order is that of the core, so back() is the latest
    // entry.
    for (const auto& c : seen) {
      if (const auto* l = std::get_if<cmd::Log>(&c); l && l->key.action == action) out.push_back(l->text);
    }
    return out;
  }
  // Launches every pending launch of `action`; returns the key of the last.
  LaunchKey start_processes(const std::string& action) {
    // Stays default-made when no launch was pending. Tests compare its launch number with 0 to
    // prove that one was.
    LaunchKey last;
    for (auto& c : take<cmd::Launch>(action)) {
      core.launched(c.key, now, next_pid++);
      last = c.key;
    }
    pump();
    return last;
  }
  // Answers every pending check of `action`.
  void answer_checks(const std::string& action, bool ok) {
    // The text "refused" comes back in last_health_error and in failure reasons, where tests look
    // for it. Without a pending check nothing is answered.
    for (auto& c : take<cmd::Check>(action)) core.checked(c.key, c.probe, now, ok, ok ? "" : "refused");
    pump();
  }
  // Dereferences the status unchecked, so the service must be defined.
  State state(const std::string& svc = "svc") { return core.status(svc)->state; }
};

// The timings most tests count on: retries after 200 and then 400 ms, a stop time-out of 1000 ms,
// and two failed checks in a row for an unhealthy verdict. Without a check the action counts as
// healthy once it is up.
ActionSettings action(std::string name, bool with_check = true) {
  ActionSettings s;
  s.name = std::move(name);
  s.script = "/bin/" + s.name;
  s.stop_timeout = Ms(1000);
  s.retry.backoff = true;
  s.retry.delay = Ms(200);
  s.retry.max_attempts = 2;
  s.retry.max_delay = Ms(10000);
  s.retry.stability_period = Ms(5000);
  if (with_check) {
    Probe p;
    p.target = "/run/" + s.name + ".sock";
    p.timing.interval = Ms(1000);
    p.timing.retries = 2;
    p.timing.start_period = Ms(500);
    p.timing.timeout = Ms(300);
    s.probes.push_back(p);
  }
  return s;
}

// Actions go in before the service, because set_service refuses a service that names an unknown
// action. A failed ASSERT here leaves only this helper; the calling test runs on.
void define(Harness& h, std::vector<ActionSettings> actions, const std::string& name = "svc") {
  ServiceDef d;
  d.name = name;
  d.context = "core";
  for (auto& a : actions) {
    // The name must be copied before the action is moved from on the next line.
    d.actions.push_back(a.name);
    h.core.set_action(std::move(a));
  }
  ASSERT_TRUE(h.core.set_service(d).has_value());
}

// Follows one run through a crash and back. Being up is not enough for running: with a check
// defined, the state stays starting until the first success.
TEST(Core, StartCrashRestartAndHealthyAgain) {
  Harness h;
  define(h, {action("a")});
  h.core.restart("svc", h.now);
  EXPECT_EQ(h.state(), State::starting);
  h.pump();
  auto key = h.start_processes("a");
  EXPECT_EQ(h.state(), State::starting);
  EXPECT_EQ(h.core.status("svc")->pid, 100);
  // The first look comes one grace step after launch.
  h.advance(Ms(99));
  // With a grace step of 100 ms the check is due at 100, so at 99 there must be none.
  EXPECT_TRUE(h.take<cmd::Check>().empty());
  h.advance(Ms(1));
  h.answer_checks("a", true);
  EXPECT_EQ(h.state(), State::running);
  EXPECT_EQ(h.core.status("svc")->restarts, 0);

  // A crash: the back-off delay, then a new launch; the old launch's late events are ignored.
  h.core.exited(key, h.now, "killed by SIGKILL");
  h.pump();
  auto st = h.core.status("svc");
  EXPECT_EQ(st->state, State::starting);
  EXPECT_EQ(st->restarts, 1);
  EXPECT_EQ(st->actions[0].last_exit, "killed by SIGKILL");
  h.advance(Ms(199));
  EXPECT_TRUE(h.take<cmd::Launch>().empty());
  h.advance(Ms(1));
  auto key2 = h.start_processes("a");
  // The launch number tells the two processes of one action apart; the stale events below rest on
  // it.
  EXPECT_NE(key2.launch, key.launch);
  // Both late events carry the first launch's key. Had they counted, the pid would be gone or
  // another restart added.
  h.core.exited(key, h.now, "exit status 0");
  h.core.checked(key, 0, h.now, false, "stale");
  h.pump();
  EXPECT_EQ(h.core.status("svc")->pid, 101);
  h.advance(Ms(100));
  h.answer_checks("a", true);
  EXPECT_EQ(h.state(), State::running);
  EXPECT_EQ(h.core.status("svc")->restarts, 1);
  EXPECT_THAT(h.logs("a"), ::testing::Contains(HasSubstr("exited unexpectedly (killed by SIGKILL)")));
}

// Crashes come right after each launch, well inside the stability period of 5000 ms, so the
// attempts add up instead of starting again.
TEST(Core, RetriesBackOffThenFailWithTheReason) {
  Harness h;
  define(h, {action("a", false)});
  h.core.restart("svc", h.now);
  h.pump();
  auto key = h.start_processes("a");
  EXPECT_EQ(h.state(), State::running) << "no check: up means healthy";
  // Each crash waits twice as long as the one before; the third crash exhausts two attempts.
  const Ms waits[] = {Ms(200), Ms(400)};
  // retry_delay gives 200 for attempt 1 and 400 for attempt 2. Stopping one millisecond short
  // proves that the launch is not early, the last one that it is not late.
  for (Ms wait : waits) {
    h.core.exited(key, h.now, "exit status 3");
    h.pump();
    h.advance(wait - Ms(1));
    EXPECT_TRUE(h.take<cmd::Launch>().empty());
    h.advance(Ms(1));
    key = h.start_processes("a");
    ASSERT_NE(key.launch, 0U);
  }
  h.core.exited(key, h.now, "exit status 3");
  h.pump();
  auto st = h.core.status("svc");
  EXPECT_EQ(st->state, State::failed);
  ASSERT_TRUE(st->reason.has_value());
  EXPECT_THAT(*st->reason,
              HasSubstr("exited unexpectedly (exit status 3); retry policy exhausted after 2 restart(s)"));
  EXPECT_THAT(h.logs("a").back(), HasSubstr("failed: "));
  EXPECT_FALSE(h.core.next_wakeup().has_value()) << "nothing left to wait for";
}

// Four crashes with max_attempts at 2: without the reset the third would fail the service.
TEST(Core, StabilityPeriodResetsTheAttempts) {
  Harness h;
  define(h, {action("a", false)});
  h.core.restart("svc", h.now);
  h.pump();
  auto key = h.start_processes("a");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    h.core.exited(key, h.now, "exit status 1");
    h.pump();
    h.advance(Ms(200));  // always the first delay: the count started again
    key = h.start_processes("a");
    ASSERT_NE(key.launch, 0U);
    // Exactly the stability period, so the next crash is attempt 1 again.
    h.advance(Ms(5000));
  }
  EXPECT_EQ(h.state(), State::running);
  // This counter covers the whole run and is not reset along with the attempts.
  EXPECT_EQ(h.core.status("svc")->restarts, 4);
}

// An unhealthy process goes through a full stop before its restart, and the service shows starting
// meanwhile, not stopping.
TEST(Core, UnhealthyStopsWithSignalThenKillAndRestarts) {
  Harness h;
  define(h, {action("a")});
  h.core.restart("svc", h.now);
  h.pump();
  auto key = h.start_processes("a");
  h.advance(Ms(100));
  h.answer_checks("a", true);
  ASSERT_EQ(h.state(), State::running);
  // Two failures in a row, one interval apart.
  for (int i = 0; i < 2; ++i) {
    // The success ended the grace period, so both failures count; the second reaches the limit of
    // 2.
    h.advance(Ms(1000));
    h.answer_checks("a", false);
  }
  EXPECT_EQ(h.take<cmd::Stop>().size(), 1U);
  EXPECT_EQ(h.state(), State::starting);
  EXPECT_EQ(h.core.status("svc")->actions[0].last_health_error, "refused");
  // It ignores the stop signal: SIGKILL after the stop time-out, once.
  h.advance(Ms(999));
  EXPECT_TRUE(h.take<cmd::Kill>().empty());
  h.advance(Ms(1));
  EXPECT_EQ(h.take<cmd::Kill>().size(), 1U);
  // A second SIGKILL must not follow, however long the exit takes.
  h.advance(Ms(5000));
  EXPECT_TRUE(h.take<cmd::Kill>().empty());
  h.core.exited(key, h.now, "killed by SIGKILL");
  h.pump();
  // The retry delay runs from the exit, not from the verdict or the signal.
  h.advance(Ms(200));
  EXPECT_NE(h.start_processes("a").launch, 0U);
}

// The deadline covers the run, not a single launch. The first unhealthy verdict comes about 1500
// ms in and a relaunch some 200 ms later; a deadline counted from there would end well past the
// 3100 ms allowed below.
TEST(Core, StartTimeoutFailsWhateverRetriesRemain) {
  Harness h;
  auto a = action("a");
  a.retry.start_timeout = Ms(3000);
  // High enough that running out of attempts cannot be the cause of the failure.
  a.retry.max_attempts = 100;
  define(h, {a});
  h.core.restart("svc", h.now);
  h.pump();
  h.start_processes("a");
  // Never healthy: checks keep failing, unhealthy verdicts restart it, the deadline ends it all.
  for (int i = 0; i < 60 && h.state() != State::failed; ++i) {
    h.advance(Ms(50));
    h.answer_checks("a", false);
    // The process obeys each stop at once, which keeps the stop time-out and SIGKILL out of this
    // test.
    for (auto& c : h.take<cmd::Stop>()) h.core.exited(c.key, h.now, "exit status 0");
    h.pump();
    h.start_processes("a");
  }
  auto st = h.core.status("svc");
  EXPECT_EQ(st->state, State::failed);
  EXPECT_THAT(st->reason.value_or(""), HasSubstr("not healthy within start_timeout_ms 3000 ms"));
  EXPECT_THAT(st->reason.value_or(""), HasSubstr("refused"));
  EXPECT_GE(h.now, TimePoint{} + Ms(3000));
  EXPECT_LT(h.now, TimePoint{} + Ms(3100));
}

TEST(Core, StopSignalsThenExitsAndCancelsPendingStarts) {
  Harness h;
  define(h, {action("a"), action("b", false)});
  h.core.restart("svc", h.now);
  h.pump();
  auto ka = h.start_processes("a");
  auto kb = h.start_processes("b");
  // "a" is not healthy yet: its start is cancelled.
  EXPECT_EQ(h.core.stop("svc", h.now), 1);
  h.pump();
  EXPECT_EQ(h.state(), State::stopping);
  EXPECT_EQ(h.take<cmd::Stop>().size(), 2U);
  EXPECT_TRUE(h.core.any_process());
  h.core.exited(ka, h.now, "exit status 0");
  h.pump();
  // One process gone is not enough; the service leaves stopping with the last one.
  EXPECT_EQ(h.state(), State::stopping);
  h.core.exited(kb, h.now, "exit status 0");
  h.pump();
  EXPECT_EQ(h.state(), State::exited);
  EXPECT_FALSE(h.core.any_process());
  EXPECT_TRUE(h.take<cmd::Launch>().empty()) << "a stop is not an unexpected exit";

  // A stop while waiting out a retry delay ends it at once.
  h.core.restart("svc", h.now);
  h.pump();
  ka = h.start_processes("a");
  h.start_processes("b");
  h.advance(Ms(100));
  h.answer_checks("a", true);
  h.core.exited(ka, h.now, "exit status 1");
  h.pump();
  h.core.stop("svc", h.now);
  // Only "b" still has a process here. "a" is between two launches, so it has nothing to signal or
  // wait for.
  for (auto& c : h.take<cmd::Stop>()) h.core.exited(c.key, h.now, "exit status 0");
  h.pump();
  EXPECT_EQ(h.state(), State::exited);
  // Far past the 200 ms delay: the cancelled retry must not fire later.
  h.advance(Ms(10000));
  EXPECT_TRUE(h.take<cmd::Launch>().empty());
}

// A requested restart is a new run: it gets a higher run id, and its restart counter stays 0
// because that counts crashes only.
TEST(Core, RestartOfARunningServiceStopsTheOldProcessesFirst) {
  Harness h;
  define(h, {action("a", false)});
  h.core.restart("svc", h.now);
  h.pump();
  auto old = h.start_processes("a");
  const auto first_run = h.core.status("svc")->current_run_id;
  h.core.restart("svc", h.now);
  h.pump();
  EXPECT_EQ(h.state(), State::starting) << "never 'running' from the old run";
  EXPECT_GT(h.core.status("svc")->current_run_id, first_run);
  EXPECT_EQ(h.take<cmd::Stop>().size(), 1U);
  EXPECT_TRUE(h.take<cmd::Launch>().empty()) << "not before the old one is gone";
  h.core.exited(old, h.now, "exit status 0");
  h.pump();
  EXPECT_NE(h.start_processes("a").launch, 0U);
  EXPECT_EQ(h.state(), State::running);
  EXPECT_EQ(h.core.status("svc")->restarts, 0);
}

TEST(Core, DependentActionsWaitForHealthyAndFailWithTheirDependency) {
  Harness h;
  // Listed before the action it needs, so the launch order must come from depends_on and not from
  // the list.
  auto web = action("web", false);
  web.depends_on = {"db"};
  auto db = action("db");
  // No retries: the first crash of "db" is final, which the second half needs.
  db.retry.max_attempts = 0;
  define(h, {web, db});
  h.core.restart("svc", h.now);
  h.pump();
  EXPECT_TRUE(h.take<cmd::Launch>("web").empty());
  auto kdb = h.start_processes("db");
  h.advance(Ms(100));
  EXPECT_TRUE(h.take<cmd::Launch>("web").empty()) << "db is up but not healthy";
  h.answer_checks("db", true);
  // The success of "db" releases the launch of "web" at the same instant; no time has to pass.
  EXPECT_NE(h.start_processes("web").launch, 0U);
  EXPECT_EQ(h.state(), State::running);

  // Next run: db dies before it is healthy, with no retries left: web never starts.
  h.core.stop("svc", h.now);
  for (auto& c : h.take<cmd::Stop>()) h.core.exited(c.key, h.now, "exit status 0");
  h.pump();
  h.core.restart("svc", h.now);
  h.pump();
  kdb = h.start_processes("db");
  h.core.exited(kdb, h.now, "exit status 2");
  h.pump();
  auto st = h.core.status("svc");
  EXPECT_EQ(st->state, State::failed);
  // Index 0 is "web", as the service lists it. It failed without ever having had a process.
  EXPECT_EQ(st->actions[0].state, State::failed);
  EXPECT_THAT(st->actions[0].reason.value_or(""), HasSubstr("dependency \"db\" is failed"));
  EXPECT_TRUE(h.take<cmd::Launch>("web").empty());
}

TEST(Core, RequiredServiceStartsFirst) {
  Harness h;
  define(h, {action("db")}, "store");
  ServiceDef app;
  app.name = "app";
  app.actions = {"web"};
  app.requires_ = {"store"};
  h.core.set_action(action("web", false));
  ASSERT_TRUE(h.core.set_service(app).has_value());
  // Only "app" is asked for; "store" has to be started because it is required.
  h.core.restart("app", h.now);
  h.pump();
  EXPECT_EQ(h.state("store"), State::starting);
  EXPECT_TRUE(h.take<cmd::Launch>("web").empty());
  h.start_processes("db");
  h.advance(Ms(100));
  h.answer_checks("db", true);
  EXPECT_EQ(h.state("store"), State::running);
  // "web" may launch only now that the required service is running, which here takes a successful
  // check of "db".
  EXPECT_NE(h.start_processes("web").launch, 0U);
  EXPECT_EQ(h.state("app"), State::running);
}

TEST(Core, ServiceDefinitionsAreChecked) {
  Harness h;
  auto web = action("web");
  web.depends_on = {"db"};
  // Accepted although "db" is unknown: dependencies between actions are checked when a service
  // brings them together.
  h.core.set_action(web);
  ServiceDef d;
  d.name = "svc";
  d.actions = {"missing", "web"};
  EXPECT_EQ(h.core.set_service(d).error().message,
            "action \"missing\" is not defined (send action.set first)");
  d.actions = {"web"};
  EXPECT_EQ(h.core.set_service(d).error().message,
            "action \"web\" depends on \"db\", which is not an action of service \"svc\"");
  auto db = action("db");
  // Closes the ring web, db, web. Each action alone is valid, so only set_service can refuse it.
  db.depends_on = {"web"};
  h.core.set_action(db);
  d.actions = {"web", "db"};
  EXPECT_EQ(h.core.set_service(d).error().message,
            "the actions of service \"svc\" depend on each other in a cycle");
  // Three refused attempts must not have left a half-defined service behind.
  EXPECT_FALSE(h.core.has_service("svc"));

  // A running service cannot be deleted; a stopped one can.
  define(h, {action("x", false)}, "one");
  h.core.restart("one", h.now);
  h.pump();
  auto k = h.start_processes("x");
  EXPECT_THAT(h.core.delete_service("one").error().message, HasSubstr("stop it first"));
  h.core.stop("one", h.now);
  h.core.exited(k, h.now, "exit status 0");
  EXPECT_TRUE(h.core.delete_service("one").has_value());
  EXPECT_FALSE(h.core.has_service("one"));
}

// A launch whose action names sockets to free first: the strays found get SIGTERM, the ones left
// after the stop time-out SIGKILL, and the launch waits for them no longer than kStrayKillWait more.
TEST(Core, StraysHoldingTheSocketsAreStoppedThenKilledBeforeTheLaunch) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> found;
    std::map<std::int64_t, Ms> gone_at;  // after the SIGTERM; absent: never goes
    Ms launch_at;
    std::set<std::int64_t> killed;
  };
  // Times count from the SIGTERM. The stop time-out is 1000 ms, so a stray gone at 300 is never
  // killed and one gone at 1100 is. With two strays the launch waits for the slower, and SIGKILL
  // goes only to those still there.
  const Case cases[] = {
      {"nothing holds them", {}, {}, Ms(0), {}},
      {"goes on SIGTERM", {7}, {{7, Ms(300)}}, Ms(300), {}},
      {"goes on SIGKILL", {7}, {{7, Ms(1100)}}, Ms(1100), {7}},
      {"never goes", {7}, {}, Ms(1000) + kStrayKillWait, {7}},
      {"one goes, one stays", {7, 8}, {{7, Ms(200)}}, Ms(1000) + kStrayKillWait, {8}},
      {"both go at different times", {7, 8}, {{7, Ms(200)}, {8, Ms(1500)}}, Ms(1500), {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto a = action("a", false);
    a.kill_sockets = {"/run/a.sock"};
    define(h, {a});
    h.core.restart("svc", h.now);
    EXPECT_TRUE(h.take<cmd::Launch>().empty()) << "not before the sockets are free";
    // The core first asks who holds the sockets. The key in this command is that of the coming
    // launch and serves for all the answers below.
    auto free = h.take<cmd::FreeSockets>();
    ASSERT_EQ(free.size(), 1U);
    const auto key = free[0].key;
    const TimePoint t0 = h.now;
    // An empty list must lead to the launch at once, as the first case expects.
    h.core.strays_found(key, h.now, c.found);
    std::set<std::int64_t> termed;
    for (const auto& sig : h.take<cmd::SignalStray>()) {
      EXPECT_EQ(sig.signal, SIGTERM);
      termed.insert(sig.pid);
    }
    EXPECT_EQ(termed, std::set<std::int64_t>(c.found.begin(), c.found.end()));
    std::optional<Ms> launched;
    std::set<std::int64_t> killed;
    // The first round does not move the clock, so a launch at 0 is seen as such. Steps of 100 ms
    // fit the times in the table, and the limit ends the loop if no launch comes; launched then
    // stays empty and the comparison fails.
    for (Ms t{0}; t <= Ms(5000) && !launched; t += Ms(100)) {
      if (t > Ms(0)) h.advance(Ms(100));
      for (const auto& [pid, at] : c.gone_at) {
        // Reported after the clock has moved, so a signal due at the same moment has already been
        // sent.
        if (at == t) h.core.stray_gone(key, h.now, pid);
      }
      for (const auto& sig : h.take<cmd::SignalStray>()) {
        EXPECT_EQ(sig.signal, SIGKILL);
        killed.insert(sig.pid);
      }
      if (!h.take<cmd::Launch>().empty()) launched = std::chrono::duration_cast<Ms>(h.now - t0);
    }
    EXPECT_EQ(launched, c.launch_at);
    EXPECT_EQ(killed, c.killed);
    for (const auto& cmd : h.seen) {
      const auto* l = std::get_if<cmd::Log>(&cmd);
      // Entries about strays start this way. So does "process ended", an info entry, but no
      // launched process has ended by this point.
      if (l != nullptr && l->text.starts_with("process ")) {
        EXPECT_EQ(l->level, quon::logging::LogLevel::warn) << l->text;
      }
    }
    h.core.launched(key, h.now, 100);
    h.pump();
    EXPECT_EQ(h.state(), State::running);
  }
}

// What the driver's log shows at which level: a failure is an error, the rest of a run's story info.
TEST(Core, LogEntriesCarryTheirLevel) {
  // Compares the complete list, so an added, missing or reordered entry fails it as well as a
  // wrong level.
  Harness h;
  auto a = action("a", false);
  // One restart is allowed, so the second crash produces the only error entry.
  a.retry.max_attempts = 1;
  define(h, {a});
  h.core.restart("svc", h.now);
  auto key = h.start_processes("a");
  h.core.exited(key, h.now, "exit status 1");
  h.advance(Ms(200));
  key = h.start_processes("a");
  h.core.exited(key, h.now, "exit status 1");
  h.pump();
  std::vector<std::pair<quon::logging::LogLevel, std::string>> got;
  // Taking the launches removed only those commands; the log entries are still in the order the
  // core wrote them.
  for (const auto& c : h.seen) {
    if (const auto* l = std::get_if<cmd::Log>(&c)) got.emplace_back(l->level, l->text);
  }
  using quon::logging::LogLevel;
  const std::vector<std::pair<LogLevel, std::string>> want = {
      {LogLevel::info, "started, pid 100"},
      {LogLevel::info, "healthy"},
      {LogLevel::info, "process ended: exit status 1"},
      {LogLevel::info, "exited unexpectedly (exit status 1)"},
      {LogLevel::info, "restarting in 200 ms (attempt 1 of 1)"},
      {LogLevel::info, "started, pid 101"},
      {LogLevel::info, "healthy"},
      {LogLevel::info, "process ended: exit status 1"},
      {LogLevel::error,
       "failed: exited unexpectedly (exit status 1); retry policy exhausted after 1 restart(s)"},
  };
  EXPECT_EQ(got, want);
}

// The wake-up the core asks for is the moment its tick acts: nothing happens a millisecond
// before it, and something does at it.
TEST(Core, EveryWakeupIsWhenTheTickActs) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;  // leaves the one run in the situation
    Ms wakeup;                            // from the end of the setup
  };
  const auto started = [](Harness& h, ActionSettings a) {
    // Copied first, because the action is moved away before its name is needed again.
    const std::string name = a.name;
    define(h, {std::move(a)});
    h.core.restart("svc", h.now);
    return h.start_processes(name);
  };
  const Case cases[] = {
      {"first check after the grace step", [&](Harness& h) { started(h, action("a")); }, Ms(100)},
      {"next check one interval on",
       [&](Harness& h) {
         // The wake-up expected is a full interval away although only 100 of the 500 ms start
         // period have passed: the first success ends the quick checks.
         started(h, action("a"));
         h.advance(Ms(100));
         h.answer_checks("a", true);
       },
       Ms(1000)},
      {"retry delay after a crash",
       [&](Harness& h) {
         auto k = started(h, action("a", false));
         h.core.exited(k, h.now, "exit status 1");
       },
       Ms(200)},
      {"stop time-out",
       [&](Harness& h) {
         started(h, action("a", false));
         h.core.stop("svc", h.now);
       },
       Ms(1000)},
      {"start time-out before the first check",
       [&](Harness& h) {
         auto a = action("a");
         // Earlier than the first check at 100 ms, so the core must pick the nearer of two pending
         // moments.
         a.retry.start_timeout = Ms(40);
         started(h, a);
       },
       Ms(40)},
      {"run time-out",
       [&](Harness& h) {
         auto a = action("a", false);
         a.run_timeout = Ms(700);
         started(h, a);
       },
       Ms(700)},
      {"stability period after a restart",
       [&](Harness& h) {
         auto k = started(h, action("a", false));
         h.core.exited(k, h.now, "exit status 1");
         // Takes the retry delay out of the way, leaving the stability period as the next thing to
         // wait for.
         h.advance(Ms(200));
         h.start_processes("a");
       },
       Ms(5000)},
      {"strays' stop time-out",
       [&](Harness& h) {
         auto a = action("a", false);
         a.kill_ports = {8080};
         define(h, {a});
         h.core.restart("svc", h.now);
         // Ports to free lead to the same command as sockets. With stray 7 reported, the next
         // moment is when SIGTERM has had its time.
         h.core.strays_found(h.take<cmd::FreeSockets>().at(0).key, h.now, {7});
       },
       Ms(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    h.pump();
    // What the setup produced must not be taken for the work of the tick under test.
    h.seen.clear();
    const TimePoint from = h.now;
    ASSERT_EQ(h.core.next_wakeup(), from + c.wakeup);
    // Calls tick directly, because advance() would stop at the wake-up by itself and hide an early
    // or late one.
    h.core.tick(from + c.wakeup - Ms(1));
    EXPECT_TRUE(h.core.take_commands().empty());
    EXPECT_EQ(h.core.next_wakeup(), from + c.wakeup);
    h.core.tick(from + c.wakeup);
    // A command or a changed wake-up counts as acting, since a tick may change only the timing. It
    // fails when neither happened.
    EXPECT_FALSE(h.core.take_commands().empty() && h.core.next_wakeup() == from + c.wakeup)
        << "the tick at the wake-up did nothing";
  }
}

// The last allowed crash leaves nothing running: the service can be stopped, deleted and the
// supervisor shut down without waiting for a process that is gone.
TEST(Core, AnExitThatExhaustsTheRetriesLeavesNoProcessBehind) {
  // The exit that ends the run is also the last event about the process, so no later one could
  // tidy up after it.
  Harness h;
  auto a = action("a", false);
  a.retry.max_attempts = 0;
  define(h, {a});
  h.core.restart("svc", h.now);
  auto key = h.start_processes("a");
  h.core.exited(key, h.now, "exit status 1");
  h.pump();
  EXPECT_EQ(h.state(), State::failed);
  EXPECT_FALSE(h.core.any_process());
  h.core.stop("svc", h.now);
  // With no process left, the stop completes within the call and needs no exit event.
  EXPECT_EQ(h.state(), State::exited);
  EXPECT_TRUE(h.core.delete_service("svc").has_value());
}
// Every phase against every event: where the run goes, or (nothing) that it stays.
TEST(Transitions, EachPhaseAndEventHasOneOutcome) {
  using P = Phase;
  using E = Event;
  // An empty result from next_phase: the event does not apply and the phase is kept. This differs
  // from idle on stop, which is a transition to the same phase.
  const std::optional<P> stays;
  struct Row {
    P from;
    std::optional<P> launch, launched, stop, ended, retry;
  };
  // A stop while launching leads to stopping, not idle, because the process may already be on its
  // way. When it then reports as launched, the run stays in stopping until the process ends.
  const Row rows[] = {
      {P::idle, stays, stays, P::idle, stays, P::backoff},
      {P::waiting, P::launching, stays, P::idle, stays, stays},
      {P::launching, stays, P::up, P::stopping, P::idle, stays},
      {P::up, stays, stays, P::stopping, P::idle, P::backoff},
      {P::backoff, P::launching, stays, P::idle, stays, stays},
      {P::stopping, stays, P::stopping, P::stopping, P::idle, P::backoff},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.from));
    EXPECT_EQ(next_phase(r.from, E::launch), r.launch);
    EXPECT_EQ(next_phase(r.from, E::launched), r.launched);
    EXPECT_EQ(next_phase(r.from, E::stop), r.stop);
    EXPECT_EQ(next_phase(r.from, E::ended), r.ended);
    EXPECT_EQ(next_phase(r.from, E::retry), r.retry);
  }
  // A second row for the same phase and event would never be reached.
  for (std::size_t a = 0; a < std::size(kTransitions); ++a) {
    // Starting after a compares each pair once and no row with itself.
    for (std::size_t b = a + 1; b < std::size(kTransitions); ++b) {
      EXPECT_FALSE(kTransitions[a].from == kTransitions[b].from &&
                   kTransitions[a].event == kTransitions[b].event)
          << "rows " << a << " and " << b;
    }
  }
}

// What status shows of a run, as the README's list of states promises.
TEST(Transitions, WhatARunShows) {
  // The inputs of shown(). The first three describe the run now; settled is the state left over
  // once nothing is going on.
  struct Case {
    Phase phase;
    StopWhy why;
    bool healthy;
    State settled;
    State shows;
  };
  // Each input matters in one phase only: settled when idle, healthy when up, why when stopping.
  // The last row has a healthy process being stopped for a restart and must show starting, so the
  // old run is not mistaken for the new one.
  const Case cases[] = {
      {Phase::idle, StopWhy::requested, false, State::created, State::created},
      {Phase::idle, StopWhy::requested, false, State::exited, State::exited},
      {Phase::idle, StopWhy::fail, false, State::failed, State::failed},
      {Phase::waiting, StopWhy::requested, false, State::created, State::starting},
      {Phase::launching, StopWhy::requested, false, State::created, State::starting},
      {Phase::backoff, StopWhy::retry, false, State::created, State::starting},
      {Phase::up, StopWhy::requested, false, State::created, State::starting},
      {Phase::up, StopWhy::requested, true, State::created, State::running},
      {Phase::stopping, StopWhy::requested, true, State::created, State::stopping},
      {Phase::stopping, StopWhy::fail, false, State::created, State::failed},
      {Phase::stopping, StopWhy::retry, false, State::created, State::starting},
      {Phase::stopping, StopWhy::restart, true, State::created, State::starting},
  };
  for (const auto& c : cases) {
    // Phase and reason as numbers, to find the failing row; the three idle rows differ in their
    // settled state.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.phase)) + "/" + std::to_string(static_cast<int>(c.why)));
    EXPECT_EQ(shown(c.phase, c.why, c.healthy, c.settled), c.shows);
  }
}

}  // namespace
