/*
 * Tests how a status report, a JSON value, is rendered as text for a terminal, along with the
 * small helpers for durations, sizes, process uptime and component names. Most rendering tests
 * start from one healthy report, change the part they are about, and check the whole screen or the
 * lines affected. The reports are built by hand, so no supervisor or server has to run. The uptime
 * test is different: it asks about real processes, its own and a child that has ended.
 */
#include "status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace ctl = quon::ctl;
using quon::json::Value;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds one component as it appears in a report. The uptime follows from the pid: null without a
// process, otherwise 192 seconds, which is rendered as 3m12s. Health is passed separately, so a
// component without a process can still carry a healthy verdict.
Value action(const std::string& name, const std::string& state, Value pid, bool healthy) {
  return Value{{"name", name},
               {"state", state},
               {"pid", pid},
               {"restarts", 0},
               {"uptime_seconds", pid.is_null() ? Value(nullptr) : Value(192)},
               {"healthy", healthy},
               {"last_health_error", nullptr},
               {"last_exit", nullptr},
               {"reason", nullptr},
               {"log", "/s/logs/quon_indexer/" + name + ".log"}};
}

// Returns a new value on each call, so a test can edit its own copy freely. Tests reach into it by
// position: service 0 is quon_indexer, its action 0 the server and action 1 the ui. Keep that
// order when adding to it.
Value running_report() {
  return Value{{"ok", true},
               {"supervisor",
                {{"socket", "/s/quon_proc/rpc.sock"},
                 {"reachable", true},
                 {"version", "0.1.3"},
                 {"pid", 40},
                 {"problems", Value::array()}}},
               {"services",
                {{{"name", "quon_indexer"},
                  {"state", "running"},
                  {"should_run", true},
                  {"restarts", 0},
                  {"reason", nullptr},
                  {"actions",
                   {action("quon_indexer_server", "running", 41, true),
                    action("quon_indexer_ui", "running", 42, true)}}}}},
               {"server", {{"socket", "/s/quon_indexer/rpc.sock"}, {"healthy", true}}},
               {"ui", {{"socket", "/s/quon_indexer/ui.sock"}, {"healthy", true}}},
               {"databases",
                {{{"name", "books"}, {"documents", 244000}, {"disk_bytes", 4220204}},
                 {{"name", "notes"}, {"documents", 0}, {"disk_bytes", 1132}}}}};
}

TEST(CtlStatusText, EverythingRunningIsOneAlignedScreen) {
  // Compared in full, so column widths count: each column is as wide as its longest cell, header
  // included, plus two spaces, and the last one is not padded. 4220204 bytes / 1048576 is about
  // 4.02, shown as 4.0 MiB, and 1132 / 1024 is about 1.11, shown as 1.1 KiB.
  EXPECT_EQ(ctl::render_status(running_report()),
            "supervisor  quon_proc 0.1.3, pid 40 (/s/quon_proc/rpc.sock)\n"
            "service     quon_indexer: running\n"
            "  COMPONENT            STATE    PID  RESTARTS  UPTIME  HEALTH\n"
            "  quon_indexer_server  running  41   0         3m12s   healthy\n"
            "  quon_indexer_ui      running  42   0         3m12s   healthy\n"
            "server      healthy (/s/quon_indexer/rpc.sock)\n"
            "ui          healthy (/s/quon_indexer/ui.sock)\n"
            "databases   2\n"
            "  NAME   DOCUMENTS  SIZE\n"
            "  books  244000     4.0 MiB\n"
            "  notes  0          1.1 KiB\n");
}

