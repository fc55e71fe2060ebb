/*
 * Runs the OpenRPC client over Unix sockets against a scripted FakeRpcServer and compares three
 * things: the Result the caller gets, the bytes the server received and what went to stderr.
 * Opening a transport makes a probe connection that sends nothing, and each call that gets as far
 * as connecting then uses a connection of its own, so connection counts are part of what is
 * checked. Tables of cases run once per carrier, because the coroutine and the blocking
 * implementation must agree down to the error text. Tests that inspect connections first wait for
 * them to close, since the received bytes are final only then. Stderr capture has to start before
 * the call it observes and be collected after it.
 */
#include <quon/openrpc/transport.hpp>
// (own header first, alone: it must be self-contained)

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <filesystem>
#include <future>
#include <quon/env/fd.hpp>
#include <quon/openrpc/blocking.hpp>
#include <quon/testing/testing.hpp>
#include <set>
#include <thread>

namespace quon::openrpc {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using testing::FakeRpcServer;
using testing::HasError;
using testing::HasErrorDisplay;
using testing::HasErrorKind;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::IsOkAndHolds;
using ::testing::Matcher;
using testing::run_coro;
using ::testing::StartsWith;
using testing::TempDir;

const json::Value kEmpty = json::Value::object();
// The trailing space belongs to the prefix: CarrierOutcomes uses this string's size to cut the
// cause out of a stderr line.
const std::string kConnError = "OpenRPC transport: connection error: ";

// The path is taken by value so that the coroutine frame owns it; a reference could dangle,
// because the body may run after the caller's expression has ended.
asio::awaitable<Result<OpenRpcTransport>> open(std::string path) {
  co_return co_await OpenRpcTransport::unix_socket(std::move(path));
}

// Opens a transport on `path` and makes one call of `method`.
asio::awaitable<Result<json::Value>> open_and_call(std::string path, std::string method,
                                                   json::Value params = json::Value::object()) {
  // Opening probes the socket, so a successful run leaves two connections on the server: the empty
  // probe and the call. If the probe fails, its error is returned and no call is made.
  auto t = co_await OpenRpcTransport::unix_socket(std::move(path));
  if (!t) co_return t.error();
  co_return co_await t->call<json::Value>(method, std::move(params));
}

// The two socket carriers: on the I/O runtime, and blocking the calling thread. Every exchange
// must end the same on both.
enum class Carrier { runtime, blocking };
// Another carrier needs more than an entry here. `name` and `open_and_call` treat whatever is not
// `runtime` as blocking, while `post` treats whatever is not `blocking` as runtime, so each needs
// a branch of its own.
constexpr Carrier kCarriers[] = {Carrier::runtime, Carrier::blocking};

std::string name(Carrier c) {
  return c == Carrier::runtime ? "runtime carrier" : "blocking carrier";
}

// One POST through `carrier`; empty if the runtime's call did not finish.
std::optional<Result<std::string>> post(Carrier carrier, std::string_view path, std::string_view target,
                                        std::string body) {
  // A blocking result always fills the optional, so an empty one can come only from `run_coro`.
  // Neither function called here opens a transport, so there is no probe: one post is at most one
  // connection.
  if (carrier == Carrier::blocking) return http_post_unix_blocking(path, target, body);
  return run_coro(http_post_unix(path, target, std::move(body)));
}

// Opens a transport on `path` through `carrier` and makes one call of `method`.
std::optional<Result<json::Value>> open_and_call(Carrier carrier, std::string path, std::string method) {
  // Resolves to the coroutine overload above, whose default parameters are an empty object. The
  // blocking branch passes the same empty object, so both carriers send the same request.
  if (carrier == Carrier::runtime) return run_coro(open_and_call(std::move(path), std::move(method)));
  auto t = BlockingUnixTransport::unix_socket(std::move(path));
  // Wrapped explicitly so that the failure travels as an error inside a filled optional. An empty
  // optional would read as a call that did not finish.
  if (!t) return Result<json::Value>(t.error());
  return t->call<json::Value>(method, json::Value::object());
}

// Makes the calls strictly one after another and keeps going after a failure, so `out[i]` belongs
// to `methods[i]` and ids are handed out in list order. The method list is copied into the frame,
// but `t` is a reference and must outlive the coroutine.
asio::awaitable<std::vector<Result<json::Value>>> calls(const OpenRpcTransport& t,
                                                        std::vector<std::string> methods) {
  std::vector<Result<json::Value>> out;
  for (const auto& m : methods) out.push_back(co_await t.call<json::Value>(m, json::Value::object()));
  co_return out;
}

// Builds the suffix expected on connect failures: for ENOENT on Linux, "No such file or directory
// (os error 2)". The text comes from strerror, so it follows the C library in use, and it is
// copied at once because strerror may reuse its buffer.
std::string os_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

TEST(UnixSocket, ProbeConnectsAndClosesWithoutSendingAnything) {
  FakeRpcServer server;
  auto t = run_coro(open(server.socket_path()));
  // Results of `run_coro` have two layers: the optional tells whether the coroutine finished, the
  // Result inside whether the operation succeeded. Both are asserted in that order before anything
  // is dereferenced.
  ASSERT_TRUE(t);
  ASSERT_THAT(*t, IsOk());
  const auto* u = std::get_if<UnixSocket>(&(*t)->transport_type());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->socket_path, server.socket_path());
  EXPECT_EQ(u->rpc_path, "/rpc");
  // The probe takes no id: the first real call still gets 1.
  EXPECT_EQ((*t)->next_id(), 1u);
  // Without this wait the server might not have seen the close yet, and an empty `received` would
  // prove nothing about bytes still on their way.
  ASSERT_TRUE(server.wait_connections_closed(1));
  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].received, "");
  EXPECT_EQ(server.request_count(), 0u);
}

