/*
 * Tests the test helpers themselves: the scripted RPC server, the subprocess runner, the coroutine
 * runner and the result matchers. The server tests script answers by method name, then send
 * hand-framed HTTP over a plain socket and compare the reply, and in places what the server
 * recorded, with literal text. Recording happens in the server while the test runs on, so tests
 * wait for a count before they read the records.
 */
#include <quon/testing/testing.hpp>
// (the aggregate header first, alone: it must be self-contained)

#include <gtest/gtest-spi.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <filesystem>

namespace quon::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A blocking client, independent of the library under test.
std::string talk(const std::string& path, const std::string& request, bool read_reply = true) {
  // Opens a new connection for each call, so a test can count connections by counting calls.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the last byte is never written, so the path stays terminated; a longer path
  // would be cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // An empty request sends no bytes at all. The `!` is there because a plain void cast does not
  // silence the unused-result warning in every compiler. Shutting down only the write side then
  // marks the end of the request while the reply can still come in.
  if (!request.empty()) (void)!::write(fd, request.data(), request.size());
  ::shutdown(fd, SHUT_WR);
  // Reads until the peer closes or an error occurs, so the result is the entire reply. With
  // read_reply false it stays empty.
  std::string out;
  char buf[4096];
  ssize_t n;
  while (read_reply && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string post(const std::string& body) {
  return "POST /rpc HTTP/1.1\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string body_of(const std::string& response) {
  // The response must contain the blank line that ends the headers; the 4 skips its "\r\n\r\n".
  return response.substr(response.find("\r\n\r\n") + 4);
}

TEST(FakeRpcServer, AnswersScriptedMethodsAndRecordsRequests) {
  FakeRpcServer server;
  server.on("db.list", Answer::result(json::Value::array({"a"})));
  server.on("db.info", Answer::error(-32000, "no such db", json::Value{{"name", "x"}}));
  server.on_sequence("service.status", {Answer::result("starting"), Answer::result("running")});

  const std::string body = R"({"jsonrpc":"2.0","method":"db.list","params":{},"id":7})";
  std::string reply = talk(server.socket_path(), post(body));
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  // Compared as text, so the order of the members counts as well as the echoed id.
  EXPECT_EQ(body_of(reply), R"({"id":7,"jsonrpc":"2.0","result":["a"]})");
  EXPECT_EQ(body_of(talk(server.socket_path(),
                         post(R"({"jsonrpc":"2.0","method":"db.info","params":{"name":"x"},"id":2})"))),
            R"({"error":{"code":-32000,"data":{"name":"x"},"message":"no such db"},"id":2,"jsonrpc":"2.0"})");
  // Three calls against a sequence of two answers: the last answer repeats once the sequence is
  // used up.
  std::vector<std::string> states;
  for (int i = 0; i < 3; ++i) {
    states.push_back(body_of(talk(
        server.socket_path(), post(R"({"jsonrpc":"2.0","method":"service.status","params":{},"id":1})"))));
  }
  EXPECT_THAT(states, ElementsAre(HasSubstr("starting"), HasSubstr("running"), HasSubstr("running")));
  // A method with no script gets the standard "method not found" error, and the request needs
  // neither jsonrpc nor params to be answered.
  EXPECT_THAT(body_of(talk(server.socket_path(), post(R"({"method":"nope","id":3})"))),
              HasSubstr(R"("code":-32601,"message":"Method not found: nope")"));

  // One db.list, one db.info, three service.status and one nope make six.
  ASSERT_TRUE(server.wait_requests(6));
  auto reqs = server.requests("db.info");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].params, json::Value({{"name", "x"}}));
  EXPECT_EQ(reqs[0].id, 2);
  // Connections are numbered from 0, and db.info was the second call.
  EXPECT_EQ(reqs[0].connection, 1u);
  EXPECT_EQ(server.requests()[0].raw(), post(body));
  EXPECT_THAT(server.methods(), ElementsAre("db.list", "db.info", "service.status", "service.status",
                                            "service.status", "nope"));
}

