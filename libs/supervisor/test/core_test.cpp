/*
 * Runs the supervisor's Core through whole service lifetimes on a simulated clock, with no real
 * process, socket or timer. The tests tell Core what happens and when (restart, stop, a launch, an
 * exit, a check result); Core responds with commands, which the harness gathers in one list for
 * the test to take out and play back. Time moves only through advance(), so delays are tested to
 * the millisecond: nothing at 199 ms, a launch at 200 ms. A command that a test leaves unanswered
 * stands for an outside world that does not react, such as a process ignoring its stop signal.
 */
#include "quon/supervisor/core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace quon::supervisor;
using ::testing::HasSubstr;

// Drives a Core with a fake clock and plays the part of the process launcher: commands are
// collected, and processes are "launched" with made-up pids when the test says so.
class Harness {
 public:
  TimePoint now{};
  Core core;
  // Kept in the order Core issued them, for all actions and services together. take() removes
  // entries while logs() leaves them, so log lines can still be read at the end of a test.
  std::vector<Command> seen;
  std::int64_t next_pid = 100;

  void pump() {
    for (auto& c : core.take_commands()) seen.push_back(std::move(c));
  }
  void advance(Ms d) {
    // Every wake-up on the way is taken, as the driver's timer would.
    const TimePoint end = now + d;
    // Ends only if tick() clears each due wake-up or moves it past `end`; one that stayed put
    // would loop forever. Commands raised on the way are collected but not answered.
    for (;;) {
      auto w = core.next_wakeup();
      if (!w || *w > end) break;
      // An overdue wake-up is taken at the current time, so the clock never runs backwards.
      now = std::max(now, *w);
      core.tick(now);
      pump();
    }
    now = end;
    // Needed even when no wake-up fell in the span, so that Core has seen `end` before the test
    // looks at its state.
    core.tick(now);
    pump();
  }
  // Commands of one kind not yet handled by the test; handling removes them.
  std::vector<Command> take(CommandKind kind, const std::string& action = {}) {
    pump();
    std::vector<Command> out;
    // Stable, so the commands left behind and the ones handed out both keep their order. An empty
    // `action` matches every action.
    auto it = std::stable_partition(seen.begin(), seen.end(), [&](const Command& c) {
      return !(c.kind == kind && (action.empty() || c.key.action == action));
    });
    out.assign(it, seen.end());
    seen.erase(it, seen.end());
    return out;
  }
  std::vector<std::string> logs(const std::string& action) {
    std::vector<std::string> out;
    for (const auto& c : seen) {
      if (c.kind == CommandKind::log && c.key.action == action) out.push_back(c.text);
    }
    return out;
  }
  // Launches every pending launch of `action`; returns the key of the last.
  LaunchKey start_processes(const std::string& action) {
    // Stays at its default when no launch was pending; the tests compare `launch` with 0 to tell
    // the two apart.
    LaunchKey last;
    // The list is fixed before the loop, so a launch that launched() itself brings about (a
    // dependent action, say) waits for the next call.
    for (auto& c : take(CommandKind::launch, action)) {
      core.launched(c.key, now, next_pid++);
      last = c.key;
    }
    pump();
    return last;
  }
  // Answers every pending check of `action`.
  void answer_checks(const std::string& action, bool ok) {
    // Key and probe index are copied from the command, so the answer refers to the very launch and
    // probe that asked.
    for (auto& c : take(CommandKind::check, action))
      core.checked(c.key, c.probe, now, ok, ok ? "" : "refused");
    pump();
  }
  // Dereferences the status unchecked: the service must be defined before this is called.
  State state(const std::string& svc = "svc") { return core.status(svc)->state; }
};

// The numbers are small enough to trace by hand: retries wait 200 and then 400 ms, a third crash
// in a row fails the action, 5000 ms up clears the count, two failed checks in a row mean
// unhealthy, and a stop becomes a kill after 1000 ms. Without a check the action counts as healthy
// once launched.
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