// Every case of a table once per carrier.
template <class Case, std::size_t N>
std::vector<std::pair<const Case&, Carrier>> each_with_carrier(const Case (&cases)[N]) {
  // The pairs hold references into the caller's array, so the array must outlive the returned
  // vector. Carriers vary fastest: cases A and B give A/runtime, A/blocking, B/runtime,
  // B/blocking.
  std::vector<std::pair<const Case&, Carrier>> out;
  for (const auto& c : cases) {
    for (const Carrier carrier : kCarriers) out.emplace_back(c, carrier);
  }
  return out;
}

// A socket file nobody listens on any more.
std::string stale_socket(const TempDir& dir) {
  std::string path = dir.file("stale.sock");
  // Binding creates the socket file and closing the descriptor does not remove it, since that
  // takes an unlink. A later connect therefore finds the file but no listener and gets
  // ECONNREFUSED rather than ENOENT.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and at most size minus one bytes are copied, so the path stays
  // null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  return path;
}

TEST(UnixSocket, ConnectFailuresNameThePathVerbatimAndTheOsError) {
  TempDir dir;
  const std::string regular = dir.write_file("plain", "x");
  struct Case {
    std::string path;
    std::string os_error;
  };
  // One row per way connect can fail: no file, a relative path whose ".." must appear in the
  // message unnormalized, a socket without a listener, a regular file, which Linux also refuses
  // with ECONNREFUSED, and a path of 205 bytes, more than the 108 that sun_path holds on Linux.
  const Case cases[] = {
      {dir.file("missing.sock"), os_text(ENOENT)},
      {"relative/dir/../missing.sock", os_text(ENOENT)},
      {stale_socket(dir), os_text(ECONNREFUSED)},
      {regular, os_text(ECONNREFUSED)},
      {"/tmp/" + std::string(200, 'a'), os_text(ENAMETOOLONG)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string expected = "Failed to connect to " + c.path + ": " + c.os_error;
    auto t = run_coro(open(c.path));
    ASSERT_TRUE(t);
    EXPECT_THAT(*t, HasError(ErrorKind::Connection, expected));
    // The display form puts the error kind in front of the message, while HasError compares the
    // kind and the bare message separately.
    EXPECT_THAT(*t, HasErrorDisplay("Connection error: " + expected));
    // The carriers themselves report connect failures the same way.
    for (const Carrier carrier : kCarriers) {
      SCOPED_TRACE(name(carrier));
      auto raw = post(carrier, c.path, "/rpc", "{}");
      ASSERT_TRUE(raw);
      EXPECT_THAT(*raw, HasError(ErrorKind::Connection, expected));
    }
    // Opening a blocking transport goes through its own probe, so its connect error is checked
    // apart from the raw posts.
    EXPECT_THAT(BlockingUnixTransport::unix_socket(c.path), HasErrorDisplay("Connection error: " + expected));
  }
}

TEST(UnixSocketCall, SendsExactRequestBytesOnItsOwnConnection) {
  FakeRpcServer server;
  server.on("rpc.health", Answer::result(json::Value{{"status", "ok"}}));
  auto r = run_coro(open_and_call(server.socket_path(), "rpc.health"));
  ASSERT_TRUE(r);
  ASSERT_THAT(*r, IsOk());
  EXPECT_EQ(**r, json::Value({{"status", "ok"}}));

  // Key order matters because the comparison is on bytes. This body is 58 bytes long, and the head
  // expected below takes its content-length from the string so that the two cannot drift apart.
  const std::string body = R"({"jsonrpc":"2.0","method":"rpc.health","params":{},"id":1})";
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head,
            "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: " +
                std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(reqs[0].body, body);
  // Probe, then the call: each connection closed, nothing else sent.
  ASSERT_TRUE(server.wait_connections_closed(2));
  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].received, "");
  // Comparing the whole stream with head plus body shows that no stray byte came before or after
  // the single request.
  EXPECT_EQ(conns[1].received, reqs[0].raw());
  EXPECT_EQ(conns[1].requests, 1u);
}

