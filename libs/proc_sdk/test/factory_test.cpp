/*
 * Runs the service factory against a fake RPC server and checks the calls it sends, the progress
 * lines it reports and the error text it returns. A test scripts the server's answers first, then
 * drives a coroutine that connects a factory and awaits an operation, and afterwards reads the
 * recorded requests. The fixture's server and output string live for a whole test, so table tests
 * clear them or measure differences between runs. The last tests cover the ways to choose an
 * endpoint: socket path, URL and environment variable.
 */
#include "quon/proc_sdk/factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <quon/proc_sdk/socket.hpp>
#include <quon/testing/testing.hpp>

namespace {

using namespace quon::proc_sdk;
using quon::json::Value;
using quon::testing::Answer;
using quon::testing::FakeRpcServer;
using quon::testing::run_coro;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The expected messages and request bodies below spell this name out, so changing it means
// changing them too.
const std::string kName = "quon_indexer";

Answer ok() {
  return Answer::result(Value{{"ok", true}});
}
Answer status(const char* state) {
  return Answer::result(Value{{"state", state}});
}
// The overload without a pid leaves the key out of the reply, which the start message then shows
// as None.
Answer status(const char* state, std::int64_t pid) {
  return Answer::result(Value{{"state", state}, {"pid", pid}});
}
// A valid status reply that carries no state member, as opposed to one with a state the wait does
// not act on.
Answer no_state() {
  return Answer::result(Value::object());
}

// Collects progress lines, each with its line feed, as standard output would show them.
Progress into(std::string& out) {
  // The string is captured by reference, so it must outlive the factory that holds this callback.
  return [&out](const std::string& line) { out += line + "\n"; };
}

// A fake supervisor answering every mutating method with success.
class FactoryTest : public ::testing::Test {
 protected:
  // service.status is left out on purpose of these defaults: its answers decide how a start or
  // stop ends, so tests script it themselves.
  FactoryTest() {
    server_.on("action.set", ok());
    server_.on("service.set", ok());
    server_.on("service.restart", Answer::result(Value{{"job_id", 4}, {"ok", true}}));
    server_.on("service.stop", Answer::result(Value{{"cancelled", 0}, {"ok", true}}));
  }

  // Connects a factory and runs `op` on it; the error text, or "" on success.
  template <class Op>
  std::string run(Op op) {
    // A lambda coroutine reads its captures from the closure object, not from its own frame. The
    // temporary closure lives until the end of this full expression, so run_coro has to stay
    // inside it; storing the awaitable and running it later would leave the captures dangling.
    auto r = run_coro([&]() -> boost::asio::awaitable<std::string> {
      auto f = co_await QuonProcFactoryBuilder::socket_path(server_.socket_path())
                   .progress_to(into(out_))
                   .connect();
      // The prefix keeps a failed connect apart from an error of the operation itself. Returning
      // text instead of a flag makes a failed comparison with "" print the cause.
      if (!f) co_return "connect: " + f.error().message;
      auto outcome = co_await op(*f);
      co_return outcome ? std::string() : outcome.error().message;
    }());
    return r.value_or("run did not finish");
  }

  // Only the first action has an interpreter, so the requests show both the key being sent and the
  // key being left out. Two actions also make the registration order visible.
  static ServiceBuildResult two_actions() {
    return ServiceBuilder(kName)
        .action(ActionBuilder("a1", "/bin/a1").interpreter("exec"))
        .action(ActionBuilder("a2", "/bin/a2"))
        .build();
  }

  FakeRpcServer server_;
  std::string out_;
};

TEST_F(FactoryTest, RestartRegistersActionsThenServiceAndWaitsForRunning) {
  // One answer is used per poll: two "created" replies keep the wait going, and the third ends it
  // and supplies the pid. That is why three service.status calls are expected below.
  server_.on_sequence("service.status", {status("created"), status("created"), status("running", 4242)});
  const std::string err = run([](QuonProcFactory& f) { return f.restart_service(two_actions(), kName, 10); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(out_, "quon_indexer started (pid: Some(4242))\n");
  EXPECT_THAT(server_.methods(), ElementsAre("action.set", "action.set", "service.set", "service.restart",
                                             "service.status", "service.status", "service.status"));
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 7u);
  // Comparing the raw body pins key order and the envelope layout. Where params are compared as
  // parsed values instead, key order is not checked.
  EXPECT_EQ(reqs[0].body,
            R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"interpreter":"exec","name":"a1",)"
            R"("script":"/bin/a1"}},"id":1})");
  EXPECT_EQ(reqs[1].params, Value::parse(R"({"spec":{"name":"a2","script":"/bin/a2"}})"));
  // The builder was given only a name and actions, so the context "core", class "user" and status
  // "start" are its defaults. Actions are referred to by name, in the order they were added.
  EXPECT_EQ(
      reqs[2].body,
      R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"core",)"
      R"("service":{"actions":["a1","a2"],"class":"user","name":"quon_indexer","status":"start"}}},"id":3})");
  EXPECT_EQ(reqs[3].body,
            R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"quon_indexer"},"id":4})");
  // Ids count from 1 across the calls of one factory, whatever the method, so the request at index
  // 4 carries id 5.
  for (std::size_t i = 4; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].params, Value::parse(R"({"name":"quon_indexer"})"));
    EXPECT_EQ(reqs[i].id, Value(i + 1));
  }
}