// The reason and the last log lines go under the failed component's row, and nowhere else.
TEST(CtlStatusText, AFailedComponentShowsItsReasonAndLastLogLines) {
  Value r = running_report();
  r["ok"] = false;
  r["services"][0]["state"] = "failed";
  Value& ui = r["services"][0]["actions"][1];
  // The verdict is still true here, yet the row must show "-" for health, as it does for the pid
  // and the uptime that are null.
  ui = action("quon_indexer_ui", "failed", nullptr, true);
  ui["restarts"] = 5;
  ui["reason"] = "exited with status 1; retry policy exhausted after 5 restart(s)";
  ui["last_lines"] = {
      "2027-01-03T10:00:00.000Z error: cannot listen on 127.0.0.1:7780: Address already in use",
      "2027-01-03T10:00:00.001Z quon_proc: failed: exited with status 1"};
  // The error text already contains the socket path, and the line expected below does not add it a
  // second time in brackets.
  r["ui"] = {
      {"socket", "/s/quon_indexer/ui.sock"},
      {"healthy", false},
      {"error", "Connection error: Failed to connect to /s/quon_indexer/ui.sock: No such file or directory"}};
  const std::string text = ctl::render_status(r);
  EXPECT_THAT(text, HasSubstr("service     quon_indexer: failed\n"));
  // The match runs on to "server ", which proves that nothing else stands between the last log
  // line and the next section.
  EXPECT_THAT(
      text,
      HasSubstr(
          "  quon_indexer_ui      failed   -    5         -       -\n"
          "    reason: exited with status 1; retry policy exhausted after 5 restart(s)\n"
          "    last lines of /s/logs/quon_indexer/quon_indexer_ui.log:\n"
          "      2027-01-03T10:00:00.000Z error: cannot listen on 127.0.0.1:7780: Address already in use\n"
          "      2027-01-03T10:00:00.001Z quon_proc: failed: exited with status 1\n"
          "server "));
  EXPECT_THAT(text, HasSubstr("ui          not healthy: Connection error: Failed to connect to "
                              "/s/quon_indexer/ui.sock: No such file or directory\n"));
  // The first and the last occurrence are the same, so the word appears once; the server's null
  // reason must print no line.
  EXPECT_EQ(text.find("reason:"), text.rfind("reason:")) << "the running server has none";
}

// With no services there is neither a service line nor a table. The server's error does not name
// its socket, so the path is added in brackets, unlike the supervisor's, which does. The ui has no
// error text and falls back to "no answer". Databases are an object with an error here instead of
// a list, which gives "unknown" and the cause.
TEST(CtlStatusText, NothingReachableSaysWhatToDo) {
  const Value r{
      {"ok", false},
      {"supervisor",
       {{"socket", "/s/quon_proc/rpc.sock"},
        {"reachable", false},
        {"error",
         "Connection error: Failed to connect to /s/quon_proc/rpc.sock: Connection refused "
         "(is the supervisor running? scripts/start.sh starts it, or quon_proc in a terminal)"}}},
      {"services", Value::array()},
      {"server",
       {{"socket", "/s/quon_indexer/rpc.sock"}, {"healthy", false}, {"error", "RPC error -32603: x"}}},
      {"ui", {{"socket", "/s/quon_indexer/ui.sock"}, {"healthy", false}}},
      {"databases", {{"error", "the server is not reachable"}}}};
  EXPECT_EQ(
      ctl::render_status(r),
      "supervisor  not reachable: Connection error: Failed to connect to /s/quon_proc/rpc.sock: Connection "
      "refused (is the supervisor running? scripts/start.sh starts it, or quon_proc in a terminal)\n"
      "server      not healthy: RPC error -32603: x (/s/quon_indexer/rpc.sock)\n"
      "ui          not healthy: no answer (/s/quon_indexer/ui.sock)\n"
      "databases   unknown: the server is not reachable\n");
}

TEST(CtlStatusText, ManyDatabasesKeepToOneScreen) {
  Value r = running_report();
  r["databases"] = Value::array();
  // Twelve entries against ten rows shown: db0 to db9 are listed, and the last line counts the
  // other 12 - 10 = 2. The heading still gives the full number. A null size is shown as "-".
  for (int i = 0; i < 12; ++i) {
    r["databases"].push_back({{"name", "db" + std::to_string(i)}, {"documents", i}, {"disk_bytes", nullptr}});
  }
  const std::string text = ctl::render_status(r);
  EXPECT_THAT(text, HasSubstr("databases   12\n"));
  EXPECT_THAT(text, HasSubstr("  db9   9          -\n"));
  EXPECT_THAT(text, Not(HasSubstr("db10")));
  EXPECT_THAT(text, HasSubstr("  ... and 2 more (quon_indexer_ctl status --json lists them all)\n"));
}