// Actions are registered before the service because set_service() refuses names it does not know.
// The assertion returns from this helper only, so a refused definition fails the test but does not
// end it.
void define(Harness& h, std::vector<ActionSettings> actions, const std::string& name = "svc") {
  ServiceDef d;
  d.name = name;
  d.context = "core";
  for (auto& a : actions) {
    // Has to precede the move below, after which `a.name` can no longer be relied on.
    d.actions.push_back(a.name);
    h.core.set_action(std::move(a));
  }
  ASSERT_TRUE(h.core.set_service(d).has_value());
}

TEST(Core, StartCrashRestartAndHealthyAgain) {
  Harness h;
  define(h, {action("a")});
  h.core.restart("svc", h.now);
  EXPECT_EQ(h.state(), State::starting);
  h.pump();
  auto key = h.start_processes("a");
  EXPECT_EQ(h.state(), State::starting);
  // The harness hands out pids from 100 upwards, so the pid shows which launch Core regards as
  // current.
  EXPECT_EQ(h.core.status("svc")->pid, 100);
  // The first look comes one grace step after launch.
  h.advance(Ms(99));
  EXPECT_TRUE(h.take(CommandKind::check).empty());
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
  // 199 ms and then 1 ms more: the launch must come exactly at the 200 ms first delay, not before.
  h.advance(Ms(199));
  EXPECT_TRUE(h.take(CommandKind::launch).empty());
  h.advance(Ms(1));
  auto key2 = h.start_processes("a");
  EXPECT_NE(key2.launch, key.launch);
  // Both events carry the first launch's key while the second process runs. Were they matched by
  // action name alone, they would count as a crash of pid 101.
  h.core.exited(key, h.now, "exit status 0");
  h.core.checked(key, 0, h.now, false, "stale");
  h.pump();
  EXPECT_EQ(h.core.status("svc")->pid, 101);
  h.advance(Ms(100));
  h.answer_checks("a", true);
  EXPECT_EQ(h.state(), State::running);
  // Becoming healthy does not clear this counter; it counts restarts over the whole run, apart
  // from the attempts that the retry policy limits.
  EXPECT_EQ(h.core.status("svc")->restarts, 1);
  EXPECT_THAT(h.logs("a"), ::testing::Contains(HasSubstr("exited unexpectedly (killed by SIGKILL)")));
}

TEST(Core, RetriesBackOffThenFailWithTheReason) {
  Harness h;
  define(h, {action("a", false)});
  h.core.restart("svc", h.now);
  h.pump();
  auto key = h.start_processes("a");
  EXPECT_EQ(h.state(), State::running) << "no check: up means healthy";
  // Each crash waits twice as long as the one before; the third crash exhausts two attempts.
  const Ms waits[] = {Ms(200), Ms(400)};
  // Both sides of each delay are tested: no launch 1 ms early, one launch on time. The waits are
  // 200 and 200 * 2 = 400 ms.
  for (Ms wait : waits) {
    h.core.exited(key, h.now, "exit status 3");
    h.pump();
    h.advance(wait - Ms(1));
    EXPECT_TRUE(h.take(CommandKind::launch).empty());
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
  // The failure must be the last thing logged for the action, after the lines about its earlier
  // crashes.
  EXPECT_THAT(h.logs("a").back(), HasSubstr("failed: "));
  EXPECT_FALSE(h.core.next_wakeup().has_value()) << "nothing left to wait for";
}

TEST(Core, StabilityPeriodResetsTheAttempts) {
  Harness h;
  define(h, {action("a", false)});
  h.core.restart("svc", h.now);
  h.pump();
  auto key = h.start_processes("a");
  // Four crashes against a limit of two attempts: without the reset the third would fail the
  // service.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    h.core.exited(key, h.now, "exit status 1");
    h.pump();
    h.advance(Ms(200));  // always the first delay: the count started again
    key = h.start_processes("a");
    ASSERT_NE(key.launch, 0U);
    // Exactly the stability period, so reaching it is enough and it need not be exceeded.
    h.advance(Ms(5000));
  }
  EXPECT_EQ(h.state(), State::running);
  // The total keeps growing although the attempts were reset after each round.
  EXPECT_EQ(h.core.status("svc")->restarts, 4);
}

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
    // The success at 100 ms ended the grace period, so the next checks fall at 1100 and 2100 ms
    // and both failures count; the second reaches `retries` = 2.
    h.advance(Ms(1000));
    h.answer_checks("a", false);
  }
  EXPECT_EQ(h.take(CommandKind::signal).size(), 1U);
  // The old process is still alive here, but the service already reports the restart under way.
  EXPECT_EQ(h.state(), State::starting);
  EXPECT_EQ(h.core.status("svc")->actions[0].last_health_error, "refused");
  // It ignores the stop signal: SIGKILL after the stop time-out, once.
  h.advance(Ms(999));
  EXPECT_TRUE(h.take(CommandKind::kill).empty());
  h.advance(Ms(1));
  EXPECT_EQ(h.take(CommandKind::kill).size(), 1U);
  h.advance(Ms(5000));
  EXPECT_TRUE(h.take(CommandKind::kill).empty());
  h.core.exited(key, h.now, "killed by SIGKILL");
  h.pump();
  // No new launch may overlap the old process, so the exit has to be reported before the 200 ms
  // delay can lead to one.
  h.advance(Ms(200));
  EXPECT_NE(h.start_processes("a").launch, 0U);
}