TEST(UnixSocketCall, IdsCountPerTransportAndFailedCallsConsumeThem) {
  FakeRpcServer server;
  server.on("ok", Answer::result(1));
  server.on("fails", Answer::status_body(500, "no"));
  // The closure is named so that it lives until `run_coro` returns. A coroutine lambda keeps its
  // captures in the closure object and not in the frame, so a temporary closure would leave
  // `server` dangling after the first suspension.
  auto run = [&]() -> asio::awaitable<std::vector<Result<json::Value>>> {
    auto a = co_await OpenRpcTransport::unix_socket(server.socket_path());
    auto b = co_await OpenRpcTransport::unix_socket(server.socket_path());
    // (named vectors: GCC 12 cannot put an initializer list into a coroutine frame)
    std::vector<std::string> first{"ok", "fails", "ok"};
    std::vector<std::string> second{"ok"};
    auto out = co_await calls(*a, first);
    auto more = co_await calls(*b, second);
    out.insert(out.end(), more.begin(), more.end());
    // Inside a coroutine only EXPECT_* works: ASSERT_* expands to a plain `return`, which a
    // coroutine may not contain. Three calls on `a`, the failed one included, move its counter
    // from 1 to 4; one call on `b` moves its own from 1 to 2.
    EXPECT_EQ(a->next_id(), 4u);
    EXPECT_EQ(b->next_id(), 2u);
    co_return out;
  };
  auto results = run_coro(run());
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 4u);
  EXPECT_THAT((*results)[0], IsOk());
  EXPECT_THAT((*results)[1], HasErrorKind(ErrorKind::Transport));
  EXPECT_THAT((*results)[2], IsOk());

  std::vector<json::Value> ids;
  std::set<std::size_t> conns;
  for (const auto& r : server.requests()) {
    ids.push_back(r.id);
    conns.insert(r.connection);
  }
  // The last 1 is the call on the second transport, which shows that the counter is not shared
  // between transports to the same socket.
  EXPECT_THAT(ids, ElementsAre(1, 2, 3, 1));
  EXPECT_EQ(conns.size(), 4u);  // one connection per call
  // Waiting for all six before counting makes sure the probes and the calls have been registered
  // by the server.
  ASSERT_TRUE(server.wait_connections_closed(6));
  EXPECT_EQ(server.connection_count(), 6u);  // two probes and four calls
}

TEST(UnixSocketCall, ConcurrentCallsGetDistinctIds) {
  using namespace asio::experimental::awaitable_operators;
  FakeRpcServer server;
  // The delay holds each answer back, so that the calls overlap instead of finishing one by one.
  server.set_default(Answer::result("r").after(std::chrono::milliseconds(5)));
  auto run = [&]() -> asio::awaitable<void> {
    auto t = co_await OpenRpcTransport::unix_socket(server.socket_path());
    EXPECT_THAT(t, IsOk());
    auto c = [&]() { return t->call<json::Value>("m", json::Value::object()); };
    // Asio's && starts all four awaitables and resumes when each has finished. A failed call is a
    // Result and not an exception, so it does not cancel its siblings and is reported by its own
    // check.
    auto [a, b, d, e] = co_await (c() && c() && c() && c());
    EXPECT_THAT(a, IsOk());
    EXPECT_THAT(b, IsOk());
    EXPECT_THAT(d, IsOk());
    EXPECT_THAT(e, IsOk());
  };
  ASSERT_TRUE(run_coro(run()));
  // A set, because overlapping requests may reach the server in any order. A repeated id would
  // collapse and leave fewer than four entries.
  std::set<std::uint64_t> ids;
  for (const auto& r : server.requests()) ids.insert(r.id.get<std::uint64_t>());
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3, 4}));
}

TEST(UnixSocketCall, TypedParamsAndSerializationFailure) {
  FakeRpcServer server;
  server.on("db.select", Answer::result(json::Value{{"selected", true}}));
  // A lone 0xff byte is not valid UTF-8, so these parameters cannot be written as JSON text and
  // the call fails before it touches the socket.
  const json::Value bad_params{{"name", "\xff"}};
  const json::Value good_params{{"name", "d"}};
  auto run = [&]() -> asio::awaitable<void> {
    auto t = co_await OpenRpcTransport::unix_socket(server.socket_path());
    auto bad = co_await t->call<json::Value>("db.select", bad_params);
    EXPECT_THAT(bad, HasErrorKind(ErrorKind::Serialization));
    auto good = co_await t->call<json::Value>("db.select", good_params);
    EXPECT_THAT(good, IsOk());
  };
  ASSERT_TRUE(run_coro(run()));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The id is 2 because the call that failed to serialize had already taken 1. Ids may therefore
  // have gaps, but they are not reused.
  EXPECT_EQ(reqs[0].body, R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"d"},"id":2})");
  EXPECT_EQ(server.connection_count(), 2u);  // the failed encoding never connected
}

