/*
 * Runs a real server on a Unix socket inside a temporary directory and talks to it from the test
 * thread with `RawClient`. `RunningServer` puts the server on one I/O thread and stops it at scope
 * end; `ask` makes one request on a new connection. Because server and test run side by side,
 * tests wait with `eventually` for an observable state before the next step. They cover the socket
 * file and its directory, time-outs and limits, work on other threads, an orderly stop, and which
 * users are served.
 */
#include "quon/rpc_server/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <quon/rpc_server/offload.hpp>
#include <quon/rpc_server/worker_pool.hpp>
#include <quon/testing/deadline.hpp>
#include <quon/testing/raw_client.hpp>
#include <quon/testing/temp_dir.hpp>
#include <thread>
#include <vector>

#include "../src/listener.hpp"
#include "test_support.hpp"

namespace quon::rpc_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quon::testing::cli_request;
using quon::testing::RawClient;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using quon::testing::eventually;
using quon::testing::kMaxTestWaitTime;
using quon::testing::TempDir;

// One server on one I/O thread (as the server runs it), stopped and joined by the destructor.
class RunningServer {
 public:
  // Nothing is bound yet; that happens in `start`, so a test can construct a server that is
  // expected to fail. The server takes its executor from `ioc_`, which is why `ioc_` is declared
  // before it.
  RunningServer(std::string path, MethodTable table, ServerOptions options = {})
      : path_(std::move(path)), server_(ioc_.get_executor(), std::move(table), std::move(options)) {}
  ~RunningServer() { stop(); }

  [[nodiscard]] Result<void> start() {
    // On a listen error no thread exists, so the later `stop` in the destructor has nothing to
    // wait for.
    auto r = server_.listen(path_);
    if (!r) return r;
    // The coroutine is queued before the thread starts, because `ioc_.run()` returns at once when
    // it has no work. The completion handler fires whether `run` returned or threw, and ignores
    // the exception.
    asio::co_spawn(ioc_, server_.run(), [this](std::exception_ptr) { finished_.set_value(); });
    threads_.emplace_back([this] { ioc_.run(); });
    return {};
  }

  /// Stops and waits for `run` to return; false when it did not within the deadline.
  bool stop() {
    // Covers a server that failed to start and one already stopped. The second matters because a
    // promise hands out its future just once, and a second `get_future` would throw.
    if (threads_.empty()) return true;
    server_.stop();
    const bool ok = finished_.get_future().wait_for(kMaxTestWaitTime) == std::future_status::ready;
    // Ends the event loop by force after a missed deadline; otherwise the join below could hang
    // the test program instead of reporting a failure.
    if (!ok) ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return ok;
  }

  Server& server() { return server_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  asio::io_context ioc_{1};
  std::string path_;
  Server server_;
  // Can be fulfilled one time, so an object supports a single start and stop.
  std::promise<void> finished_;
  std::vector<std::thread> threads_;
};

// Uses the same number as parameter and id: `echo_body(3)` must be answered with result `[3]` and
// id 3, which ties a reply to its request.
std::string echo_body(int id) {
  return R"({"jsonrpc":"2.0","method":"echo","params":[)" + std::to_string(id) + R"(],"id":)" +
         std::to_string(id) + "}";
}

std::string ask(const std::string& path, const std::string& body) {
  RawClient c(path);
  // Returns the failure as text, so a caller's matcher prints the reason instead of an empty
  // string.
  if (!c.connected()) return "connect failed: " + std::string(std::strerror(c.connect_error()));
  c.send(cli_request(body));
  return c.read_response();
}

// Neither `a` nor `a/b` exists beforehand, so both must be created with mode 0700 and the socket
// with 0600.
TEST(ServerSocket, CreatesPrivateParentsAndSocketAndServesTheCliRequest) {
  TempDir dir;
  const std::string path = dir.file("a/b/rpc.sock");
  RunningServer s(path, test::sample_table());
  ASSERT_TRUE(s.start());

  struct stat st {};
  for (const auto& d : {dir.file("a"), dir.file("a/b")}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // `lstat` looks at the entry itself, so a link to a socket would not pass.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  { RawClient probe(path); }  // the CLI's probe: connect, send nothing, close
  const std::string reply = ask(path, echo_body(1));
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":[1],\"id\":1}"));