TEST(Core, StartTimeoutFailsWhateverRetriesRemain) {
  Harness h;
  auto a = action("a");
  a.retry.start_timeout = Ms(3000);
  // Set high so that running out of attempts cannot be what ends the service.
  a.retry.max_attempts = 100;
  define(h, {a});
  h.core.restart("svc", h.now);
  h.pump();
  h.start_processes("a");
  // Never healthy: checks keep failing, unhealthy verdicts restart it, the deadline ends it all.
  for (int i = 0; i < 60 && h.state() != State::failed; ++i) {
    h.advance(Ms(50));
    h.answer_checks("a", false);
    // Each stop signal is obeyed at once, so the stop time-out and the kill play no part.
    for (auto& c : h.take(CommandKind::signal)) h.core.exited(c.key, h.now, "exit status 0");
    h.pump();
    h.start_processes("a");
  }
  auto st = h.core.status("svc");
  EXPECT_EQ(st->state, State::failed);
  EXPECT_THAT(st->reason.value_or(""), HasSubstr("not healthy within start_timeout_ms 3000 ms"));
  EXPECT_THAT(st->reason.value_or(""), HasSubstr("refused"));
  EXPECT_GE(h.now, TimePoint{} + Ms(3000));
  // The deadline runs on across restarts: counted afresh from a later launch, it would end well
  // past 3100 ms.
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
  EXPECT_EQ(h.take(CommandKind::signal).size(), 2U);
  EXPECT_TRUE(h.core.any_process());
  h.core.exited(ka, h.now, "exit status 0");
  h.pump();
  // One exit is not enough: the service is stopping until its last process is gone.
  EXPECT_EQ(h.state(), State::stopping);
  h.core.exited(kb, h.now, "exit status 0");
  h.pump();
  EXPECT_EQ(h.state(), State::exited);
  EXPECT_FALSE(h.core.any_process());
  EXPECT_TRUE(h.take(CommandKind::launch).empty()) << "a stop is not an unexpected exit";

  // A stop while waiting out a retry delay ends it at once.
  h.core.restart("svc", h.now);
  h.pump();
  ka = h.start_processes("a");
  h.start_processes("b");
  h.advance(Ms(100));
  h.answer_checks("a", true);
  // Puts "a" into its 200 ms retry delay while "b" still runs, so the stop meets one live process
  // and one pending relaunch.
  h.core.exited(ka, h.now, "exit status 1");
  h.pump();
  h.core.stop("svc", h.now);
  for (auto& c : h.take(CommandKind::signal)) h.core.exited(c.key, h.now, "exit status 0");
  h.pump();
  EXPECT_EQ(h.state(), State::exited);
  // Far beyond the retry delay, so a relaunch that had survived the stop would show up here.
  h.advance(Ms(10000));
  EXPECT_TRUE(h.take(CommandKind::launch).empty());
}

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
  // The new run has its id at once, while the old process is still being stopped.
  EXPECT_GT(h.core.status("svc")->current_run_id, first_run);
  EXPECT_EQ(h.take(CommandKind::signal).size(), 1U);
  EXPECT_TRUE(h.take(CommandKind::launch).empty()) << "not before the old one is gone";
  h.core.exited(old, h.now, "exit status 0");
  h.pump();
  EXPECT_NE(h.start_processes("a").launch, 0U);
  EXPECT_EQ(h.state(), State::running);
  // A restart on request is not a retry and leaves the counter at zero.
  EXPECT_EQ(h.core.status("svc")->restarts, 0);
}