TEST(UnixSocketCall, CarrierOutcomes) {
  struct Case {
    std::string name;
    Answer answer;
    Matcher<const Result<json::Value>&> expected;
    // Set on rows where the exchange itself breaks, by an early close or by bytes that are not
    // HTTP. A complete HTTP reply leaves stderr empty, even when it is an error status or holds an
    // unreadable body.
    bool stderr_line = false;
  };
  const std::string pr = "Failed to parse response: ";
  // 9 MiB of payload, enough to fail if a parser's default body limit of 8 MB were still in force.
  const std::string big(9 * 1024 * 1024, 'x');
  // Numbers in the rows follow from their bytes. The bad 0xff comes after the 27 bytes of
  // {"jsonrpc":"2.0","result":" and the truncated sequence after the 6 bytes of {"a":". The
  // chunked reply splits a 35-byte body into 5 and 0x1e, which is 30. In an error body, 0xff and
  // the cut-off 0xe2 0x82 each become one U+FFFD. Its literals are split because a "b" right after
  // \xff would be read as another hex digit.
  const Case cases[] = {
      {"result", Answer::result({{"a", 1}}), IsOk()},
      {"500 with body", Answer::status_body(500, "server exploded"),
       HasErrorDisplay("Transport error: HTTP 500 Internal Server Error from /rpc: server exploded")},
      {"404 empty", Answer::status_body(404, ""),
       HasError(ErrorKind::Transport, "HTTP 404 Not Found from /rpc: ")},
      {"418", Answer::status_body(418, "t"),
       HasError(ErrorKind::Transport, "HTTP 418 I'm a teapot from /rpc: t")},
      {"unknown status", Answer::status_body(599, "odd"),
       HasError(ErrorKind::Transport, "HTTP 599 <unknown status code> from /rpc: odd")},
      {"non-standard phrase", Answer::status_body(306, ""),
       HasError(ErrorKind::Transport, "HTTP 306 <unknown status code> from /rpc: ")},
      {"302 is not followed", Answer::status_body(302, "moved"),
       HasError(ErrorKind::Transport, "HTTP 302 Found from /rpc: moved")},
      {"non-2xx invalid utf-8",
       Answer::status_body(500,
                           "a\xff"
                           "b\xe2\x82"),
       HasError(ErrorKind::Transport,
                "HTTP 500 Internal Server Error from /rpc: a\xef\xbf\xbd"
                "b\xef\xbf\xbd")},
      {"200 empty body", Answer::raw_body(""), HasError(ErrorKind::Deserialization, StartsWith(pr))},
      {"204", Answer::status_body(204, ""), HasError(ErrorKind::Deserialization, StartsWith(pr))},
      {"201 is a success", Answer::status_body(201, R"({"jsonrpc":"2.0","result":2,"id":1})"), IsOk()},
      {"2xx invalid utf-8", Answer::raw_body("{\"jsonrpc\":\"2.0\",\"result\":\"\xff\",\"id\":1}"),
       HasError(ErrorKind::Deserialization,
                "Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 27")},
      {"2xx truncated utf-8", Answer::raw_body("{\"a\":\"\xe2\x82"),
       HasError(ErrorKind::Deserialization,
                "Response is not valid UTF-8: incomplete utf-8 byte sequence from index 6")},
      {"2xx not json-rpc", Answer::raw_body("hello"), HasError(ErrorKind::Deserialization, StartsWith(pr))},
      {"rpc error", Answer::error(-32601, "Method not found"),
       HasErrorDisplay("RPC error -32601: Method not found")},
      {"rpc error data", Answer::error(-1, "m", json::Value{{"a", 1}}),
       HasErrorDisplay(R"(RPC error -1: m (data: {"a":1}))")},
      {"body beyond the default 8 MB limit",
       Answer::raw_body(R"({"jsonrpc":"2.0","result":")" + big + R"(","id":1})"), IsOk()},
      {"interim 100 before the answer",
       Answer::raw_response("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 35\r\n\r\n"
                            R"({"jsonrpc":"2.0","result":3,"id":1})"),
       IsOk()},
      {"body until close",
       Answer::raw_response("HTTP/1.1 200 OK\r\n\r\n"
                            R"({"jsonrpc":"2.0","result":4,"id":1})"),
       IsOk()},
      {"chunked body",
       Answer::raw_response("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n{\"jso\r\n1e\r\n"
                            "nrpc\":\"2.0\",\"result\":5,\"id\":1}\r\n0\r\n\r\n"),
       IsOk()},
      {"closed without answer", Answer::close_without_answer(),
       HasError(ErrorKind::Transport, StartsWith("Request failed: ")), true},
      {"not http", Answer::broken_http(), HasError(ErrorKind::Transport, StartsWith("Request failed: ")),
       true},
      {"closed inside the head", Answer::raw_response("HTTP/1.1 200 OK\r\ncontent-le"),
       HasError(ErrorKind::Transport, StartsWith("Request failed: ")), true},
      {"closed inside the body",
       Answer::raw_response("HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n{\"jsonrpc\""),
       HasError(ErrorKind::Transport, StartsWith("Failed to read response body: ")), true},
      {"bad chunk", Answer::raw_response("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n"),
       HasError(ErrorKind::Transport, StartsWith("Failed to read response body: ")), true},
  };
  for (const auto& [c, carrier] : each_with_carrier(cases)) {
    SCOPED_TRACE(c.name + ", " + name(carrier));
    // A fresh server and transport for each row keep cases apart and make every call the
    // transport's first, matching the id 1 written into the raw replies.
    FakeRpcServer server;
    server.set_default(c.answer);
    ::testing::internal::CaptureStderr();
    auto r = open_and_call(carrier, server.socket_path(), "m");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_THAT(*r, c.expected);
    if (c.stderr_line) {
      ASSERT_THAT(err, StartsWith(kConnError));
      // The first newline must also be the last character, so exactly one line was written.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
      // The line carries the same cause as the error.
      const OpenRpcError e = r->error();
      // Strips the prefix and the final newline. For "OpenRPC transport: connection error: Broken
      // pipe\n" that is 49 characters, less 37 for the prefix and 1 for the newline, which leaves
      // the 11 of "Broken pipe".
      EXPECT_THAT(e.message(), HasSubstr(err.substr(kConnError.size(), err.size() - kConnError.size() - 1)));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(UnixSocketCall, TransportStaysUsableAfterEachFailure) {
  FakeRpcServer server;
  // Four calls on one transport meet, in turn, a dropped connection, an error status, a body that
  // is not complete JSON and a good answer. The last one succeeds only if no failure leaves state
  // behind in the transport.
  server.on_sequence("m", {Answer::close_without_answer(), Answer::status_body(503, "busy"),
                           Answer::raw_body("{"), Answer::result("fine")});
  auto run = [&]() -> asio::awaitable<std::vector<Result<json::Value>>> {
    auto t = co_await OpenRpcTransport::unix_socket(server.socket_path());
    std::vector<std::string> methods(4, "m");
    co_return co_await calls(*t, methods);
  };
  ::testing::internal::CaptureStderr();
  auto results = run_coro(run());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 4u);
  EXPECT_THAT((*results)[0], HasError(ErrorKind::Transport, StartsWith("Request failed: ")));
  EXPECT_THAT((*results)[1], HasError(ErrorKind::Transport, "HTTP 503 Service Unavailable from /rpc: busy"));
  EXPECT_THAT((*results)[2], HasErrorKind(ErrorKind::Deserialization));
  ASSERT_THAT((*results)[3], IsOk());
  EXPECT_EQ(*(*results)[3], "fine");
}

// Descriptors of this process connected to `path`, with whether each is close-on-exec.
std::vector<bool> cloexec_of_connections_to(const std::string& path) {
  std::vector<bool> out;
  // Listing the directory opens a descriptor that shows up in the listing too. It is not a socket,
  // so getpeername fails on it and it is skipped like other files.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_un peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sun_family != AF_UNIX)
      continue;
    // Only the client end has the server's path as its peer name. An accepted socket sees an
    // unbound client, whose name is empty, so it does not match even when the server lives in this
    // process.
    if (path != peer.sun_path) continue;
    out.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return out;
}

TEST(UnixSocketCall, ConnectionIsNotInheritedByChildren) {
  FakeRpcServer server;
  server.on("hang", Answer::never_answer());
  std::vector<bool> seen;
  auto run = [&]() -> asio::awaitable<Result<json::Value>> {
    auto ex = co_await asio::this_coro::executor;
    // While the call waits for its answer, look at its descriptor.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer tick(co_await asio::this_coro::executor);
          // A counted request means that the client has connected and sent its bytes, so the
          // descriptor exists and the call is waiting. Sleeping on a timer instead of blocking
          // lets the call progress on the same executor.
          while (server.request_count() == 0) {
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
          }
          seen = cloexec_of_connections_to(server.socket_path());
          // The method is never answered, so stopping the server is what ends the call. It has to
          // come after the descriptors were read, or the connection could already be gone.
          server.stop();
          co_return;
        },
        asio::detached);
    co_return co_await http_post_unix(server.socket_path(), "/rpc",
                                      R"({"jsonrpc":"2.0","method":"hang","params":{},"id":1})");
  };
  ::testing::internal::CaptureStderr();
  auto r = run_coro(run());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, HasError(ErrorKind::Transport, StartsWith("Request failed: ")));
  // Exactly one element is required: an empty list would mean that the connection was missed, and
  // a second one that the call opened more than it should.
  EXPECT_THAT(seen, ElementsAre(true));
}