TEST(FakeRpcServer, RecordsProbeConnectionsThatSendNothing) {
  FakeRpcServer server;
  // An empty result also shows that the connection was made, since talk would otherwise return
  // "connect failed".
  EXPECT_EQ(talk(server.socket_path(), "", false), "");
  // The server notices the close on its own time, after talk has returned, so the record is read
  // only once it is complete.
  ASSERT_TRUE(server.wait_connections_closed(1));
  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].received, "");
  EXPECT_EQ(conns[0].requests, 0u);
}

TEST(FakeRpcServer, FaultsAndRawAnswers) {
  FakeRpcServer server;
  server.on("raw", Answer::raw_body("\xff not json"));
  server.on("status", Answer::status_body(500, "boom"));
  server.on("close", Answer::close_without_answer());
  server.on("broken", Answer::broken_http());
  // Replaces the "method not found" error for methods without a script, which the call to "other"
  // below relies on.
  server.set_default(Answer::result(1));
  auto call = [&](const std::string& m) {
    return talk(server.socket_path(), post(R"({"jsonrpc":"2.0","method":")" + m + R"(","id":1})"));
  };
  EXPECT_EQ(body_of(call("raw")), "\xff not json");
  EXPECT_THAT(call("status"), StartsWith("HTTP/1.1 500 "));
  EXPECT_EQ(body_of(call("status")), "boom");
  // Empty means the connection was accepted and then closed without a byte; a refused one would
  // give "connect failed".
  EXPECT_EQ(call("close"), "");
  EXPECT_EQ(call("broken"), "this is not HTTP\r\n\r\n");
  EXPECT_EQ(body_of(call("other")), R"({"id":1,"jsonrpc":"2.0","result":1})");
}