  ASSERT_TRUE(s.stop());
  // `symlink_status` doesn't follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the socket file is removed on stop";
}

TEST(ServerSocket, RefusesASecondServerOnALiveSocket) {
  TempDir dir;
  const std::string path = dir.file("rpc.sock");
  RunningServer first(path, test::sample_table());
  ASSERT_TRUE(first.start());
  RunningServer second(path, test::sample_table());
  auto r = second.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "another server is already listening on " + path);
  // The failed attempt must not have removed or replaced the live socket file.
  EXPECT_THAT(ask(path, echo_body(2)), HasSubstr("\"result\":[2]"));
}

TEST(ServerSocket, ReplacesAStaleSocketButNeverTouchesOtherFiles) {
  TempDir dir;
  const std::string stale = dir.file("stale.sock");
  {
    // A socket file nobody listens on any more, as a killed server leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroing the address supplies the terminating NUL, which the copy below leaves out.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, stale.data(), stale.size());
    // `bind` creates the file and closing the descriptor doesn't delete it. Connecting to it is
    // refused from then on, which is what tells it apart from a live server.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  RunningServer s(stale, test::sample_table());
  ASSERT_TRUE(s.start());
  EXPECT_THAT(ask(stale, echo_body(3)), HasSubstr("\"result\":[3]"));

  const std::string regular = dir.file("file.sock");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // server looks at the path.
  std::ofstream(regular) << "keep me";
  RunningServer t(regular, test::sample_table());
  auto r = t.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, regular + " exists and is not a socket; not touching it");
  std::ifstream in(regular);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");

  // A Unix socket address on Linux holds 108 bytes for the path, and the file name alone is 120.
  RunningServer too_long(dir.file(std::string(120, 'x')), test::sample_table());
  auto l = too_long.start();
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().message, StartsWith("socket path too long ("));
}

TEST(Server, KeepsAliveForClientsThatWantIt) {
  TempDir dir;
  RunningServer s(dir.file("rpc.sock"), test::sample_table());
  ASSERT_TRUE(s.start());
  RawClient c(s.path());
  ASSERT_TRUE(c.connected());
  // The same connection carries three requests, each sent after the previous reply was read; a
  // server that closed after a reply would fail on the second.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(c.send(cli_request(echo_body(i))));
    EXPECT_THAT(c.read_response(), HasSubstr("\"result\":[" + std::to_string(i) + "]"));
  }
}

// Two kinds of silence end differently: a request begun but not finished gets a 408, while a
// connection that sent nothing is closed without a word, since there is no request to answer.
TEST(Server, ClosesAStalledClientAndKeepsServingOthers) {
  TempDir dir;
  ServerOptions opts;
  opts.read_timeout = std::chrono::milliseconds(500);
  RunningServer s(dir.file("rpc.sock"), test::sample_table(), opts);
  ASSERT_TRUE(s.start());

  RawClient stalled(s.path());
  RawClient idle(s.path());
  // Promises 100 body bytes and sends 10, then goes quiet.
  ASSERT_TRUE(stalled.send("POST /rpc HTTP/1.1\r\ncontent-length: 100\r\n\r\n{\"jsonrpc\""));
  // Asked while both silent clients are still connected, so neither may occupy the I/O thread.
  EXPECT_THAT(ask(s.path(), echo_body(4)), HasSubstr("\"result\":[4]"));

  const std::string reply = stalled.read_all();
  EXPECT_FALSE(stalled.timed_out()) << "the server, not the client, ends a stalled request";
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_EQ(idle.read_all(), "") << "an idle connection is closed without a reply";
  EXPECT_FALSE(idle.timed_out());
  EXPECT_THAT(ask(s.path(), echo_body(5)), HasSubstr("\"result\":[5]"));
}