TEST(Core, DependentActionsWaitForHealthyAndFailWithTheirDependency) {
  Harness h;
  auto web = action("web", false);
  web.depends_on = {"db"};
  auto db = action("db");
  // With no attempts allowed, the first unexpected exit fails the action straight away.
  db.retry.max_attempts = 0;
  // "web" is listed ahead of the action it needs, so the launch order must come from `depends_on`.
  // It also makes "web" `actions[0]` in the status below.
  define(h, {web, db});
  h.core.restart("svc", h.now);
  h.pump();
  EXPECT_TRUE(h.take(CommandKind::launch, "web").empty());
  auto kdb = h.start_processes("db");
  h.advance(Ms(100));
  EXPECT_TRUE(h.take(CommandKind::launch, "web").empty()) << "db is up but not healthy";
  h.answer_checks("db", true);
  EXPECT_NE(h.start_processes("web").launch, 0U);
  EXPECT_EQ(h.state(), State::running);

  // Next run: db dies before it is healthy, with no retries left: web never starts.
  h.core.stop("svc", h.now);
  for (auto& c : h.take(CommandKind::signal)) h.core.exited(c.key, h.now, "exit status 0");
  h.pump();
  h.core.restart("svc", h.now);
  h.pump();
  kdb = h.start_processes("db");
  h.core.exited(kdb, h.now, "exit status 2");
  h.pump();
  auto st = h.core.status("svc");
  EXPECT_EQ(st->state, State::failed);
  EXPECT_EQ(st->actions[0].state, State::failed);
  EXPECT_THAT(st->actions[0].reason.value_or(""), HasSubstr("dependency \"db\" is failed"));
  EXPECT_TRUE(h.take(CommandKind::launch, "web").empty());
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
  // Only "app" is asked for; "store" has to be started through `requires_`.
  h.core.restart("app", h.now);
  h.pump();
  EXPECT_EQ(h.state("store"), State::starting);
  EXPECT_TRUE(h.take(CommandKind::launch, "web").empty());
  h.start_processes("db");
  h.advance(Ms(100));
  h.answer_checks("db", true);
  EXPECT_EQ(h.state("store"), State::running);
  EXPECT_NE(h.start_processes("web").launch, 0U);
  EXPECT_EQ(h.state("app"), State::running);
}

TEST(Core, ServiceDefinitionsAreChecked) {
  Harness h;
  auto web = action("web");
  web.depends_on = {"db"};
  // An action may name a dependency that is not defined yet; the names are resolved when a service
  // lists the action.
  h.core.set_action(web);
  ServiceDef d;
  d.name = "svc";
  // "web" is faulty here too, but the message is about "missing", the first in the list.
  d.actions = {"missing", "web"};
  EXPECT_EQ(h.core.set_service(d).error().message,
            "action \"missing\" is not defined (send action.set first)");
  d.actions = {"web"};
  EXPECT_EQ(h.core.set_service(d).error().message,
            "action \"web\" depends on \"db\", which is not an action of service \"svc\"");
  auto db = action("db");
  db.depends_on = {"web"};
  h.core.set_action(db);
  d.actions = {"web", "db"};
  EXPECT_EQ(h.core.set_service(d).error().message,
            "the actions of service \"svc\" depend on each other in a cycle");
  // None of the three refused definitions may leave a service behind.
  EXPECT_FALSE(h.core.has_service("svc"));

  // A running service cannot be deleted; a stopped one can.
  define(h, {action("x", false)}, "one");
  h.core.restart("one", h.now);
  h.pump();
  auto k = h.start_processes("x");
  EXPECT_THAT(h.core.delete_service("one").error().message, HasSubstr("stop it first"));
  h.core.stop("one", h.now);
  // No pump is needed before the delete: the exit changes Core's state within the call, and
  // pumping only collects commands.
  h.core.exited(k, h.now, "exit status 0");
  EXPECT_TRUE(h.core.delete_service("one").has_value());
  EXPECT_FALSE(h.core.has_service("one"));
}

}  // namespace
