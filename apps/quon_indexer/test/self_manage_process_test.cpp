// --start and --stop as a user runs them: the real binary against a fake supervisor found
// through QUON_PROC_SOCKET (or HOME).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <quon/testing/fake_rpc_server.hpp>
#include <quon/testing/subprocess.hpp>
#include <quon/testing/temp_dir.hpp>

namespace {

using quon::json::Value;
using quon::testing::Answer;
using quon::testing::FakeRpcServer;
using quon::testing::ProcessOptions;
using quon::testing::ProcessResult;
using quon::testing::run_process;
using ::testing::ElementsAre;

const std::string kBinDir = QUON_BIN_DIR;
// Built from kBinDir, so it has to stay below it: globals in one file are initialised from top to
// bottom.
const std::string kCli = kBinDir + "/quon_indexer";

// A service.status result that holds the state alone, without a pid.
Answer status(const char* state) {
  return Answer::result(Value{{"state", state}});
}

// Runs the real binary in a controlled setting. QUON_SOCKET_DIR supplies the /run/q paths expected
// in the registrations, and the nonexistent HOME keeps a fallback to the home directory from
// reaching a real supervisor.
ProcessResult run_cli(const std::vector<std::string>& args, const std::string& proc_socket) {
  ProcessOptions o;
  o.env = {{"QUON_PROC_SOCKET", proc_socket}, {"QUON_SOCKET_DIR", "/run/q"}, {"HOME", "/nonexistent"}};
  o.cwd = "/";  // paths must come from the executable, not from here
  return run_process(kCli, args, o);
}

// A supervisor that accepts every registration.
void accept_registrations(FakeRpcServer& s) {
  // service.status is left out on purpose: each test supplies the states that steer its own run.
  s.on("action.set", Answer::result(Value{{"ok", true}}));
  s.on("service.set", Answer::result(Value{{"ok", true}}));
  s.on("service.restart", Answer::result(Value{{"job_id", 1}, {"ok", true}}));
  s.on("service.stop", Answer::result(Value{{"cancelled", 1}, {"ok", true}}));
}

TEST(SelfManage, NoSupervisorListening) {
  quon::testing::TempDir dir;
  // The directory exists but the socket file was never made, so connecting fails with ENOENT, the
  // "os error 2" in the expected text.
  const std::string missing = dir.file("rpc.sock");
  const std::string cause = "failed to connect to default socket " + missing +
                            ": Connection error: Failed to connect to " + missing +
                            ": No such file or directory (os error 2)\n";
  for (const auto& [flag, prefix] : {std::pair{"--start", "Failed to start quon_indexer: "},
                                     std::pair{"--stop", "Failed to stop quon_indexer: "}}) {
    SCOPED_TRACE(flag);
    const ProcessResult r = run_cli({flag}, missing);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, prefix + cause);
  }
}

TEST(SelfManage, StartRegistersBothComponentsAndWaitsForRunning) {
  FakeRpcServer server;
  accept_registrations(server);
  // "created" is not yet a final state, so the command has to ask again. The second answer ends
  // the wait, and its pid shows up in the output as Some(4242).
  server.on_sequence("service.status",
                     {status("created"), Answer::result(Value{{"state", "running"}, {"pid", 4242}})});
  // --socket plays no part in --start.
  const ProcessResult r = run_cli({"--start", "--socket", "/nowhere.sock"}, server.socket_path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "quon_indexer started (pid: Some(4242))\nquon_indexer started successfully\n");
  EXPECT_EQ(r.err, "");
  // The order matters: both actions are registered before the service that refers to them by name,
  // and the restart comes before the polling.
  EXPECT_THAT(server.methods(), ElementsAre("action.set", "action.set", "service.set", "service.restart",
                                            "service.status", "service.status"));
  const auto reqs = server.requests();
  // Guards the indexing below, which reaches reqs[5]. Request ids count from 1, so reqs[3] carries
  // id 4 and reqs[5] carries id 6.
  ASSERT_EQ(reqs.size(), 6u);
  // The registered script path must be the resolved one, whatever symlinks or relative parts
  // kBinDir contains.
  const std::string bin = std::filesystem::canonical(kBinDir).string();
  EXPECT_EQ(
      reqs[0].body,
      R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"env":{"QUON_LOG":"info"},)"
      R"("health_checks":[{"action":"quon_indexer_server","health_check_policy":{"interval_ms":2000,)"
      R"("retries":3,"start_period_ms":5000,"timeout_ms":5000},"openrpc_socket":"/run/q/quon_indexer/rpc.sock"}],)"
      R"("interpreter":"exec","is_process":true,"kill_other":{"socket":["/run/q/quon_indexer/rpc.sock"]},)"
      R"("name":"quon_indexer_server","retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,)"
      R"("max_delay_ms":60000,"start_timeout_ms":60000},"script":")" +
          bin + R"(/quon_indexer_server","stop_signal":"SIGTERM","stop_timeout_ms":10000}},"id":1})");
  EXPECT_EQ(reqs[1].params["spec"]["name"], "quon_indexer_ui");
  EXPECT_EQ(reqs[1].params["spec"]["script"], bin + "/quon_indexer_ui");
  // Compared as parsed JSON, unlike the first request, so key order and the escaping of the dash
  // make no difference here.
  EXPECT_EQ(reqs[2].params, Value::parse(R"({"config":{"context_name":"core","service":{"actions":)"
                                         R"(["quon_indexer_server","quon_indexer_ui"],"class":"user",)"
                                         R"("description":"Quon Indexer \u2014 full-text search server and )"
                                         R"(admin UI","name":"quon_indexer","status":"start"}}})"));
  EXPECT_EQ(reqs[3].body,
            R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"quon_indexer"},"id":4})");
  EXPECT_EQ(reqs[5].body,
            R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"quon_indexer"},"id":6})");
}