TEST(FakeRpcServer, StopRemovesSocketAndDirectory) {
  // Declared outside the block so that the path can still be checked after the server is
  // destroyed.
  std::filesystem::path dir;
  {
    FakeRpcServer server;
    server.on("hang", Answer::never_answer());
    dir = std::filesystem::path(server.socket_path()).parent_path();
    ASSERT_TRUE(std::filesystem::exists(server.socket_path()));
    // Unix socket addresses hold only about a hundred bytes, so the path has to stay short.
    EXPECT_LT(server.socket_path().size(), 40u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Subprocess, CapturesOutputExitStatusAndEnvironment) {
  ProcessOptions o;
  o.env = {{"GREETING", "hi"}};
  // ${HOME-unset} prints "unset" only when HOME is absent, not when it is empty, so this shows
  // that the parent's variable did not get through.
  auto r = run_process("/bin/sh", {"-c", "echo \"$GREETING\"; echo \"${HOME-unset}\" >&2; exit 3"}, o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.err, "unset\n");

  // Here the parent's environment is passed on, less HOME and with PATH replaced. cat ends only
  // because stdin is closed after the data.
  ProcessOptions inherit;
  inherit.inherit_env = true;
  inherit.unset = {"HOME"};
  inherit.env = {{"PATH", "/bin:/usr/bin"}};
  inherit.stdin_data = "from stdin";
  r = run_process("/bin/sh", {"-c", "cat; echo \" ${HOME-unset} $PATH\""}, inherit);
  EXPECT_EQ(r.out, "from stdin unset /bin:/usr/bin\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Subprocess, ChildGetsOnlyTheStandardDescriptors) {
  FakeRpcServer server;  // its listener and epoll descriptors are open in this process
  // A descriptor leaked from this process would show up as an extra number in the listing.
  auto r = run_process("/bin/sh", {"-c", "ls /proc/self/fd"});
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");  // 3 is ls's own directory handle
}

TEST(Subprocess, KillsAtTheDeadline) {
  // The child would run for 30 seconds, so only the kill at 100 ms can end it. Death by signal is
  // not an exit, hence exited() is false.
  auto r = run_process("/bin/sleep", {"30"}, {}, std::chrono::milliseconds(100));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(r.exited());
}

TEST(Subprocess, MissingExecutableThrows) {
  // A program that cannot be started is reported by the constructor, not as an exit code of the
  // child.
  EXPECT_THROW(Subprocess("/nonexistent/program", {}), std::runtime_error);
}

boost::asio::awaitable<int> forty_two() {
  co_return 42;
}

boost::asio::awaitable<void> sleep_long() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(boost::asio::use_awaitable);
}

TEST(RunCoro, ReturnsTheValueOrFailsAtTheDeadline) {
  EXPECT_EQ(run_coro(forty_two()), std::optional<int>(42));
  // Starts as true so that the check below proves run_coro returned false. The macro captures the
  // failure that run_coro reports and passes only if it contains this text.
  bool finished = true;
  EXPECT_NONFATAL_FAILURE(finished = run_coro(sleep_long(), std::chrono::milliseconds(50)),
                          "did not finish within the deadline");
  EXPECT_FALSE(finished);
}

TEST(Matchers, NameKindAndMessage) {
  using openrpc::ErrorKind;
  using openrpc::OpenRpcError;
  openrpc::Result<int> e = OpenRpcError::transport("Request failed: x");
  openrpc::Result<int> ok = 1;
  EXPECT_THAT(e, HasErrorKind(ErrorKind::Transport));
  EXPECT_THAT(e, ::testing::Not(HasErrorKind(ErrorKind::Connection)));
  EXPECT_THAT(e, HasError(ErrorKind::Transport, "Request failed: x"));
  EXPECT_THAT(e, HasError(ErrorKind::Transport, StartsWith("Request failed: ")));
  EXPECT_THAT(e, HasErrorDisplay("Transport error: Request failed: x"));
  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(e, ::testing::Not(IsOk()));
  EXPECT_THAT(ok, ::testing::Not(HasErrorKind(ErrorKind::Transport)));
  // GoogleTest prints a value this way when a matcher fails, so the error's text has to be in it.
  EXPECT_THAT(::testing::PrintToString(e), HasSubstr("Transport error: Request failed: x"));
}

// A JSON-RPC-style error: a `code` for its kind and a `message` member.
struct CodedError {
  int code = 0;
  std::string message;
};

TEST(Matchers, WorkForEveryResultType) {
  using ::testing::Not;
  const env::Result<int> failed = env::Error::with("disk full");
  const env::Result<std::string> ok = std::string("fine");
  EXPECT_THAT(failed, HasError("disk full"));
  EXPECT_THAT(failed, HasError(StartsWith("disk")));
  // A plain string must equal the whole message; a part of it needs a matcher such as StartsWith.
  EXPECT_THAT(failed, Not(HasError("disk")));
  // The wildcard accepts any message, so this can fail to match only because the result holds no
  // error.
  EXPECT_THAT(ok, Not(HasError(::testing::_)));
  EXPECT_THAT(ok, IsOkAndHolds("fine"));
  EXPECT_THAT(ok, IsOkAndHolds(StartsWith("fi")));
  EXPECT_THAT(ok, Not(IsOkAndHolds("other")));
  EXPECT_THAT(failed, Not(IsOkAndHolds(1)));

  // An error type of the test's own, with an int for its kind, shows that the matchers are not
  // tied to the library's error classes.
  const boost::system::result<int, CodedError> coded = CodedError{-32004, "document \"x\" not found"};
  EXPECT_THAT(coded, HasErrorKind(-32004));
  EXPECT_THAT(coded, HasError(-32004, HasSubstr("not found")));
  EXPECT_THAT(coded, Not(HasError(-32602, ::testing::_)));

  // As run_coro returns them: empty when the run did not finish.
  const std::optional<openrpc::Result<int>> finished = openrpc::Result<int>(7);
  // An empty optional is neither a success nor an error, so a run that timed out cannot pass for
  // an expected failure.
  const std::optional<openrpc::Result<int>> unfinished;
  EXPECT_THAT(finished, IsOkAndHolds(7));
  EXPECT_THAT(unfinished, Not(IsOk()));
  EXPECT_THAT(unfinished, Not(HasError(::testing::_)));
  EXPECT_THAT(std::optional<openrpc::Result<int>>(openrpc::OpenRpcError::timeout("slow")),
              HasErrorKind(openrpc::ErrorKind::Timeout));
}

}  // namespace
}  // namespace quon::testing