TEST(Server, AnswersAnOversizedBodyWith413WhileTheClientIsStillSending) {
  TempDir dir;
  ServerOptions opts;
  opts.limits.body_limit = 1024;
  RunningServer s(dir.file("rpc.sock"), test::sample_table(), opts);
  ASSERT_TRUE(s.start());
  RawClient c(s.path());
  const std::string body(1 << 20, ' ');
  // The result is ignored on purpose: the server may refuse the 1 MiB body and close before the
  // client has sent it.
  c.send(cli_request(body));
  // The 413 must reach the client even though most of its body went unread.
  EXPECT_THAT(c.read_all(), StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  EXPECT_THAT(ask(s.path(), echo_body(6)), HasSubstr("\"result\":[6]"));
}

TEST(Server, ClosesConnectionsBeyondTheCap) {
  TempDir dir;
  ServerOptions opts;
  opts.max_connections = 2;
  RunningServer s(dir.file("rpc.sock"), test::sample_table(), opts);
  ASSERT_TRUE(s.start());
  // Held by pointer so that this one connection can be closed in the middle of the test.
  auto a = std::make_unique<RawClient>(s.path());
  RawClient b(s.path());
  // A client's connect can succeed before the server has accepted it, so the count is awaited
  // before the third client tries.
  ASSERT_TRUE(eventually([&] { return s.server().open_connections() == 2; }));
  RawClient over(s.path());
  // Unchecked, as the server may have closed this connection already.
  over.send(cli_request(echo_body(7)));
  EXPECT_EQ(over.read_all(), "");
  EXPECT_FALSE(over.timed_out());

  ASSERT_TRUE(b.send(cli_request(echo_body(8))));
  EXPECT_THAT(b.read_response(), HasSubstr("\"result\":[8]"));
  // Closing one client frees a slot, but only once the server notices; the wait for a count of 1
  // keeps the next request from being turned away.
  a.reset();
  ASSERT_TRUE(eventually([&] { return s.server().open_connections() == 1; }));
  EXPECT_THAT(ask(s.path(), echo_body(9)), HasSubstr("\"result\":[9]"));
}

TEST(Server, BlockingWorkOnThePoolDoesNotStallOtherRequests) {
  TempDir dir;
  asio::thread_pool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  MethodTable table = test::sample_table();
  // The handler captures locals by reference. They are declared before the server and so are
  // destroyed after it has stopped.
  table.add("block", [&](const json::Value&, const RequestContext&) -> asio::awaitable<HandlerResult> {
    asio::any_io_executor on_pool = pool.get_executor();
    // The lambda blocks a pool thread until the test releases it, while the coroutine is suspended
    // and leaves the I/O thread free.
    auto tid = co_await offload(on_pool, [&] {
      started = true;
      released.wait();
      return std::this_thread::get_id();
    });
    // Compares the thread that did the work with the one the coroutine resumed on. The expected
    // `false` shows that the work really left the I/O thread.
    co_return json::Value{{"same_thread", tid == std::this_thread::get_id()}};
  });
  RunningServer s(dir.file("rpc.sock"), std::move(table));
  ASSERT_TRUE(s.start());

  RawClient blocked(s.path());
  blocked.send(cli_request(R"({"jsonrpc":"2.0","method":"block","id":1})"));
  // Without this wait the requests below could be answered before the blocking work began, and the
  // test would prove nothing.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  for (int i = 0; i < 5; ++i)
    EXPECT_THAT(ask(s.path(), echo_body(i)), HasSubstr("\"id\":" + std::to_string(i)));
  release.set_value();
  EXPECT_THAT(blocked.read_response(), HasSubstr(R"("result":{"same_thread":false})"));
  pool.join();
}

TEST(Server, RepliesWrittenFromThePoolKeepTheConnectionServing) {
  TempDir dir;
  WorkerPool pool(2);
  MethodTable table = test::sample_table();
  // "size" bytes of result: larger than the socket buffer, the write has to wait for the reader.
  table.add("pooled",
            [&](const json::Value& params, const RequestContext&) -> asio::awaitable<HandlerResult> {
              const auto size = params.at(0).get<std::size_t>();
              asio::any_io_executor on_pool = pool.get_executor();
              // `size` is captured by value, so the work on the pool doesn't depend on the
              // coroutine's locals.
              auto text = co_await offload_reply(on_pool, [size] { return std::string(size, 'x'); });
              co_return json::Value(std::move(text));
            });
  ServerOptions opts;
  opts.read_timeout = std::chrono::minutes(10);  // a stop that misses the idle connection would hang
  RunningServer s(dir.file("rpc.sock"), std::move(table), opts);
  ASSERT_TRUE(s.start());
  RawClient c(s.path());
  ASSERT_TRUE(c.connected());
  // Small, 4 MiB and small again: the middle reply can't be written in one go, and the last shows
  // that the connection recovers. An `echo` after each checks that it goes on serving ordinary
  // requests.
  for (std::size_t size : {std::size_t{3}, std::size_t{4} << 20, std::size_t{5}}) {
    ASSERT_TRUE(c.send(cli_request(R"({"jsonrpc":"2.0","method":"pooled","params":[)" + std::to_string(size) +
                                   R"(],"id":1})")));
    if (size > 1000) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow reader
    EXPECT_THAT(c.read_response(), HasSubstr("\"result\":\"" + std::string(size, 'x') + "\""));
    ASSERT_TRUE(c.send(cli_request(echo_body(7))));
    EXPECT_THAT(c.read_response(), HasSubstr("\"result\":[7]"));
  }
  // Idle after a pooled reply: a stop still closes it at once.
  ASSERT_TRUE(c.send(cli_request(R"({"jsonrpc":"2.0","method":"pooled","params":[1],"id":2})")));
  EXPECT_THAT(c.read_response(), HasSubstr(R"("result":"x")"));
  // With a ten-minute read time-out, waiting for the idle connection to expire would miss the
  // deadline in `stop` and return false.
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(c.read_all(), "");
}

TEST(Server, AsksForTheBodyWhateverTheCaseOfExpect) {
  TempDir dir;
  RunningServer s(dir.file("rpc.sock"), test::sample_table());
  ASSERT_TRUE(s.start());
  const std::string body = echo_body(7);
  for (const char* expect : {"100-continue", "100-Continue"}) {
    SCOPED_TRACE(expect);
    RawClient c(s.path(), std::chrono::seconds(5));
    // Sends just the head, with the length of a body that is still held back.
    ASSERT_TRUE(c.send("POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nExpect: " +
                       std::string(expect) + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n"));
    // The client sends the body only once the server has asked for it.
    std::string interim;
    char buf[256];
    // Reads until the blank line that ends the interim reply. A close, error or time-out breaks
    // the loop, and the comparison below then fails instead of the test hanging.
    while (interim.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      interim.append(buf, static_cast<std::size_t>(n));
    }
    // The exact match also shows that no final reply was sent before the body.
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send(body));
    EXPECT_THAT(c.read_response(), HasSubstr("\"result\":[7]"));
  }
}

TEST(Server, StopFinishesTheRequestInFlightThenReturns) {
  TempDir dir;
  // Atomic because the handler sets it on the I/O thread while the test thread polls it.
  std::atomic<bool> entered{false};
  MethodTable table = test::sample_table();
  table.add("slow", [&](const json::Value&, const RequestContext&) -> asio::awaitable<HandlerResult> {
    entered = true;
    // The timer suspends the coroutine without blocking the I/O thread, so `stop` can be handled
    // while the request is in progress.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    co_return json::Value{{"done", true}};
  });
  RunningServer s(dir.file("rpc.sock"), std::move(table));
  ASSERT_TRUE(s.start());
  RawClient idle(s.path());
  RawClient busy(s.path());
  busy.send(cli_request(R"({"jsonrpc":"2.0","method":"slow","id":1})"));
  // Makes sure the handler is running before the stop; otherwise the request might not count as in
  // flight.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  ASSERT_TRUE(s.stop());
  // The reply was written before `stop` returned and is read from the socket buffer afterwards.
  // The idle client gets an end of stream with no bytes.
  EXPECT_THAT(busy.read_all(), HasSubstr(R"({"jsonrpc":"2.0","result":{"done":true},"id":1})"));
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_FALSE(RawClient(s.path()).connected());
}

// Bytes `c` sent that its peer has not read yet.
int unread_by_peer(const RawClient& c) {
  // A failed query gives -1, which a caller waiting for 0 doesn't take for "everything read".
  int n = -1;
  if (::ioctl(c.fd(), SIOCOUTQ, &n) != 0) return -1;
  return n;
}

TEST(Server, StopFinishesARequestThatHasOnlyPartlyArrived) {
  TempDir dir;
  RunningServer s(dir.file("rpc.sock"), test::sample_table());
  ASSERT_TRUE(s.start());
  const std::string request = cli_request(echo_body(1));
  const std::size_t half = request.size() - 10;  // the head and most of the body
  RawClient c(s.path());
  ASSERT_TRUE(c.send(request.substr(0, half)));
  // Once the outgoing queue is empty, the server has taken in the partial request, so the stop
  // below meets a connection that is in the middle of one.
  ASSERT_TRUE(eventually([&] { return unread_by_peer(c) == 0; })) << "the server reads what has come";

  bool stopped = false;
  // `stop` blocks until the server has finished, and the server waits for the remaining bytes from
  // this thread, so the two calls can't share a thread. `stopped` is a plain bool and is read
  // after the join.
  std::thread stopper([&] { stopped = s.stop(); });
  // The socket file disappearing is the visible sign that the stop is under way; sending the rest
  // earlier might complete the request before it.
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(s.path())); })) << "the stop has begun";
  EXPECT_TRUE(c.send(request.substr(half)));
  const std::string reply = c.read_all();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_THAT(reply, HasSubstr("\"result\":[1]"));
  // The reply announces the close, so a keep-alive client knows not to send another request here.
  EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
}

