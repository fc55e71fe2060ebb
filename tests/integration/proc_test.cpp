/*
 * Runs the supervisor quon_proc as a child process and checks what it does to the processes it
 * starts, mostly by what it answers to JSON-RPC on its socket and by what /proc and the file
 * system show. The Chain fixture gives a test its own home and socket directory; its tests drive
 * the shipped service through the CLI. Proc adds small shell-script services with short time-outs,
 * defined over RPC. A test calls start_proc() before the CLI or a call to the supervisor. State
 * changes happen in the background, so tests poll for them rather than reading once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <thread>

#include "harness.hpp"

namespace quon::integration {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using testing::kMaxTestWaitTime;
// Past the CLI's own 60-second start time-out, so that a slow start shows as its message.
constexpr auto kCliBound = kMaxTestWaitTime + std::chrono::seconds(30);

// Reads the one-line /proc/<pid>/stat. Once the process has been reaped the file cannot be opened,
// so getline fails and the answer is false.
bool alive(pid_t pid) {
  // A zombie is gone for our purposes: it runs nothing and holds no socket.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter comes two characters after the ')' that closes the command name. The name may
  // itself hold spaces or ')', hence the search from the right. In "42 (sh) Z 1" the ')' is at
  // index 6 and the state at index 8 is Z, so the process counts as gone.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A bin directory of its own: the CLI finds the server and the UI beside itself.
class Chain : public ::testing::Test {
 protected:
  // Runs once per suite, so the tests of a suite share one copy of the binaries. Proc inherits it
  // and fills the same static pointer again after Chain's tear-down has cleared it, or the other
  // way round.
  static void SetUpTestSuite() {
    bin_dir_ = new testing::TempDir();
    for (const char* p : {"quon_indexer", "quon_indexer_server", "quon_proc", "quon_indexer_ui"}) {
      fs::copy_file(bin(p), bin_dir_->file(p));
    }
  }
  static void TearDownTestSuite() {
    delete bin_dir_;
    bin_dir_ = nullptr;
  }

  void SetUp() override { fs::create_directories(home_); }
  // Also runs after a failed ASSERT, when a test may have left its supervisor up. SIGTERM rather
  // than SIGKILL lets the supervisor stop its children first. proc_ is null if the test never got
  // as far as start_proc().
  void TearDown() override {
    if (proc_ && proc_->running()) {
      proc_->signal(SIGTERM);
      proc_->wait(kMaxTestWaitTime);
    }
  }

  // The UI's web port is the kernel's choice: tests run side by side.
  testing::ProcessOptions options() const {
    // The supervisor and the CLI get the same environment, which is how both come to the same
    // sockets. HOME matters too: the supervisor keeps its state below it, so a second start in one
    // test finds what the first one left.
    testing::ProcessOptions o;
    o.env = {{"HOME", home_},
             {"QUON_SOCKET_DIR", sockets_},
             {"QUON_UI_LISTEN", "127.0.0.1:0"},
             {"PATH", "/usr/bin:/bin"},
             {"QUON_LOG", "debug"}};
    return o;
  }

  // May be called again in a test once the previous supervisor has ended: the new process is
  // launched before the old Subprocess object is replaced, and both use the same socket and home.
  void start_proc() {
    proc_ = std::make_unique<testing::Subprocess>(bin_dir_->file("quon_proc"), std::vector<std::string>{},
                                                  options());
    // Also ends when the process exits, so a supervisor that refuses to start fails at once with
    // its stderr instead of using up the whole wait.
    testing::eventually([&] { return !proc_->running() || can_connect(proc_socket_); });
    ASSERT_TRUE(can_connect(proc_socket_)) << proc_->stderr_so_far();
  }

  testing::ProcessResult stop_proc() {
    proc_->signal(SIGTERM);
    return proc_->wait(kMaxTestWaitTime);
  }

  // Blocks until the CLI exits. The result holds its exit code and both output streams.
  testing::ProcessResult cli(std::vector<std::string> args) {
    return testing::run_process(bin_dir_->file("quon_indexer"), args, options(), kCliBound);
  }

  // One JSON-RPC call; the whole reply object.
  json::Value call(const std::string& socket, const std::string& method, const json::Value& params) {
    json::Value req{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
    return raw_call(socket, http_post(json::to_compact(req).value())).body;
  }
  json::Value call(const std::string& method, const json::Value& params) {
    return call(proc_socket_, method, params);
  }

  json::Value status(const std::string& name = "quon_indexer") {
    return call("service.status", json::Value{{"name", name}})["result"];
  }

  // Polls the status until `pred` holds; the last status.
  template <class Pred>
  json::Value wait_for(Pred pred, const std::string& name = "quon_indexer") {
    // A time-out adds a non-fatal failure and still returns the last status, so the caller's own
    // checks run and show which fields were off.
    const auto end = std::chrono::steady_clock::now() + kMaxTestWaitTime;
    json::Value st;
    while (std::chrono::steady_clock::now() < end) {
      st = status(name);
      if (pred(st)) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "state not reached; last status " << st.dump();
    return st;
  }

  // Actions without a process have a null pid and are skipped, so the size of the result is the
  // number of actions that have one.
  std::vector<pid_t> action_pids(const json::Value& st) {
    std::vector<pid_t> out;
    for (const auto& a : st["actions"]) {
      if (a["pid"].is_number_integer()) out.push_back(a["pid"].get<pid_t>());
    }
    return out;
  }

  // An executable shell script in the test's directory.
  std::string script(const std::string& name, const std::string& body) {
    // The script needs its execute bit, since action.set refuses a file that is not executable.
    // Scripts here often end in `exec sleep 60`, which makes the sleep take over the shell's pid
    // instead of being a child of it.
    const std::string path = dir_.write_file(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
    return path;
  }

  static inline testing::TempDir* bin_dir_ = nullptr;
  // Must stay ahead of the paths below: members are initialized in the order they are declared,
  // and the paths are built from dir_.
  testing::TempDir dir_;
  std::string home_ = dir_.file("home");
  // Linux allows a Unix socket path about 108 bytes, and the temporary directory and the names
  // below already use part of that.
  std::string sockets_ = dir_.file("s");
  std::string proc_socket_ = sockets_ + "/quon_proc/rpc.sock";
  std::string server_socket_ = sockets_ + "/quon_indexer/rpc.sock";
  std::string ui_socket_ = sockets_ + "/quon_indexer/ui.sock";
  // Declared last and so destroyed first, while the directory its process works in still exists.
  std::unique_ptr<testing::Subprocess> proc_;
};

TEST_F(Chain, StartCrashRestartAndStopThroughTheCli) {
  start_proc();
  auto started = cli({"--start"});
  ASSERT_EQ(started.exit_code, 0) << started.err << proc_->stderr_so_far();
  EXPECT_THAT(
      started.out,
      MatchesRegex("quon_indexer started \\(pid: Some\\([0-9]+\\)\\)\nquon_indexer started successfully\n"));
  EXPECT_EQ(started.err, "");
  EXPECT_EQ(call(server_socket_, "rpc.health", json::Value::object())["result"]["status"], "ok");
  EXPECT_TRUE(call(ui_socket_, "rpc.health", json::Value::object()).contains("result"));
  auto st = status();
  EXPECT_EQ(st["state"], "running");
  // The service's pid is that of its server, the same one the CLI printed; the UI's pid appears
  // only among the actions.
  const pid_t server = st["pid"].get<pid_t>();
  EXPECT_THAT(started.out, HasSubstr("Some(" + std::to_string(server) + ")"));

  // A crash of the server: a new process, one restart counted, health back.
  ::kill(server, SIGKILL);
  // Asking for a different pid matters: a status read just after the kill may still show the old
  // process as running.
  st = wait_for([&](const json::Value& s) {
    return s["state"] == "running" && s["pid"].is_number_integer() && s["pid"].get<pid_t>() != server;
  });
  EXPECT_EQ(st["restarts"], 1);
  EXPECT_EQ(st["actions"][0]["restarts"], 1);
  EXPECT_EQ(st["actions"][0]["last_exit"], "killed by SIGKILL");
  EXPECT_EQ(call(server_socket_, "rpc.health", json::Value::object())["result"]["status"], "ok");
  // Collected after the restart, so the list has the new server's pid together with the UI's.
  const auto pids = action_pids(st);
  ASSERT_EQ(pids.size(), 2U);

  auto stopped = cli({"--stop"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "quon_indexer stopped\nquon_indexer stopped successfully\n");
  // Checked without polling: `--stop` may return only after both processes have ended and their
  // sockets are gone.
  for (pid_t p : pids) EXPECT_FALSE(alive(p)) << p;
  EXPECT_FALSE(fs::exists(server_socket_));
  EXPECT_FALSE(fs::exists(ui_socket_));
  // Stopping twice is not an error: the exit code stays 0 and only the first line of the output
  // differs.
  auto again = cli({"--stop"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "quon_indexer is already stopped\nquon_indexer stopped successfully\n");

  // The server's output went to its log.
  const auto logs =
      call("service.logs", json::Value{{"name", "quon_indexer"}, {"action", "quon_indexer_server"}});
  // The service is stopped by now, so this also shows that logs outlive the process that wrote
  // them.
  EXPECT_THAT(logs["result"]["actions"][0]["lines"].dump(), HasSubstr("listening on"));
  EXPECT_EQ(stop_proc().exit_code, 0);
  EXPECT_FALSE(fs::exists(proc_socket_));
}

TEST_F(Chain, SupervisorRestartKeepsDefinitionsAndSigtermStopsTheChildren) {
  start_proc();
  ASSERT_EQ(cli({"--start"}).exit_code, 0);
  const auto before = action_pids(status());
  ASSERT_EQ(before.size(), 2U);
  auto r = stop_proc();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("every supervised process has ended"));
  // No polling here either: the supervisor must not exit before its children have.
  for (pid_t p : before) EXPECT_FALSE(alive(p)) << p;
  EXPECT_FALSE(fs::exists(proc_socket_));

  // What should run runs again under the next supervisor.
  start_proc();
  // No `--start` was given to this supervisor. The definitions, and the fact that the service
  // should run, have to come from the state kept under home_.
  auto st = wait_for([](const json::Value& s) { return s["state"] == "running"; });
  const auto after = action_pids(st);
  EXPECT_EQ(after.size(), 2U);
  EXPECT_EQ(call("action.list", json::Value::object())["result"]["actions"].size(), 2U);

  // Killed outright, the supervisor takes its children with it.
  proc_->signal(SIGKILL);
  // SIGKILL gives the supervisor no chance to clean up, so its children end on their own time, and
  // the test polls for that. The loop after it names the pid that is left if the wait runs out.
  proc_->wait(kMaxTestWaitTime);
  testing::eventually(
      [&] { return std::none_of(after.begin(), after.end(), [](pid_t p) { return alive(p); }); });
  for (pid_t p : after) EXPECT_FALSE(alive(p)) << p;
}

TEST_F(Chain, KillOtherStopsAStrayHoldingTheServerSocket) {
  // A server started outside the supervisor, on the very socket path the supervised one needs but
  // with a data directory of its own.
  ServerProcess stray(server_socket_, dir_.file("stray-data"));
  ASSERT_TRUE(stray.wait_ready()) << stray.log();
  start_proc();
  auto started = cli({"--start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  auto end = stray.wait();
  // A term_signal of 0 with exit code 0 means the stray handled the request and exited by itself;
  // SIGKILL would show up as a signal.
  EXPECT_EQ(end.term_signal, 0) << "it was asked to stop, and did";
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(call(server_socket_, "rpc.health", json::Value::object())["result"]["status"], "ok");
  const auto logs =
      call("service.logs", json::Value{{"name", "quon_indexer"}, {"action", "quon_indexer_server"}});
  EXPECT_THAT(logs["result"]["actions"][0]["lines"].dump(), HasSubstr("that holds a socket of this action"));
  ASSERT_EQ(cli({"--stop"}).exit_code, 0);
}

// Definitions of the test's own, with short times.
class Proc : public Chain {
 protected:
  // The action goes first because service.set refuses a service that names an undefined action.
  // The service gets this one action, which is why tests read actions[0]. Using the same names
  // again replaces the earlier definitions.
  void define(const json::Value& spec, const std::string& service = "job") {
    auto r = call("action.set", json::Value{{"spec", spec}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    r = call("service.set", json::Value{{"config",
                                         {{"context_name", "test"},
                                          {"service", {{"name", service}, {"actions", {spec["name"]}}}}}}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
};

TEST_F(Proc, NeverHealthyExhaustsTheRetryPolicyAndSaysWhy) {
  start_proc();
  define(json::Value{
      {"name", "mute"},
      {"script", script("mute.sh", "echo waiting\nexec sleep 60\n")},
      {"health_checks",
       {{{"openrpc_socket", dir_.file("never.sock")},
         {"health_check_policy",
          {{"interval_ms", 100}, {"retries", 2}, {"start_period_ms", 200}, {"timeout_ms", 100}}}}}},
      {"retry_policy", {{"delay_ms", 50}, {"max_attempts", 1}}},
      {"stop_timeout_ms", 500}});
  // service.restart also starts a service that has not run yet. Its ok means the job was accepted,
  // not that the service became healthy: this one goes on to fail.
  auto r = call("service.restart", json::Value{{"name", "job"}});
  ASSERT_EQ(r["result"]["ok"], true) << r.dump();
  EXPECT_TRUE(r["result"]["job_id"].is_number_integer());
  EXPECT_NE(status("job")["state"], "failed") << "not before the checks ran";
  auto st = wait_for([](const json::Value& s) { return s["state"] == "failed"; }, "job");
  // max_attempts 1 allows one restart after the first run, so the script runs twice before the
  // service is failed with a count of 1.
  EXPECT_EQ(st["restarts"], 1);
  const std::string reason = st["reason"].get<std::string>();
  EXPECT_THAT(reason,
              HasSubstr("unhealthy: Connection error: Failed to connect to " + dir_.file("never.sock")));
  EXPECT_THAT(reason, HasSubstr("retry policy exhausted after 1 restart(s)"));
  // Failed means no process left running.
  wait_for([](const json::Value& s) { return s["actions"][0]["pid"].is_null(); }, "job");
  // The action's log mixes the script's output with the supervisor's own lines: "waiting" is
  // echoed by the script, "failed: unhealthy" is not.
  const auto logs =
      call("service.logs", json::Value{{"name", "job"}})["result"]["actions"][0]["lines"].dump();
  EXPECT_THAT(logs, HasSubstr("waiting"));
  EXPECT_THAT(logs, HasSubstr("failed: unhealthy"));

  // A start time-out ends it whatever retries remain.
  define(
      json::Value{{"name", "mute"},
                  {"script", script("mute.sh", "exec sleep 60\n")},
                  {"health_checks",
                   {{{"tcp_port", 1}, {"health_check_policy", {{"interval_ms", 50}, {"timeout_ms", 50}}}}}},
                  {"retry_policy", {{"delay_ms", 10}, {"max_attempts", 1000}, {"start_timeout_ms", 400}}}});
  // The retries cannot run out first: 1000 restarts with a delay of 10 ms take at least 10 s, far
  // beyond the 400 ms limit. The service was already failed from the first half, so it is the
  // reason checked below that tells the two failures apart.
  call("service.restart", json::Value{{"name", "job"}});
  st = wait_for([](const json::Value& s) { return s["state"] == "failed"; }, "job");
  EXPECT_THAT(st["reason"].get<std::string>(), HasSubstr("not healthy within start_timeout_ms 400 ms"));
}

TEST_F(Proc, StopEscalatesToKillAndTakesTheWholeGroup) {
  start_proc();
  // The script ignores SIGTERM, and an ignored signal stays ignored in the programs it starts, so
  // the background sleep is deaf to it as well. Only a SIGKILL to the whole group ends both.
  const std::string child_pid = dir_.file("child.pid");
  define(json::Value{{"name", "stubborn"},
                     {"script", script("stubborn.sh", "trap '' TERM\nsleep 60 &\necho $! > " + child_pid +
                                                          "\necho ready\nwhile :; do sleep 1; done\n")},
                     {"stop_signal", "SIGTERM"},
                     {"stop_timeout_ms", 1500}});
  call("service.restart", json::Value{{"name", "job"}});
  wait_for([](const json::Value& s) { return s["state"] == "running"; }, "job");
  // With no health check, "running" does not mean the script has got past its trap line. The pid
  // file is written after the trap, so its content proves SIGTERM is already ignored. The size is
  // checked because the shell creates the file before echo fills it.
  testing::eventually([&] { return fs::exists(child_pid) && fs::file_size(child_pid) > 0; });
  std::ifstream in(child_pid);
  pid_t grandchild = 0;
  in >> grandchild;
  // Without a real pid the last check would pass for nothing: there is no /proc/0, so alive(0) is
  // false.
  ASSERT_GT(grandchild, 0);
  auto r = call("service.stop", json::Value{{"name", "job"}});
  EXPECT_EQ(r["result"]["ok"], true);
  EXPECT_TRUE(r["result"]["cancelled"].is_number_integer());
  // The time-out is long enough that the state is seen before the kill, on a loaded machine too.
  EXPECT_EQ(status("job")["state"], "stopping");
  // A stop that was asked for ends as "exited", not "failed", even when it took SIGKILL.
  auto st = wait_for([](const json::Value& s) { return s["state"] == "exited"; }, "job");
  EXPECT_EQ(st["actions"][0]["last_exit"], "killed by SIGKILL");
  // Killed with the group; its new parent may take a moment to reap it.
  EXPECT_TRUE(testing::eventually([&] { return !alive(grandchild); }));
  const auto logs =
      call("service.logs", json::Value{{"name", "job"}, {"lines", 50}})["result"]["actions"][0]["lines"]
          .dump();
  EXPECT_THAT(logs, HasSubstr("did not stop within 1500 ms of SIGTERM; SIGKILL"));
}

TEST_F(Proc, BadRecordsAndUnknownNamesGetClearErrors) {
  start_proc();
  const std::string ok = script("ok.sh", "exec sleep 60\n");
  const std::string not_exec = dir_.write_file("plain.txt", "text");
  struct Case {
    json::Value spec;
    const char* message;
  };
  // Each row has one fault, and the other members are valid, so the message can only be about that
  // one. Where a member is at fault the text starts with its path in the request, as in
  // spec.retry_policy.delay_ms.
  const Case cases[] = {
      {{{"name", "a"}, {"script", "bin/x"}}, "spec.script: must be an absolute path"},
      {{{"name", "a"}, {"script", not_exec}}, "is not an executable file"},
      {{{"name", "a"}, {"script", ok}, {"stop_signal", "SIGNOPE"}},
       "spec.stop_signal: unknown signal \"SIGNOPE\""},
      {{{"name", "a"}, {"script", ok}, {"stop_timeout_ms", -1}},
       "spec.stop_timeout_ms: must not be negative"},
      {{{"name", "a"}, {"script", ok}, {"retry_policy", {{"delay_ms", "2s"}}}},
       "spec.retry_policy.delay_ms: expected an integer, found string"},
      {{{"name", "a"}, {"script", ok}, {"schedule_policy", {{"cron", "* * * * *"}}}},
       "spec.schedule_policy: not supported"},
      {{{"name", "a"}, {"script", ok}, {"tty", true}}, "spec.tty: not supported"},
      {{{"name", "a"}, {"script", ok}, {"restart", "always"}}, "spec.restart: unknown member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.dump());
    auto r = call("action.set", json::Value{{"spec", c.spec}});
    ASSERT_TRUE(r.contains("error")) << r.dump();
    // -32602 is JSON-RPC's code for invalid parameters. An unknown service name gets -32001
    // instead, from the range left to servers for errors of their own.
    EXPECT_EQ(r["error"]["code"], -32602);
    EXPECT_THAT(r["error"]["message"].get<std::string>(), HasSubstr(c.message));
  }
  auto r =
      call("service.set",
           json::Value{
               {"config", {{"context_name", "core"}, {"service", {{"name", "s"}, {"actions", {"ghost"}}}}}}});
  EXPECT_EQ(r["error"]["code"], -32602);
  EXPECT_THAT(r["error"]["message"].get<std::string>(), HasSubstr("action \"ghost\" is not defined"));
  for (const char* method : {"service.status", "service.restart", "service.stop", "service.logs"}) {
    SCOPED_TRACE(method);
    r = call(method, json::Value{{"name", "nobody"}});
    EXPECT_EQ(r["error"]["code"], -32001);
    EXPECT_EQ(r["error"]["message"], "service \"nobody\" not found");
  }
}

// An action's log is a file with a suffix in a directory named after the service, as in
// logs/job/theirs.log. Linux allows 255 bytes for one file name, so the action's name must be
// shorter than that, while the service's may use all 255.
TEST_F(Proc, NamesWhoseLogFilesCannotExistAreRefused) {
  start_proc();
  const std::string ok = script("ok.sh", "echo output-kept\nexec sleep 60\n");
  struct Case {
    std::string name;
    const char* message;  // empty: accepted
  };
  // The lengths sit on both sides of the limit: 249 passes, 250 does not. The explicit 8 keeps the
  // NUL inside the string (3 + 1 + 4 bytes); without it the name would end at "nul".
  const Case cases[] = {
      {std::string(249, 'a'), ""},
      {"with space.and dots", ""},
      {std::string(250, 'b'), "spec.name: is 250 bytes, at most 249 are allowed"},
      {std::string(300, 'c'), "spec.name: is 300 bytes, at most 249 are allowed"},
      {std::string("nul\0byte", 8), "spec.name: must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    // Only the length is traced, as the names are very long or hold a NUL.
    SCOPED_TRACE(std::to_string(c.name.size()) + " bytes");
    auto r = call("action.set", json::Value{{"spec", {{"name", c.name}, {"script", ok}}}});
    if (*c.message != '\0') {
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["error"]["code"], -32602);
      EXPECT_THAT(r["error"]["message"].get<std::string>(), HasSubstr(c.message));
      continue;
    }
    ASSERT_TRUE(r.contains("result")) << r.dump();
    // An accepted name gets its output kept where service.logs finds it.
    define(json::Value{{"name", c.name}, {"script", ok}, {"stop_timeout_ms", 500}});
    call("service.restart", json::Value{{"name", "job"}});
    EXPECT_TRUE(testing::eventually([&] {
      return call("service.logs", json::Value{{"name", "job"}})["result"]["actions"][0]["lines"].dump().find(
                 "output-kept") != std::string::npos;
    }));
    // The rounds share the service "job", so it has to have ended before the next name is put into
    // it.
    call("service.stop", json::Value{{"name", "job"}});
    wait_for([](const json::Value& s) { return s["state"] == "exited"; }, "job");
  }
  auto r = call(
      "service.set",
      json::Value{{"config", {{"context_name", "test"}, {"service", {{"name", std::string(256, 's')}}}}}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], -32602);
  EXPECT_THAT(r["error"]["message"].get<std::string>(),
              HasSubstr("config.service.name: is 256 bytes, at most 255 are allowed"));
}

// A state that runs a program of someone else's choosing, as the supervisor's user.
TEST_F(Proc, AStateDirectoryAnotherUserControlsIsRefusedAtStart) {
  const std::string marker = dir_.file("their-program-ran");
  const std::string own_state = home_ + "/quon/var/data/quon_proc";
  start_proc();
  define(json::Value{{"name", "theirs"},
                     {"script", script("theirs.sh", "touch " + marker + "\nexec sleep 60\n")},
                     {"stop_timeout_ms", 500}});
  call("service.restart", json::Value{{"name", "job"}});
  // Shows that this state does launch the program when it is used. Without that, the marker's
  // absence in the cases below would prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(marker); })) << "the state runs the program";
  // Stopping the supervisor does not stop the service for good: the saved state still says it
  // should run, and the copies made below inherit that.
  ASSERT_EQ(stop_proc().exit_code, 0);
  const std::string outside = dir_.write_file("root-only", "kept\n");
  ::chmod(outside.c_str(), 0600);

  // `plant` alters a fresh copy of the state. The expected message is the copy's directory, then
  // `path`, then `reason`; an empty `path` means the directory itself is named.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    std::string path;  // relative to the planted directory
    const char* reason;
    bool needs_root = false;
  };
  const std::vector<Case> cases{
      {"writable by everyone", [](const std::string& d) { ::chmod(d.c_str(), 01777); }, "",
       "is writable by its group or others (mode 1777)"},
      {"made by another user",
       [](const std::string& d) {
         for (const auto& e : fs::recursive_directory_iterator(d)) ::lchown(e.path().c_str(), 65534, 65534);
         ::lchown(d.c_str(), 65534, 65534);
       },
       "", "is owned by uid 65534", true},
      {"a log linked to a file elsewhere",
       [&](const std::string& d) {
         // The old log has to go first, since create_symlink fails on an existing name.
         fs::remove(d + "/logs/job/theirs.log");
         fs::create_symlink(outside, d + "/logs/job/theirs.log");
       },
       "/logs/job/theirs.log", "is a symbolic link; not following it"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving files to another uid takes root; for other users the case is passed over and the rest
    // still run.
    if (c.needs_root && ::geteuid() != 0) continue;
    const std::string planted = dir_.file("planted" + std::to_string(n++));
    fs::copy(own_state, planted, fs::copy_options::recursive);
    // The copied lock file belongs to the first supervisor's run and should play no part in the
    // refusal.
    fs::remove(planted + "/lock");
    c.plant(planted);
    // Left over from the first run, the marker would end the wait below at once and fail the check
    // that nothing ran.
    fs::remove(marker);
    testing::Subprocess p(bin_dir_->file("quon_proc"), {"--state-dir", planted}, options());
    // Ends on either outcome: the expected exit, or the program having run. In the second case the
    // supervisor is still up and needs SIGTERM before wait() can return.
    testing::eventually([&] { return !p.running() || fs::exists(marker); });
    if (p.running()) p.signal(SIGTERM);
    const auto r = p.wait(kMaxTestWaitTime);
    EXPECT_NE(r.exit_code, 0);
    // For the symlink case as root, the third directory made, this looks for
    // "<dir>/planted2/logs/job/theirs.log is a symbolic link; not following it".
    EXPECT_THAT(r.err, HasSubstr(planted + c.path + " " + c.reason));
    EXPECT_THAT(r.err, HasSubstr("not using the state directory " + planted));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(proc_socket_));
    // The linked file must still have its first line, so no log was started afresh through the
    // link.
    std::ifstream in(outside);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "kept");
  }
}

TEST_F(Proc, ALogDirectoryOthersMayWriteIsNotWrittenTo) {
  start_proc();
  // Made after the start-up check, before the first launch makes it.
  const std::string logs = home_ + "/quon/var/data/quon_proc/logs";
  fs::create_directories(logs + "/job");
  ::chmod((logs + "/job").c_str(), 0777);
  define(json::Value{{"name", "talker"},
                     {"script", script("talker.sh", "echo hello\nexec sleep 60\n")},
                     {"stop_timeout_ms", 500}});
  call("service.restart", json::Value{{"name", "job"}});
  // The action runs all the same; what is given up is its output, and proc.info reports that as a
  // problem.
  wait_for([](const json::Value& s) { return s["state"] == "running"; }, "job");
  const auto problems = call("proc.info", json::Value::object())["result"]["problems"].dump();
  EXPECT_THAT(problems, HasSubstr("the output of job/talker is not kept: " + logs +
                                  "/job is writable by its group or others (mode 0777)"));
  EXPECT_FALSE(fs::exists(logs + "/job/talker.log"));
  EXPECT_EQ(call("service.stop", json::Value{{"name", "job"}})["result"]["ok"], true);
  wait_for([](const json::Value& s) { return s["state"] == "exited"; }, "job");
}

TEST_F(Proc, AnotherUsersConnectionGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start_proc();
  // Even with the directories opened up, the peer's uid is checked.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(sockets_.c_str(), 0755);
  ::chmod((sockets_ + "/quon_proc").c_str(), 0755);
  ::chmod(proc_socket_.c_str(), 0666);
  // The child leaves through _exit on every path, so it does not return into the test runner or
  // destroy the parent's fixture.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the process is no longer root and may not change its gid.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    testing::RawClient c(proc_socket_);
    if (!c.connected()) ::_exit(4);
    c.send(http_post(R"({"jsonrpc":"2.0","method":"service.list","params":{},"id":1})"));
    ::_exit(c.read_all().empty() ? 0 : 1);
  }
  // Hides the fixture's status() for the rest of this test.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Rules out death by a signal, for which WEXITSTATUS has no meaning.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another user got an answer; 4: it could not even connect";
  // The same request from the supervisor's own user is answered, so the silence was about who
  // asked and not a supervisor that had died.
  EXPECT_TRUE(call("service.list", json::Value::object()).contains("result"));
}

}  // namespace
}  // namespace quon::integration
