// quon_indexer_ctl status and logs against a real supervisor running the real server and UI.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>

#include "harness.hpp"

namespace quon::integration {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Past the CLI's own 60-second start time-out, so that a slow start shows as its message.
constexpr auto kCliBound = kMaxTestWaitTime + std::chrono::seconds(30);

// A TCP port of 127.0.0.1 held for the test's lifetime.
class HeldPort {
 public:
  // The port number is left at zero, so bind lets the kernel pick a free one and getsockname reads
  // back which. Listening matters as well as binding: a listening socket makes another process's
  // bind to the same address and port fail with "Address already in use". On failure errno goes
  // into a non-fatal test failure, since a constructor cannot use the ASSERT macros, and port()
  // stays 0.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot hold a port: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() {
    // Also reached when a step after socket() failed, so a half-made descriptor is closed too.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to something else.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs the real programs against a private home and socket directory. A test picks how much to
// bring up: nothing, the supervisor alone (start_proc), or the supervisor with the server and UI
// (start_chain). It then compares what the control tool prints with what the supervisor answers
// over its own socket.
class CtlStatus : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_); }
  void TearDown() override {
    // SIGTERM stops what the supervisor runs, then the supervisor.
    if (proc_ && proc_->running()) {
      proc_->signal(SIGTERM);
      proc_->wait(kMaxTestWaitTime);
    }
  }

  // The UI's web port is the kernel's choice: tests run side by side.
  testing::ProcessOptions options() const {
    // The supervisor, the CLI and the control tool are all given this same environment; a
    // different QUON_SOCKET_DIR in one of them would have it look for the others' sockets in the
    // wrong place.
    testing::ProcessOptions o;
    o.env = {{"HOME", home_},
             {"QUON_SOCKET_DIR", sockets_},
             {"QUON_UI_LISTEN", "127.0.0.1:0"},
             {"PATH", "/usr/bin:/bin"}};
    return o;
  }

  void start_proc() {
    proc_ = std::make_unique<testing::Subprocess>(bin("quon_proc"), std::vector<std::string>{}, options());
    // Stops waiting as soon as the supervisor exits, not just when it accepts connections. The
    // check below tells the two apart, so an early death is reported at once with its stderr.
    testing::eventually([&] { return !proc_->running() || can_connect(proc_socket_); });
    ASSERT_TRUE(can_connect(proc_socket_)) << proc_->stderr_so_far();
  }

  void start_chain() {
    start_proc();
    auto started = testing::run_process(bin("quon_indexer"), {"--start"}, options(), kCliBound);
    ASSERT_EQ(started.exit_code, 0) << started.err << proc_->stderr_so_far();
  }

  // Hands back the exit code unchecked, because several tests expect 1 from it.
  testing::ProcessResult ctl(std::vector<std::string> args) {
    return testing::run_process(bin("quon_indexer_ctl"), args, options());
  }
  testing::ProcessResult cli(std::vector<std::string> args) {
    return testing::run_process(bin("quon_indexer"), args, options());
  }

  // Talks JSON-RPC to the supervisor directly, past the tools under test. The whole reply is
  // returned, so a caller can tell a "result" from an error.
  json::Value call(const std::string& method, const json::Value& params) {
    json::Value req{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
    return raw_call(proc_socket_, http_post(json::to_compact(req).value())).body;
  }
  json::Value service_status() {
    return call("service.status", json::Value{{"name", "quon_indexer"}})["result"];
  }

  // Members are initialized in the order declared, and each path here is built from one above it,
  // so the order must stay. proc_ comes last and is therefore destroyed first, before the
  // directory it runs in; it is null in a test that starts no supervisor.
  testing::TempDir dir_;
  std::string home_ = dir_.file("home");
  std::string sockets_ = dir_.file("s");
  std::string proc_socket_ = sockets_ + "/quon_proc/rpc.sock";
  std::unique_ptr<testing::Subprocess> proc_;
};