TEST(Server, StopAnswersARequestSentWhileTheReplyBeforeItWasBeingWritten) {
  TempDir dir;
  MethodTable table = test::sample_table();
  // Larger than the socket buffer: the write waits until the client reads.
  table.add("big", [](const json::Value&, const RequestContext&) -> asio::awaitable<HandlerResult> {
    co_return json::Value(std::string(std::size_t{4} << 20, 'x'));
  });
  RunningServer s(dir.file("rpc.sock"), std::move(table));
  ASSERT_TRUE(s.start());
  RawClient c(s.path());
  // Both requests go out in one send, so the second is already with the server while the first
  // reply is being written.
  ASSERT_TRUE(c.send(cli_request(R"({"jsonrpc":"2.0","method":"big","id":1})") + cli_request(echo_body(2))));
  int arrived = 0;
  // Some bytes of the large reply have arrived but none have been read, so the write has begun and
  // is held up by the full buffer.
  ASSERT_TRUE(eventually([&] { return ::ioctl(c.fd(), FIONREAD, &arrived) == 0 && arrived > 0; }));

  bool stopped = false;
  std::thread stopper([&] { stopped = s.stop(); });
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(s.path())); })) << "the stop has begun";
  // Reading the 4 MiB reply lets the blocked write finish, after which the server gets to the
  // second request.
  EXPECT_THAT(c.read_response(), HasSubstr("\"id\":1}"));
  const std::string second = c.read_response();
  EXPECT_THAT(second, HasSubstr("\"result\":[2]"));
  // The close is announced on the last reply.
  EXPECT_THAT(second, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(c.read_all(), "");
  stopper.join();
  EXPECT_TRUE(stopped);
}