// A component the supervisor stopped keeps its last verdict; it is not shown as healthy.
TEST(CtlStatusText, AStoppedComponentHasNoHealth) {
  Value r = running_report();
  r["services"][0]["state"] = "exited";
  // This is what adds "(not meant to run)" after the state; the failed service above still has it
  // true and gets no such note.
  r["services"][0]["should_run"] = false;
  r["services"][0]["actions"][0] = action("quon_indexer_server", "exited", nullptr, true);
  EXPECT_THAT(ctl::render_status(r),
              HasSubstr("service     quon_indexer: exited (not meant to run)\n"
                        "  COMPONENT            STATE    PID  RESTARTS  UPTIME  HEALTH\n"
                        "  quon_indexer_server  exited   -    0         -       -\n"));
}

TEST(CtlStatusText, DurationsAndSizes) {
  // At most two units are shown, and the smaller is cut, not rounded: 86399 is 23h59m59s and gives
  // 23h59m, and 90061, a day, an hour, a minute and a second, gives 1d01h. The second unit has two
  // digits. Negative input counts as 0.
  const std::vector<std::pair<std::int64_t, std::string>> durations = {
      {-3, "0s"},       {0, "0s"},       {59, "59s"},       {60, "1m00s"},    {192, "3m12s"},
      {3599, "59m59s"}, {3600, "1h00m"}, {86399, "23h59m"}, {86400, "1d00h"}, {90061, "1d01h"}};
  for (const auto& [s, text] : durations) EXPECT_EQ(ctl::format_duration(s), text) << s;
  // Plain bytes have no decimals; from 1024 on there is one. TiB is the largest unit, so 5 << 50
  // stays at 5120.0 TiB. The shifts are done in 64 bits because the results do not fit a 32-bit
  // int.
  const std::vector<std::pair<std::int64_t, std::string>> sizes = {{0, "0 B"},
                                                                   {1023, "1023 B"},
                                                                   {1024, "1.0 KiB"},
                                                                   {1132, "1.1 KiB"},
                                                                   {4220204, "4.0 MiB"},
                                                                   {std::int64_t{3} << 30, "3.0 GiB"},
                                                                   {std::int64_t{5} << 50, "5120.0 TiB"}};
  for (const auto& [b, text] : sizes) EXPECT_EQ(ctl::format_bytes(b), text) << b;
}

TEST(CtlStatus, UptimeOfALiveProcessAndNoneOfAGoneOne) {
  // -1 replaces a missing value, so that no answer for a live process fails the check; 0 is fine
  // for one just started.
  EXPECT_GE(ctl::process_uptime_seconds(::getpid()).value_or(-1), 0);
  const pid_t child = ::fork();
  // _exit ends the child at once, without running exit handlers or flushing buffers inherited from
  // the test program.
  if (child == 0) ::_exit(0);
  // fork gives -1 on failure, and waitpid would take that as "any child".
  ASSERT_GT(child, 0);
  // Until it is waited for, an ended child keeps its entry in the process table; only afterwards
  // is the pid really gone.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(ctl::process_uptime_seconds(child), std::nullopt);
}

// The short names map to the supervisor's action names, and a full name comes back unchanged, so
// both forms work.
TEST(CtlStatus, ComponentNamesForLogs) {
  EXPECT_EQ(ctl::component_action("server"), "quon_indexer_server");
  EXPECT_EQ(ctl::component_action("ui"), "quon_indexer_ui");
  EXPECT_EQ(ctl::component_action("quon_indexer_ui"), "quon_indexer_ui");
}

}  // namespace