TEST(SelfManage, StopTable) {
  struct Case {
    const char* label;
    // One answer per service.status call. In the second row, the first "running" leads to
    // service.stop, the next keeps the wait going and "halted" ends it. In the first row "exited"
    // comes at once, so no stop is sent.
    std::vector<Answer> statuses;
    std::string out;
    std::vector<std::string> methods;
  };
  const std::vector<Case> cases = {
      {"already stopped",
       {status("exited")},
       "quon_indexer is already stopped\nquon_indexer stopped successfully\n",
       {"service.status"}},
      {"running, then exited",
       {status("running"), status("running"), status("halted")},
       "quon_indexer stopped\nquon_indexer stopped successfully\n",
       {"service.status", "service.stop", "service.status", "service.status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new server for each row, so methods() holds the calls of that row alone.
    FakeRpcServer server;
    accept_registrations(server);
    server.on_sequence("service.status", c.statuses);
    const ProcessResult r = run_cli({"--stop"}, server.socket_path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.methods(), c.methods);
  }
}

TEST(SelfManage, FailuresPrintOneLineAndExitWithOne) {
  struct Case {
    const char* label;
    const char* flag;
    // The call that gets the failing answer; the others keep their good ones.
    const char* method;
    Answer answer;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"service.set refused", "--start", "service.set", Answer::error(-32000, "nope"), "",
       "Failed to start quon_indexer: service_set failed for quon_indexer: RPC error -32000: nope\n"},
      {"start-up failed", "--start", "service.status", status("failed"), "",
       "Failed to start quon_indexer: quon_indexer: startup failed \u2014 state 'failed'\n"},
      {"stop refused", "--stop", "service.stop", Answer::error(-32001, "busy", Value{{"why", "x"}}), "",
       "Failed to stop quon_indexer: service_stop failed for quon_indexer: RPC error -32001: busy "
       "(data: {\"why\":\"x\"})\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRpcServer server;
    accept_registrations(server);
    server.on("service.status", status("running"));
    // Set after the defaults, because a row may replace one of them: the start-up failure
    // overrides service.status itself.
    server.on(c.method, c.answer);
    const ProcessResult r = run_cli({c.flag}, server.socket_path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // A stop whose exit wait sees a failure.
  FakeRpcServer server;
  accept_registrations(server);
  // "running" lets the stop request go out; "error" then arrives during the wait and must end it
  // as a failure, not as a stopped service.
  server.on_sequence("service.status", {status("running"), status("error")});
  const ProcessResult r = run_cli({"--stop"}, server.socket_path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to stop quon_indexer: quon_indexer: stop failed \u2014 state 'error'\n");
}

// Without QUON_PROC_SOCKET in its options, the command has to find the supervisor under HOME, at
// quon/var/sockets/quon_proc/rpc.sock.
TEST(SelfManage, DefaultSocketUnderHome) {
  quon::testing::TempDir home;
  // The socket's directory has to exist before the server can bind there.
  std::filesystem::create_directories(home.path() / "quon/var/sockets/quon_proc");
  FakeRpcServer server((home.path() / "quon/var/sockets/quon_proc/rpc.sock").string());
  // "halted" already counts as stopped, so this one answer is enough and service.stop needs none.
  server.on("service.status", status("halted"));
  ProcessOptions o;
  o.env = {{"HOME", home.path().string()}};
  const ProcessResult r = run_process(kCli, {"--stop"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "quon_indexer is already stopped\nquon_indexer stopped successfully\n");
}

}  // namespace