TEST(Server, ServesOnlyItsOwnUserAndRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir dir;
  ServerOptions opts;
  // Neither root nor the user that the child process becomes. The modes opened up further down let
  // that user reach the socket, so a refusal must come from the server's check of the peer and not
  // from file permissions.
  opts.allowed_uid = 4242;
  RunningServer s(dir.file("rpc.sock"), test::sample_table(), opts);
  ASSERT_TRUE(s.start());
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(s.path().c_str(), 0666);

  // Built before fork: the child of a threaded process keeps to plain system calls.
  const std::string request = cli_request(echo_body(1));
  const pid_t child = ::fork();
  // The child leaves through `_exit` on each path, because a normal return would run the
  // destructors and join a server thread that doesn't exist in the forked process. Exit code 3
  // means the user switch failed, 4 that connecting failed, 1 an answer or a time-out, and 0 the
  // expected close.
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    RawClient c(s.path());
    if (!c.connected()) ::_exit(4);
    c.send(request);
    char byte;
    // End of stream or a reset (the request was left unread): closed either way, no answer, no time-out.
    const ssize_t n = ::recv(c.fd(), &byte, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's connection is closed without an answer";
  EXPECT_THAT(ask(s.path(), echo_body(2)), HasSubstr("\"result\":[2]")) << "root is always served";
}

// Each case prepares a directory layout and states the expected refusal. Both the directory
// holding the socket and the path leading to it count, since whoever can rename an entry along the
// way can put another socket in its place.
TEST(ServerSocket, RefusesADirectoryAnotherUserCouldSwapTheSocketIn) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string& base)>
        plant;           // prepares base/...; the socket goes to base/d/rpc.sock
    std::string reason;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {"private directory", false, [](const std::string& b) { fs::create_directories(b + "/d"); }, ""},
      {"writable by others", false,
       [](const std::string& b) {
         // The mode is set by a separate `chmod` because creation modes are cut down by the umask,
         // which could quietly remove the bits under test.
         fs::create_directories(b + "/d");
         ::chmod((b + "/d").c_str(), 0777);
       },
       "other users may write to it (mode 0777)"},
      {"writable by the group", false,
       [](const std::string& b) {
         fs::create_directories(b + "/d");
         ::chmod((b + "/d").c_str(), 0770);
       },
       "other users may write to it (mode 0770)"},
      {"under a directory others may write to", false,
       [](const std::string& b) {
         // Here `d` itself is private, but others who can write to its parent could rename it and
         // put their own in its place.
         fs::create_directories(b + "/d");
         ::chmod(b.c_str(), 0777);
       },
       "it is not sticky (mode 0777)"},
      {"under a sticky directory, as /tmp", false,
       [](const std::string& b) {
         // The same parent with the sticky bit is accepted: there, entries can be renamed or
         // removed just by their owner, the directory's owner or root.
         fs::create_directories(b + "/d");
         ::chmod(b.c_str(), 01777);
       },
       ""},
      {"the directory is a symbolic link", false,
       [](const std::string& b) {
         fs::create_directories(b + "/real");
         fs::create_directory_symlink(b + "/real", b + "/d");
       },
       "it is a symbolic link"},
      {"owned by another user", true,
       [](const std::string& b) {
         fs::create_directories(b + "/d");
         (void)::chown((b + "/d").c_str(), 4242, 4242);
       },
       "it is owned by uid 4242"},
      {"reached through another user's link", true,
       [](const std::string& b) {
         // The foreign link sits in the middle of the path, not at its end, so checking the last
         // directory alone would miss it.
         fs::create_directories(b + "/real/d");
         fs::create_directory_symlink(b + "/real", b + "/via");
         (void)::lchown((b + "/via").c_str(), 4242, 4242);
       },
       "it is a symbolic link owned by uid 4242"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing ownership to another user needs root, so these two cases are skipped otherwise.
    if (c.needs_root && !root) continue;
    // A new base for each case, so modes and links from one can't affect the next.
    const std::string base = dir.file("c" + std::to_string(n++));
    fs::create_directory(base);
    c.plant(base);
    const std::string sub = std::string(c.name) == "reached through another user's link" ? "/via/d" : "/d";
    RunningServer s(base + sub + "/rpc.sock", test::sample_table());
    auto r = s.start();
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
      // The running server is stopped when `s` goes out of scope at the end of this iteration.
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("refusing the socket directory " + base));
    EXPECT_THAT(r.error().message, HasSubstr(c.reason));
    // The refusal must come before the bind, or a socket would be left in a directory that others
    // control.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base + sub + "/rpc.sock"))) << "nothing is bound there";
  }
}