TEST_F(CtlStatus, ShowsTheRunningChainItsHealthAndDatabasesAsTextAndJson) {
  start_chain();
  ASSERT_EQ(cli({"db", "create", "notes"}).exit_code, 0);
  ASSERT_EQ(cli({"doc", "add", "notes", R"({"id":"1","title":"Hello","body":"status"})"}).exit_code, 0);
  // Taken before status runs, so the pids expected below hold only while no component restarts in
  // between; the restart count of 0 in the pattern checks the same thing.
  const json::Value st = service_status();

  auto text = ctl({"status"});
  EXPECT_EQ(text.exit_code, 0) << text.out << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_THAT(text.out, HasSubstr("service     quon_indexer: running\n"));
  for (const auto& a : st["actions"]) {
    // MatchesRegex must match the whole output, so the (.|\n)* at both ends takes up the other
    // lines. For an action "quon_indexer_ui" with pid 4242, a line such as "  quon_indexer_ui
    // running  4242  0  3s  healthy" matches.
    EXPECT_THAT(text.out,
                MatchesRegex("(.|\n)*\n  " + a["name"].get<std::string>() + " +running +" +
                             std::to_string(a["pid"].get<int>()) + " +0 +[0-9]+s +healthy\n(.|\n)*"));
  }
  EXPECT_THAT(text.out, HasSubstr("server      healthy (" + sockets_ + "/quon_indexer/rpc.sock)\n"));
  EXPECT_THAT(text.out, HasSubstr("ui          healthy (" + sockets_ + "/quon_indexer/ui.sock)\n"));
  // Nothing follows the table in this pattern, so the list of databases must end the output.
  EXPECT_THAT(text.out,
              MatchesRegex("(.|\n)*databases   1\n  NAME +DOCUMENTS +SIZE\n  notes +1 +[0-9.]+ [KM]iB\n"));

  auto js = ctl({"status", "--json"});
  EXPECT_EQ(js.exit_code, 0) << js.err;
  auto parsed = json::parse(js.out);
  ASSERT_TRUE(parsed) << js.out;
  const json::Value& r = *parsed;
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["supervisor"]["reachable"], true);
  EXPECT_EQ(r["supervisor"]["socket"], proc_socket_);
  EXPECT_TRUE(r["supervisor"]["pid"].is_number_integer());
  // Fatal, unlike the checks around it, because the lines below index into the array.
  ASSERT_EQ(r["services"].size(), 1u);
  EXPECT_EQ(r["services"][0]["name"], "quon_indexer");
  EXPECT_EQ(r["services"][0]["should_run"], true);
  ASSERT_EQ(r["services"][0]["actions"].size(), 2u);
  for (const auto& a : r["services"][0]["actions"]) {
    SCOPED_TRACE(a.dump());
    EXPECT_EQ(a["state"], "running");
    EXPECT_TRUE(a["pid"].is_number_integer());
    EXPECT_EQ(a["restarts"], 0);
    EXPECT_GE(a["uptime_seconds"].get<std::int64_t>(), 0);
    EXPECT_EQ(a["healthy"], true);
    EXPECT_TRUE(a["reason"].is_null());
    EXPECT_THAT(a["log"].get<std::string>(), HasSubstr("/logs/quon_indexer/"));
    EXPECT_FALSE(a.contains("last_lines")) << "only a failed component carries its log";
  }
  EXPECT_EQ(r["server"]["healthy"], true);
  EXPECT_EQ(r["ui"]["healthy"], true);
  ASSERT_EQ(r["databases"].size(), 1u);
  EXPECT_EQ(r["databases"][0]["name"], "notes");
  EXPECT_EQ(r["databases"][0]["documents"], 1);
  EXPECT_GT(r["databases"][0]["disk_bytes"].get<std::int64_t>(), 0);

  // Stopped on request: not ok, and the server is not reachable.
  ASSERT_EQ(cli({"--stop"}).exit_code, 0);
  // The supervisor still runs here and only its service is stopped, so the service line is still
  // filled in, while what comes from the server itself is reported as unknown rather than as zero
  // databases.
  auto stopped = ctl({"status"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_THAT(stopped.out, HasSubstr("service     quon_indexer: exited (not meant to run)\n"));
  EXPECT_THAT(stopped.out, HasSubstr("server      not healthy: Connection error: Failed to connect to"));
  EXPECT_THAT(stopped.out, HasSubstr("databases   unknown: the server is not reachable\n"));
}

TEST_F(CtlStatus, LogsPrintsTheTailAndFollowsWhatIsAppended) {
  start_chain();
  auto one = ctl({"logs", "server", "-n", "1"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  // Exactly one newline also means that a single log gets no "==>" heading line; the headings are
  // expected below, where two logs are printed.
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1) << one.out;

  auto both = ctl({"logs", "-n", "3"});
  EXPECT_EQ(both.exit_code, 0) << both.err;
  EXPECT_THAT(both.out, HasSubstr("==> quon_indexer_server ("));
  EXPECT_THAT(both.out, HasSubstr("==> quon_indexer_ui ("));
  // The text includes the version, so it has to change along with the one the UI reports. The line
  // must also be among the last three of the UI's log.
  EXPECT_THAT(both.out, HasSubstr("quon_indexer_ui 0.1.3 listening on"));

  testing::Subprocess follow(bin("quon_indexer_ctl"), {"logs", "server", "-n", "1", "-f"}, options());
  // Waits for the tail to be printed before the database is created. Otherwise the new line could
  // arrive as part of the tail and the test would pass without -f following anything.
  ASSERT_TRUE(testing::eventually([&] { return !follow.stdout_so_far().empty(); }));
  EXPECT_THAT(follow.stdout_so_far(), Not(HasSubstr("created database films")));
  ASSERT_EQ(cli({"db", "create", "films"}).exit_code, 0);
  EXPECT_TRUE(testing::eventually([&] {
    return follow.stdout_so_far().find("created database films") != std::string::npos;
  })) << follow.stdout_so_far();
  EXPECT_TRUE(follow.running()) << "-f goes on until interrupted";
  follow.signal(SIGTERM);
  follow.wait(kMaxTestWaitTime);

  auto unknown = ctl({"logs", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("action \"nope\" is not an action of service \"quon_indexer\""));
}

// The UI cannot listen: status names the failed component, the supervisor's reason and the UI's
// own last words, which say why.
TEST_F(CtlStatus, AFailedComponentShowsTheReasonAndItsLastLogLines) {
  HeldPort taken;
  // The supervisor alone, as this test defines its own service with the UI as its one action.
  start_proc();
  // The action's own QUON_UI_LISTEN has to win over the fixture's port 0, or the UI would find a
  // free port and start. One attempt after 10 ms brings the failed state quickly.
  const json::Value spec{{"name", "quon_indexer_ui"},
                         {"script", bin("quon_indexer_ui")},
                         {"env", {{"QUON_UI_LISTEN", "127.0.0.1:" + std::to_string(taken.port())}}},
                         {"retry_policy", {{"delay_ms", 10}, {"max_attempts", 1}}}};
  ASSERT_TRUE(call("action.set", json::Value{{"spec", spec}}).contains("result"));
  ASSERT_TRUE(call("service.set",
                   json::Value{{"config",
                                {{"context_name", "core"},
                                 {"service", {{"name", "quon_indexer"}, {"actions", {"quon_indexer_ui"}}}}}}})
                  .contains("result"));
  ASSERT_EQ(call("service.restart", json::Value{{"name", "quon_indexer"}})["result"]["ok"], true);
  // The restart answers ok although the UI cannot listen; the failure shows once the retry policy
  // is used up, hence the polling.
  ASSERT_TRUE(testing::eventually([&] { return service_status()["state"] == "failed"; }))
      << service_status().dump();

  auto text = ctl({"status"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_THAT(text.out, HasSubstr("service     quon_indexer: failed\n"));
  // The columns are those of a running component: state, pid, restarts, uptime and health. A
  // failed one has a dash for pid, uptime and health, and its single retry counts as 1 restart.
  EXPECT_THAT(text.out,
              MatchesRegex("(.|\n)*\n  quon_indexer_ui +failed +- +1 +- +-\n    reason: [^\n]*retry policy "
                           "exhausted[^\n]*\n    last lines of [^\n]*quon_indexer_ui.log:\n(.|\n)*"));
  // Finding the held port in the message shows that the UI failed on that address and not for some
  // other reason.
  EXPECT_THAT(text.out, MatchesRegex("(.|\n)*cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
                                     ":[^\n]*Address already in use(.|\n)*"));

  auto js = ctl({"status", "--json"});
  auto r = json::parse(js.out);
  ASSERT_TRUE(r) << js.out;
  EXPECT_EQ((*r)["ok"], false);
  const json::Value& ui = (*r)["services"][0]["actions"][0];
  EXPECT_EQ(ui["state"], "failed");
  EXPECT_TRUE(ui["reason"].is_string());
  // Dumped to text first, so the check does not depend on which of the lines holds the message.
  EXPECT_THAT(ui["last_lines"].dump(), HasSubstr("Address already in use"));

  auto logs = ctl({"logs", "ui"});
  EXPECT_EQ(logs.exit_code, 0) << logs.err;
  EXPECT_THAT(logs.out, HasSubstr("Address already in use"));
}

// No start_proc here, so nothing listens on the supervisor's socket. status treats that as a
// finding and reports it on stdout, while logs has nothing to print and fails on stderr; both exit
// with 1.
TEST_F(CtlStatus, WithoutASupervisorSaysWhatToDo) {
  auto status = ctl({"status"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_THAT(status.out,
              HasSubstr("supervisor  not reachable: Connection error: Failed to connect to " + proc_socket_));
  EXPECT_THAT(status.out, HasSubstr("(is the supervisor running? scripts/start.sh starts it"));
  auto js = ctl({"status", "--json"});
  auto r = json::parse(js.out);
  ASSERT_TRUE(r) << js.out;
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["supervisor"]["reachable"], false);
  // An empty array rather than null, so a script can loop over the services without a special
  // case.
  EXPECT_EQ((*r)["services"], json::Value::array());

  auto logs = ctl({"logs"});
  EXPECT_EQ(logs.exit_code, 1);
  EXPECT_EQ(logs.out, "");
  // The pattern has to cover all of stderr, so a second message would fail it. The parentheses and
  // the question mark are escaped because they are operators in a regular expression.
  EXPECT_THAT(logs.err,
              MatchesRegex("Error: Connection error: Failed to connect to [^\n]*\\(is the supervisor "
                           "running\\? scripts/start.sh starts it, or quon_proc in a terminal\\)\n"));
}

}  // namespace
}  // namespace quon::integration