TEST(HttpPostUnix, InvalidRequestTargetFailsAfterConnecting) {
  FakeRpcServer server;
  for (const Carrier carrier : kCarriers) {
    // Targets that cannot stand in a request line: no leading slash, empty, a space, a line break
    // that would begin a header field of its own, and non-ASCII bytes.
    for (const std::string target : {"rpc", "", "/r pc", "/rpc\r\nx: y", "/caf\xc3\xa9"}) {
      SCOPED_TRACE(target + ", " + name(carrier));
      auto r = post(carrier, server.socket_path(), target, "{}");
      ASSERT_TRUE(r);
      EXPECT_THAT(*r, HasError(ErrorKind::Transport, StartsWith("Failed to build request: ")));
    }
  }
  // Two carriers times five targets make ten connections. Each was opened and closed with nothing
  // written, so a bad target must be found before the first byte goes out.
  ASSERT_TRUE(server.wait_connections_closed(10));
  for (const auto& c : server.connections()) EXPECT_EQ(c.received, "");
}

TEST(HttpPostUnix, ReturnsRawBodyAndUsesTheGivenTarget) {
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(name(carrier));
    FakeRpcServer server;
    server.set_default(Answer::raw_body("\xff raw"));
    auto r = post(carrier, server.socket_path(), "/other?x=1", "body bytes");
    ASSERT_TRUE(r);
    ASSERT_THAT(*r, IsOk());
    // The post functions hand the body over as bytes, so 0xff passes here, whereas a call that
    // parses its response rejects it as invalid UTF-8.
    EXPECT_EQ(**r, "\xff raw");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw(),
              "POST /other?x=1 HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
              "content-length: 10\r\n\r\nbody bytes");
  }
}