TEST(ServerSocket, SettingTheSocketModeNeverFollowsALink) {
  TempDir dir;
  const std::string target = dir.write_file("precious", "x");
  ::chmod(target.c_str(), 0644);
  const std::string link = dir.file("rpc.sock");
  fs::create_symlink(target, link);
  struct stat st {};
  // Must fail on the link itself; a mode change that followed it would alter `precious`.
  EXPECT_FALSE(detail::set_socket_mode(link, st));
  // `stat` follows links and is given the target's own path, so this reads the mode of the real
  // file.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the link's target keeps its mode";
}

TEST(Server, LogsRefusedConnectionsOfOtherUsersAtMostOncePerInterval) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The log callback runs while the server is working on its own thread, so both it and the count
  // at the end take this lock.
  std::mutex m;
  std::vector<std::string> lines;
  ServerOptions opts;
  opts.allowed_uid = 4242;
  opts.log = [&](LogLevel, std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  };
  // The server creates `d` as a private directory, so it has to be opened up before the other user
  // can get to the socket.
  RunningServer s(dir.file("d/rpc.sock"), test::sample_table(), opts);
  ASSERT_TRUE(s.start());
  ::chmod(dir.file("d").c_str(), 0755);
  ::chmod(s.path().c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    for (int i = 0; i < 20; ++i) {
      RawClient c(s.path());
      if (!c.connected()) ::_exit(4);
      // Each round waits in `recv` for the server to close before it connects again, so the 20
      // attempts come one after another and stay far below a connection cap.
      char byte;
      (void)::recv(c.fd(), &byte, 1, 0);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Connections are accepted in order, so an answer to this later one means that the earlier
  // refusals have been handled and logged.
  EXPECT_THAT(ask(s.path(), echo_body(1)), HasSubstr("\"result\":[1]")) << "the accept loop has seen all 20";
  std::lock_guard lock(m);
  const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("refused") != std::string::npos;
  });
  EXPECT_EQ(refusals, 1) << "20 refusals within the interval make one line";
}