// With nothing to register, no action.set may appear. The single status call also shows that "ok"
// ends the startup wait just as "running" does.
TEST_F(FactoryTest, DefinitionWithoutActionsSendsServiceSetFirst) {
  server_.on("service.status", status("ok", 1));
  EXPECT_EQ(
      run([](QuonProcFactory& f) { return f.restart_service(ServiceBuilder(kName).build(), kName, 10); }),
      "");
  EXPECT_THAT(server_.methods(), ElementsAre("service.set", "service.restart", "service.status"));
}

TEST_F(FactoryTest, StartupWaitReadsTheStateTable) {
  struct Case {
    const char* label;
    std::vector<Answer> statuses;
    std::string error;  // "" for success
    std::string out;
    // Zero does not mean no calls: it marks the case that has to run into its deadline, where the
    // exact number of polls depends on timing.
    std::size_t status_calls;
  };
  // "running" and "ok" end the wait with success, "failed" and "error" end it with a failure. The
  // other replies tried here, including a missing state and the stopped states, lead to another
  // poll, since a service being restarted may still report its old state. Matching is
  // case-sensitive, so "Running" polls on until the timeout.
  const std::vector<Case> cases = {
      {"running without pid", {status("running")}, "", "quon_indexer started (pid: None)\n", 1},
      {"ok with pid", {status("ok", -3)}, "", "quon_indexer started (pid: Some(-3))\n", 1},
      {"failed at once", {status("failed")}, "quon_indexer: startup failed \u2014 state 'failed'", "", 1},
      {"error after waiting",
       {no_state(), status("error")},
       "quon_indexer: startup failed \u2014 state 'error'",
       "",
       2},
      {"stopped states keep waiting",
       {status("exited"), status("halted"), status("created"), status("starting"), status("running", 9)},
       "",
       "quon_indexer started (pid: Some(9))\n",
       5},
      {"capitalised state is not recognised",
       {status("Running")},
       "quon_indexer: startup timeout (1s)",
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Replaces the answers left from the previous case. The "Running" case scripts one answer yet
    // expects at least two polls, so it relies on the last answer of a sequence being repeated.
    server_.on_sequence("service.status", c.statuses);
    // The server keeps its requests across cases, so the calls of this case are counted as a
    // difference.
    const std::size_t before = server_.requests("service.status").size();
    std::string lines;
    // Only the case that waits for the deadline gets the short timeout.
    const std::uint64_t timeout = c.status_calls == 0 ? 1 : 10;
    // wait_started is called directly on the client, so nothing is registered or restarted first.
    // Its lines go to a local string, not to the fixture's out_.
    const std::string err =
        run([&](QuonProcFactory& f) { return wait_started(f.rpc_client(), kName, timeout, into(lines)); });
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(lines, c.out);
    const std::size_t calls = server_.requests("service.status").size() - before;
    if (c.status_calls > 0) {
      EXPECT_EQ(calls, c.status_calls);
    } else {
      EXPECT_GE(calls, 2u);  // polled until the one-second deadline
    }
  }
}

// A stop reads the status once before it sends anything, then polls after service.stop. The two
// phases treat the same state differently, and the table covers both.
TEST_F(FactoryTest, StopPreCheckAndExitWait) {
  struct Case {
    const char* label;
    std::vector<Answer> statuses;
    std::string error;
    std::string out;
    bool stop_sent;
  };
  // Before the stop, "exited", "halted" and "created" mean there is nothing to do and no
  // service.stop is sent. After it, "exited" and "halted" end the wait, "error" fails it, and
  // "created" keeps polling. In "no state then halted" the first reply lets the stop go out,
  // "created" costs one more poll and "halted" finishes. A service that is "failed" beforehand is
  // still stopped.
  const std::vector<Case> cases = {
      {"exited is already stopped", {status("exited")}, "", "quon_indexer is already stopped\n", false},
      {"halted is already stopped", {status("halted")}, "", "quon_indexer is already stopped\n", false},
      {"created is already stopped", {status("created")}, "", "quon_indexer is already stopped\n", false},
      {"running then exited",
       {status("running"), status("running"), status("exited")},
       "",
       "quon_indexer stopped\n",
       true},
      {"no state then halted",
       {no_state(), status("created"), status("halted")},
       "",
       "quon_indexer stopped\n",
       true},
      {"failed before stop still stops",
       {status("failed"), status("exited")},
       "",
       "quon_indexer stopped\n",
       true},
      {"ok then error",
       {status("ok"), status("error")},
       "quon_indexer: stop failed \u2014 state 'error'",
       "",
       true},
      {"created after stop is not final",
       {status("running"), status("created")},
       "quon_indexer: stop timeout (1s)",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.on_sequence("service.status", c.statuses);
    const std::size_t stops_before = server_.requests("service.stop").size();
    // Every run in this test appends to the same string, so without this a case would see the
    // lines of the earlier ones.
    out_.clear();
    // The one-second limit applies to each case, but only the last one is meant to reach it.
    EXPECT_EQ(run([](QuonProcFactory& f) { return f.stop_service(kName, 1); }), c.error);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(server_.requests("service.stop").size() - stops_before, c.stop_sent ? 1u : 0u);
  }
  // The request list still holds the stops of all the cases. Comparing whole params shows that
  // context and remove_jobs are left out, not sent as null.
  for (const auto& r : server_.requests("service.stop")) {
    EXPECT_EQ(r.params, Value::parse(R"({"name":"quon_indexer"})"));
  }
}

// The table above only counts stops; this pins where the stop falls between the pre-check and the
// exit wait.
TEST_F(FactoryTest, StopSendsStatusStopStatusInOrder) {
  server_.on_sequence("service.status", {status("running"), status("exited")});
  EXPECT_EQ(run([](QuonProcFactory& f) { return f.stop_service(kName, 10); }), "");
  EXPECT_THAT(server_.methods(), ElementsAre("service.status", "service.stop", "service.status"));
}

// Makes one call fail at a time and checks both the wording and that no later call follows.
TEST_F(FactoryTest, FailingCallsNameTheStep) {
  const std::string rpc = "RPC error -32000: boom";
  struct Case {
    const char* label;
    const char* method;
    // These answers are for the named method only. Leading successes move the failure to a later
    // call: ok() before the error makes the second action.set fail, which is why the message names
    // a2.
    std::vector<Answer> answers;
    bool start;  // restart_service, else stop_service
    std::string error;
    // The calls expected in order, ending with the one that failed.
    std::vector<std::string> methods;
  };
  // A status failure has two wordings: the pre-check before a stop names the service, while the
  // startup and exit waits say only "service_status failed: ". The two stop cases show the
  // difference with the same RPC error.
  const std::vector<Case> cases = {
      {"second action.set",
       "action.set",
       {ok(), Answer::error(-32000, "boom")},
       true,
       "action_set failed for a2: " + rpc,
       {"action.set", "action.set"}},
      {"service.set",
       "service.set",
       {Answer::error(-32000, "boom")},
       true,
       "service_set failed for quon_indexer: " + rpc,
       {"action.set", "action.set", "service.set"}},
      {"service.restart",
       "service.restart",
       {Answer::error(-32000, "boom")},
       true,
       "service_restart failed for quon_indexer: " + rpc,
       {"action.set", "action.set", "service.set", "service.restart"}},
      {"restart result without ok",
       "service.restart",
       {Answer::result(Value{{"job_id", 1}})},
       true,
       "service_restart failed for quon_indexer: Deserialization error: Failed to deserialize result: ",
       {"action.set", "action.set", "service.set", "service.restart"}},
      {"status in startup wait",
       "service.status",
       {Answer::error(-32000, "boom")},
       true,
       "service_status failed: " + rpc,
       {"action.set", "action.set", "service.set", "service.restart", "service.status"}},
      {"status before stop",
       "service.status",
       {Answer::error(-32000, "boom")},
       false,
       "service_status failed for quon_indexer: " + rpc,
       {"service.status"}},
      {"service.stop",
       "service.stop",
       {Answer::error(-32000, "boom")},
       false,
       "service_stop failed for quon_indexer: " + rpc,
       {"service.status", "service.stop"}},
      {"status in exit wait",
       "service.status",
       {status("running"), Answer::error(-32000, "boom")},
       false,
       "service_status failed: " + rpc,
       {"service.status", "service.stop", "service.status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new server per case starts with an empty request log, so methods() can be compared whole,
    // and no scripted failure carries over into the next case.
    FakeRpcServer server;
    server.on("action.set", ok());
    server.on("service.set", ok());
    server.on("service.restart", Answer::result(Value{{"job_id", 4}, {"ok", true}}));
    server.on("service.stop", Answer::result(Value{{"cancelled", 0}, {"ok", true}}));
    server.on("service.status", status("running"));
    // Must come after the defaults, because it replaces the answer set for the same method.
    server.on_sequence(c.method, c.answers);
    std::string out;
    auto r = run_coro([&]() -> boost::asio::awaitable<std::string> {
      auto f =
          co_await QuonProcFactoryBuilder::socket_path(server.socket_path()).progress_to(into(out)).connect();
      if (!f) co_return "connect: " + f.error().message;
      // Two separate awaits: GCC 12 miscompiles co_await inside a conditional expression.
      if (c.start) {
        auto outcome = co_await f->restart_service(two_actions(), kName, 10);
        co_return outcome ? std::string() : outcome.error().message;
      }
      auto outcome = co_await f->stop_service(kName, 10);
      co_return outcome ? std::string() : outcome.error().message;
    }());
    ASSERT_TRUE(r.has_value());
    // Only the start is compared, because the deserialization case leaves the reader's own
    // description open.
    EXPECT_THAT(*r, StartsWith(c.error));
    EXPECT_EQ(server.methods(), c.methods);
    // A failed operation must not report progress, neither for a start nor for a stop.
    EXPECT_EQ(out, "");
  }
}

// A dropped connection during the exit wait is an error, not a sign that the service has stopped,
// and polling does not go on until the ten seconds are up. The end of the message is left open.
TEST_F(FactoryTest, SupervisorGoneDuringExitWaitEndsTheStop) {
  server_.on_sequence("service.status", {status("running"), Answer::close_without_answer()});
  EXPECT_THAT(run([](QuonProcFactory& f) { return f.stop_service(kName, 10); }),
              StartsWith("service_status failed: Transport error: Request failed: "));
}

// A path inside a new temporary directory is sure not to exist, so the system reports error 2, no
// such file. The path appears twice because the factory's message wraps that of the connection.
TEST(FactoryConnect, UnreachableSocketsNameTheChoice) {
  quon::testing::TempDir dir;
  const std::string missing = dir.file("none.sock");
  auto r = run_coro([&]() -> boost::asio::awaitable<std::string> {
    auto f = co_await QuonProcFactoryBuilder::socket_path(missing).connect();
    co_return f ? std::string() : f.error().message;
  }());
  EXPECT_EQ(r, "failed to connect to socket " + missing + ": Connection error: Failed to connect to " +
                   missing + ": No such file or directory (os error 2)");
}

TEST(FactoryConnect, UrlChoiceConnectsLazily) {
  // Nothing listens on port 1 of the loopback interface; making the factory must not notice.
  const std::string url = "http://127.0.0.1:1/rpc";
  auto r = run_coro([&]() -> boost::asio::awaitable<std::string> {
    auto f = co_await QuonProcFactoryBuilder::http_url(url).connect();
    // If connect failed, the text would start with this prefix and the comparison below would not
    // match. The expected message therefore proves that the error came from the first status call.
    if (!f) co_return "connect: " + f.error().message;
    auto s = co_await f->stop_service(kName, 5);
    co_return s ? std::string() : s.error().message;
  }());
  EXPECT_EQ(r, "service_status failed for quon_indexer: Connection error: error sending request for url (" +
                   url + ")");
}

// Sets one variable for the scope of a test and restores the previous value.
class ScopedEnv {
 public:
  // The name is kept as a pointer and used again in the destructor, so pass a literal or something
  // that outlives this object.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards. Without a previous value old_ stays empty.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was set to an empty string is put back as empty, while one that was not set
    // is removed again.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The first half proves that the path comes from the variable by pointing it at a missing socket,
// the second that a default-built factory works through it.
TEST(FactoryConnect, DefaultSocketComesFromTheEnvironment) {
  quon::testing::TempDir dir;
  const std::string missing = dir.file("rpc.sock");
  {
    // The inner block ends this override before the second one begins, so the later object saves
    // the original value and not the missing path.
    ScopedEnv env("QUON_PROC_SOCKET", missing);
    auto r = run_coro([&]() -> boost::asio::awaitable<std::string> {
      auto f = co_await quon_proc_factory();
      co_return f ? std::string() : f.error().message;
    }());
    EXPECT_EQ(r, "failed to connect to default socket " + missing +
                     ": Connection error: Failed to connect to " + missing +
                     ": No such file or directory (os error 2)");
  }
  FakeRpcServer server;
  server.on("service.status", status("exited"));
  // Declared after the server, so the variable is restored before the socket it names goes away.
  ScopedEnv env("QUON_PROC_SOCKET", server.socket_path());
  std::string out;
  auto r = run_coro([&]() -> boost::asio::awaitable<std::string> {
    auto f = co_await QuonProcFactoryBuilder().progress_to(into(out)).connect();
    if (!f) co_return f.error().message;
    auto s = co_await f->stop_service(kName, 5);
    co_return s ? std::string() : s.error().message;
  }());
  EXPECT_EQ(r, "");
  EXPECT_EQ(out, "quon_indexer is already stopped\n");
  EXPECT_EQ(server.connection_count(), 2u);  // the probe, then the status call
}

}  // namespace