// What the bytes of a reply make of a call: the body of a 2xx, or the error. Well-formed replies in
// every framing, and malformed ones, whose causes are the HTTP parser's own words.
TEST(HttpPostUnix, ReplyBytesAndTheirOutcome) {
  struct Case {
    std::string name;
    std::string reply;
    std::string expected;  ///< "body: <2xx body>" or "error: <message>"
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string cl2 = "content-length: 2\r\n";
  // Which prefix applies depends on where the reply breaks: up to the end of the head it is the
  // request that failed, after that it is reading the body. Contradictory framing fields count as
  // head errors even when body bytes follow.
  const std::string failed = "error: Request failed: ";
  const std::string body_failed = "error: Failed to read response body: ";
  // Rows with a repeated length differ in one point: equal values, twice or as a list, are
  // accepted, while 2 and 3 are refused. Statuses 204 and 304 end at the head, so their "hi" is
  // ignored despite the length of 2. The 103 is skipped as interim, but 101 counts as the final
  // answer. A head with a 6 KiB field fits the limit and one with 9 KiB does not.
  const Case cases[] = {
      {"plain", ok + cl2 + "\r\nhi", "body: hi"},
      {"HTTP/1.0, other fields, spaces around the length",
       "HTTP/1.0 200 Fine\r\nServer: x\r\nContent-Length:   2  \r\nConnection: close\r\n\r\nhi", "body: hi"},
      {"bytes past the length are not the body", ok + cl2 + "\r\nhi and more", "body: hi"},
      {"empty body", ok + "content-length: 0\r\n\r\n", "body: "},
      {"reason with a tab and obs-text", "HTTP/1.1 200 O\tK \xc3\xa9\r\n" + cl2 + "\r\nhi", "body: hi"},
      {"empty reason", "HTTP/1.1 200 \r\n" + cl2 + "\r\nhi", "body: hi"},
      {"connection list", ok + "connection: keep-alive, close\r\n" + cl2 + "\r\nhi", "body: hi"},
      {"the same length twice", ok + cl2 + cl2 + "\r\nhi", "body: hi"},
      {"a length list", ok + "content-length: 2, 2\r\n\r\nhi", "body: hi"},
      {"folded field", ok + "x-a: 1\r\n 2\r\n" + cl2 + "\r\nhi", "body: hi"},
      {"not chunked: until close", ok + "transfer-encoding: gzip\r\n\r\nhi", "body: hi"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n" + cl2 + "\r\nhi", "body: "},
      {"500", "HTTP/1.1 500 Internal Server Error\r\n" + cl2 + "\r\nno",
       "error: HTTP 500 Internal Server Error from /rpc: no"},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n" + cl2 + "\r\nhi",
       "error: HTTP 304 Not Modified from /rpc: "},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "error: HTTP 101 Switching Protocols from /rpc: "},
      {"interim 103", "HTTP/1.1 103 Early Hints\r\nlink: x\r\n\r\n" + ok + cl2 + "\r\nhi", "body: hi"},
      {"head of 6 KiB", ok + "x-big: " + std::string(6 * 1024, 'b') + "\r\n" + cl2 + "\r\nhi", "body: hi"},
      {"head past 8 KiB", ok + "x-big: " + std::string(9 * 1024, 'b') + "\r\n" + cl2 + "\r\nhi",
       failed + "header limit exceeded"},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n" + cl2 + "\r\nhi", failed + "bad version"},
      {"lower-case protocol", "http/1.1 200 OK\r\n" + cl2 + "\r\nhi", failed + "bad version"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n" + cl2 + "\r\nhi", failed + "bad status"},
      {"no space after the status", "HTTP/1.1 200OK\r\n" + cl2 + "\r\nhi", failed + "bad status"},
      {"control in the reason", "HTTP/1.1 200 O\x01K\r\n" + cl2 + "\r\nhi", failed + "bad reason"},
      {"bare line feeds", "HTTP/1.1 200 OK\ncontent-length: 2\n\nhi", failed + "bad reason"},
      {"carriage return alone", ok + "x-a: 1\r\r\n" + cl2 + "\r\nhi", failed + "bad line ending"},
      {"space in a field name", ok + "content length: 2\r\n\r\nhi", failed + "bad field"},
      {"space before the colon", ok + "content-length : 2\r\n\r\nhi", failed + "bad field"},
      {"empty field name", ok + ": 2\r\n" + cl2 + "\r\nhi", failed + "bad field"},
      {"control in a value", ok + "x-a: a\x01b\r\n" + cl2 + "\r\nhi", failed + "bad value"},
      {"length not a number", ok + "content-length: 2x\r\n\r\nhi", failed + "bad Content-Length"},
      {"empty length", ok + "content-length:\r\n\r\nhi", failed + "bad Content-Length"},
      {"two lengths", ok + cl2 + "content-length: 3\r\n\r\nhi!", failed + "multiple Content-Length"},
      {"length then chunked", ok + cl2 + "transfer-encoding: chunked\r\n\r\nhi",
       failed + "bad Transfer-Encoding"},
      {"chunked then length", ok + "transfer-encoding: chunked\r\n" + cl2 + "\r\nhi",
       failed + "bad Content-Length"},
      {"closed inside the status line", "HTTP/1.1 200",
       failed + "connection closed before message completed"},
      {"closed inside the body", ok + "content-length: 5\r\n\r\nhi",
       body_failed + "connection closed before message completed"},
  };
  for (const auto& [c, carrier] : each_with_carrier(cases)) {
    SCOPED_TRACE(c.name + ", " + name(carrier));
    FakeRpcServer server;
    server.set_default(Answer::raw_response(c.reply));
    ::testing::internal::CaptureStderr();
    auto r = post(carrier, server.socket_path(), "/rpc", "{}");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    // Folds both outcomes into one string so that a row needs a single expected value; the "body:
    // " and "error: " prefixes keep a body from passing for an error with the same text.
    EXPECT_EQ(*r ? "body: " + **r : "error: " + r->error().message(), c.expected);
  }
}

// A reply is judged as soon as its bytes tell: a server that stops mid-way and keeps the connection
// open gets its error (or its complete answer) without the client waiting for the close.
TEST(HttpPostUnix, ReplyIsJudgedWithoutWaitingForTheClose) {
  constexpr auto kJudgedWithin = std::chrono::seconds(5);
  struct Case {
    std::string name;
    std::string sent;
    std::string expected;
  };
  const std::string failed = "error: Request failed: ";
  // Each malformed row stops right after the byte that decides it, before the line is complete. A
  // client that parsed only whole lines, or waited for the close, would run into the time limit.
  const Case cases[] = {
      {"complete", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi", "body: hi"},
      {"not a version", "HTTX/1.1 2", failed + "bad version"},
      {"not a status", "HTTP/1.1 2x0 ", failed + "bad status"},
      {"bad field name", "HTTP/1.1 200 OK\r\nx a", failed + "bad field"},
      {"control in a value", "HTTP/1.1 200 OK\r\nx-a: a\x01", failed + "bad value"},
  };
  for (const auto& [c, carrier] : each_with_carrier(cases)) {
    SCOPED_TRACE(c.name + ", " + name(carrier));
    FakeRpcServer server;
    server.set_default(Answer::raw_then_hang(c.sent));
    ::testing::internal::CaptureStderr();
    std::optional<Result<std::string>> r;
    if (carrier == Carrier::runtime) {
      r = run_coro(http_post_unix(server.socket_path(), "/rpc", "{}"), kJudgedWithin);
    } else {
      // The blocking call has no time limit here, so it runs on another thread and the wait is
      // bounded from outside. On a timeout `r` stays empty and the assertion below reports it.
      auto call = std::async(std::launch::async,
                             [&] { return http_post_unix_blocking(server.socket_path(), "/rpc", "{}"); });
      if (call.wait_for(kJudgedWithin) == std::future_status::ready) {
        r = call.get();
      } else {
        // This must come before `get`, and before the future is destroyed, because the destructor
        // of a future from std::async also waits for its thread.
        server.stop();  // closes the connection, which ends the call
        (void)call.get();
      }
    }
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << "still waiting";
    EXPECT_EQ(*r ? "body: " + **r : "error: " + r->error().message(), c.expected);
  }
}

TEST(BlockingTransport, ProbesThenOneConnectionPerCallAndCountsIds) {
  FakeRpcServer server;
  server.on("ok", Answer::result(1));
  server.on("fails", Answer::status_body(500, "no"));
  auto t = BlockingUnixTransport::unix_socket(server.socket_path());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->next_id(), 1u);
  ASSERT_TRUE(server.wait_connections_closed(1));
  EXPECT_EQ(server.connections()[0].received, "");

  ::testing::internal::CaptureStderr();
  EXPECT_THAT(t->call<json::Value>("ok", kEmpty), IsOkAndHolds(1));
  EXPECT_THAT(t->call<json::Value>("fails", kEmpty),
              HasError(ErrorKind::Transport, "HTTP 500 Internal Server Error from /rpc: no"));
  // A request that cannot be written takes its id and never connects.
  EXPECT_THAT(t->call<json::Value>("ok", json::Value{{"name", "\xff"}}),
              HasErrorKind(ErrorKind::Serialization));
  EXPECT_THAT(t->call<json::Value>("ok", kEmpty), IsOk());
  // Covers all four calls: neither an HTTP error status nor a request that could not be encoded
  // counts as a connection error worth a line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(t->next_id(), 5u);

  std::vector<json::Value> ids;
  std::set<std::size_t> conns;
  for (const auto& r : server.requests()) {
    ids.push_back(r.id);
    conns.insert(r.connection);
  }
  // The missing 3 went to the request that could not be encoded, which is also why four calls made
  // only three connections besides the probe.
  EXPECT_THAT(ids, ElementsAre(1, 2, 4));
  EXPECT_EQ(conns.size(), 3u);
  ASSERT_TRUE(server.wait_connections_closed(4));
  EXPECT_EQ(server.connection_count(), 4u);  // the probe and three calls
}

TEST(BlockingTransport, ConnectionIsNotInheritedByChildren) {
  FakeRpcServer server;
  server.on("hang", Answer::never_answer());
  auto call = std::async(std::launch::async, [&] {
    return http_post_unix_blocking(server.socket_path(), "/rpc",
                                   R"({"jsonrpc":"2.0","method":"hang","params":{},"id":1})");
  });
  // While the call waits for its answer, look at its descriptor.
  const auto deadline = std::chrono::steady_clock::now() + testing::kMaxTestWaitTime;
  // The deadline keeps a client that never sends from hanging the test. The loop then simply ends,
  // and the descriptor check below fails if no connection is found.
  while (server.request_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::vector<bool> seen = cloexec_of_connections_to(server.socket_path());
  server.stop();
  ::testing::internal::CaptureStderr();
  const auto r = call.get();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_THAT(seen, ElementsAre(true));
  EXPECT_THAT(r, HasError(ErrorKind::Transport, StartsWith("Request failed: ")));
}

// A peer that takes the connection and closes it unread: the request's write fails as a value, with
// its one stderr line, and never as a signal that ends the process.
TEST(UnixSocketCall, PeerGoneBeforeTheRequestIsWrittenFailsTheWrite) {
  TempDir dir;
  const std::string path = dir.file("closer.sock");
  env::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The socket must be listening before the first post, because the connect may run before the
  // other thread reaches accept. The backlog holds such a connection until it is taken.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  // More than a socket buffer holds, so the write is still going when the peer closes.
  const std::string body(8 << 20, 'x');
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(name(carrier));
    // The accepted descriptor is owned by a temporary, which closes it at the end of the statement
    // without reading anything.
    auto closer =
        std::async(std::launch::async, [&] { env::Fd(::accept(listener.get(), nullptr, nullptr)); });
    ::testing::internal::CaptureStderr();
    auto r = post(carrier, path, "/rpc", body);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Joining here gives each round exactly one accept, so a leftover thread cannot take the
    // connection of the next carrier.
    closer.get();
    ASSERT_TRUE(r);
    // Both carriers must report the bare system text, without the "(os error N)" suffix that
    // connect failures have.
    EXPECT_THAT(*r, HasError(ErrorKind::Transport, "Request failed: Broken pipe"));
    EXPECT_EQ(err, kConnError + "Broken pipe\n");
  }
}

TEST(HttpUrl, CallWithoutClientIsATransportError) {
  // A null client has to come back as an error value, with a message about the client and not
  // about the URL.
  auto r = run_coro(http_post_url(nullptr, "http://127.0.0.1:1/rpc", "{}"));
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, HasError(ErrorKind::Transport, "HTTP client not initialized"));
}

}  // namespace
}  // namespace quon::openrpc