// The budget of 1000 bytes is shared by all connections, unlike the per-request body limit, so one
// client's unfinished body can cause another's to be refused.
TEST(Server, AnswersBodiesPastTheSharedBudgetWith503) {
  TempDir dir;
  ServerOptions opts;
  opts.body_budget = 1000;
  RunningServer s(dir.file("rpc.sock"), test::sample_table(), opts);
  ASSERT_TRUE(s.start());
  auto stalled = std::make_unique<RawClient>(s.path());
  ASSERT_TRUE(stalled->send("POST /rpc HTTP/1.1\r\ncontent-length: 900\r\n\r\n{\"jsonrpc\""));
  // Although 10 body bytes have arrived, the full declared 900 are counted, so the space is taken
  // before the data comes.
  ASSERT_TRUE(eventually([&] { return s.server().buffered_body_bytes() == 900; }));

  // This body is 204 bytes: with the 900 already held that makes 1104, over the budget, though it
  // fits easily on its own.
  const std::string body =
      R"({"jsonrpc":"2.0","method":"echo","params":[")" + std::string(150, 'x') + R"("],"id":1})";
  const std::string refused = ask(s.path(), body);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("Retry-After: 1\r\n"));
  // Dropping the stalled client must give its 900 bytes back. After the count returns to 0 the
  // very same body is accepted, so the 503 was temporary, as its Retry-After header says.
  stalled.reset();
  ASSERT_TRUE(eventually([&] { return s.server().buffered_body_bytes() == 0; }));
  EXPECT_THAT(ask(s.path(), body), HasSubstr("\"id\":1}"));
}

}  // namespace
}  // namespace quon::rpc_server
