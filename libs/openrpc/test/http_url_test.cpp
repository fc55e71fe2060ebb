/*
 * Runs OpenRpcTransport's URL carrier against real servers on 127.0.0.1. The usual path is to
 * start a LoopbackHttpServer, make a transport for its URL, send one request with call_once, then
 * compare the returned Result and the requests the server recorded. The server works on its own
 * thread, so its records are guarded by a mutex and handed out as copies. Carrier failures are
 * checked by ErrorKind and by exact text, which mostly names the failed phase and the URL. Some
 * tests need no server, such as the table of curl codes given to classify.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <quon/testing/deadline.hpp>
#include <quon/testing/matchers.hpp>
#include <quon/testing/run_coro.hpp>
#include <quon/testing/subprocess.hpp>
#include <quon/testing/temp_dir.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "../src/curl_failure.hpp"
#include "quon/openrpc/transport.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using quon::json::Value;
using quon::openrpc::ErrorKind;
using quon::openrpc::OpenRpcTransport;
using quon::openrpc::Result;
using quon::testing::HasError;
using quon::testing::HasErrorDisplay;
using quon::testing::run_coro;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A keep-alive HTTP/1.1 server on 127.0.0.1:<free port>, served by its own thread. Every
// request is recorded with the connection it came on; `handler` builds the answers.
class LoopbackHttpServer {
 public:
  // The connection number counts from 0 in the order of acceptance, so two entries with the same
  // number came over one reused connection.
  struct Seen {
    std::size_t connection;
    Request request;
  };

  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect at once and waits in the queue until the thread
  // gets to it. The handler runs on the server's thread, so whatever it captures by reference must
  // outlive the server.
  explicit LoopbackHttpServer(std::function<Response(const Request&)> handler)
      : handler_(std::move(handler)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Spawned before the thread starts, because run() returns immediately when the context has no
    // work.
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  /// Answers every request with exactly these bytes, then closes the connection.
  struct RawReply {
    std::string bytes;
  };
  explicit LoopbackHttpServer(RawReply raw)
      : raw_(std::move(raw.bytes)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LoopbackHttpServer() {
    // The accept loop waits without end, so run() returns only once it is stopped. Joining first
    // would hang, and destroying a thread that was not joined terminates the program.
    ioc_.stop();
    thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy, so a test can inspect it without the lock while the server goes on recording.
  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  [[nodiscard]] std::size_t connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // as_tuple delivers the error as a value, so a failed accept ends the loop without an
      // exception.
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::size_t index = 0;
      {
        std::lock_guard lock(mu_);
        // Takes the count before the increase: the first connection gets index 0 while
        // connections() becomes 1.
        index = connections_++;
      }
      asio::co_spawn(ioc_, serve(std::move(sock), index), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock, std::size_t index) {
    // Lives as long as the connection, not the request: a read may already have taken in bytes of
    // the next request, and a new buffer would lose them.
    boost::beast::flat_buffer buf;
    for (;;) {
      Request req;
      auto [rec, rn] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
      // Also the normal end: a client that closes an idle connection makes the next read fail, and
      // returning closes the socket.
      if (rec) co_return;
      {
        // Recorded before the answer is sent. Once a client has its reply, seen() is sure to
        // contain the request, so tests can read it right after a call without waiting.
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{index, req});
      }
      if (raw_) {
        (void)co_await asio::async_write(sock, asio::buffer(*raw_), asio::as_tuple(asio::use_awaitable));
        co_return;  // closes the connection
      }
      Response res = handler_(req);
      res.version(11);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body. On a connection that stays open, the client needs it to
      // know where the answer ends.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  std::function<Response(const Request&)> handler_;
  // When set, it decides the mode: serve writes these bytes and returns before it would reach
  // handler_, which is empty in that case.
  std::optional<std::string> raw_;
  // Members are constructed in the order of declaration, so the context must stand before the
  // acceptor that is built on it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::size_t connections_ = 0;
};

// Fills in only status, content type and body. Version, keep-alive and length are set later by
// serve, which knows the request.
Response answer(http::status status, std::string body) {
  Response r{status, 11};
  r.set(http::field::content_type, "application/json");
  r.body() = std::move(body);
  return r;
}

// Echoes the request id back with a fixed result.
Response rpc_ok(const Request& req) {
  // The id is copied from the request, so one handler can answer several calls in a row with their
  // own ids.
  auto v = Value::parse(req.body());
  return answer(http::status::ok, R"({"jsonrpc":"2.0","result":"fine","id":)" + v["id"].dump() + "}");
}

// A call of method "m" with empty params, returning the generic result.
Result<Value> call_once(const OpenRpcTransport& t) {
  // Two layers come back: the outer one tells whether the coroutine finished, the inner one is the
  // call's own Result. Both are folded into one Result so that tests have a single thing to match.
  auto r = run_coro(t.call<Value>("m", Value::object()));
  if (!r) return quon::openrpc::OpenRpcError::transport("run did not finish");
  return std::move(*r);
}

OpenRpcTransport make(const std::string& url) {
  auto t = OpenRpcTransport::http(url);
  // EXPECT does not stop the function. If no transport was made, the value() below throws and ends
  // the test.
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().display());
  return std::move(t).value();
}

// A port on which nothing listens: bound once, then released.
unsigned short free_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Linux lists the files mapped into a process in /proc/self/maps, so the library's name appears
// there once it has been loaded.
bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl") != std::string::npos;
}

// Exit codes of the child: 0 all well, 1 mapped too early, 2 not mapped after making a transport.
void load_only_when_needed() {
  // Has to come before the transport is made, as it shows that nothing loaded the library at
  // program start. _Exit ends the child at once, without destructors or exit handlers.
  if (libcurl_mapped()) std::_Exit(1);
  auto t = OpenRpcTransport::http("http://127.0.0.1:1/");  // the first URL transport loads it
  std::_Exit(t && libcurl_mapped() ? 0 : 2);
}

TEST(HttpUrlCarrier, LibcurlIsLoadedOnlyWhenAUrlTransportIsMade) {
  // A fresh process for the check: earlier tests in this one may have loaded the library.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test binary again for the child. A plain fork would inherit
  // the libraries already mapped in the parent.
  EXPECT_EXIT(load_only_when_needed(), ::testing::ExitedWithCode(0), "");
}

TEST(HttpUrlCarrier, TwoCallsCarryIdsOneAndTwoOnOnePooledConnection) {
  LoopbackHttpServer server(rpc_ok);
  // Both calls share this one transport, since the id counter and the reusable connection belong
  // to it.
  const OpenRpcTransport t = make(server.url("/rpc"));
  for (int i = 0; i < 2; ++i) {
    auto r = call_once(t);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, Value("fine"));
  }
  const auto seen = server.seen();
  // ASSERT, because the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request.body(), R"({"jsonrpc":"2.0","method":"m","params":{},"id":1})");
  EXPECT_EQ(seen[1].request.body(), R"({"jsonrpc":"2.0","method":"m","params":{},"id":2})");
  EXPECT_EQ(server.connections(), 1u);
  const Request& first = seen[0].request;
  EXPECT_EQ(first.method(), http::verb::post);
  EXPECT_EQ(first.target(), "/rpc");
  EXPECT_EQ(first.version(), 11);
  EXPECT_EQ(first[http::field::content_type], "application/json");
  EXPECT_EQ(first[http::field::accept], "*/*");
  EXPECT_EQ(first[http::field::content_length], std::to_string(first.body().size()));
  // These headers must be absent. They are counted because operator[] returns an empty text both
  // for a missing header and for an empty one.
  EXPECT_EQ(first.count(http::field::user_agent), 0u);
  EXPECT_EQ(first.count(http::field::accept_encoding), 0u);
  EXPECT_EQ(first.count(http::field::expect), 0u);
}

TEST(HttpUrlCarrier, NonSuccessStatusIsReportedWithoutTheBody) {
  struct Case {
    http::status status;
    const char* message;
  };
  // 599 is not a named member of the enum, hence the cast, and it has no standard phrase, so the
  // fallback text appears. The exact match on the message also proves that "secret body" is not
  // carried into it.
  for (const Case c : {Case{http::status::not_found, "HTTP error: 404 Not Found"},
                       Case{http::status::internal_server_error, "HTTP error: 500 Internal Server Error"},
                       Case{static_cast<http::status>(599), "HTTP error: 599 <unknown status code>"}}) {
    SCOPED_TRACE(c.message);
    LoopbackHttpServer server([&](const Request&) { return answer(c.status, "secret body"); });
    const OpenRpcTransport t = make(server.url("/rpc"));
    auto r = call_once(t);
    EXPECT_THAT(r, HasError(ErrorKind::Transport, c.message));
    EXPECT_THAT(r, HasErrorDisplay(std::string("Transport error: ") + c.message));
    // The transport stays usable after a failure and keeps counting.
    EXPECT_EQ(t.next_id(), 2u);
  }
}

TEST(HttpUrlCarrier, RefusedConnectionIsAConnectionError) {
  // Nothing listens on this port, so the connection is refused before any HTTP is exchanged.
  const std::string url = "http://127.0.0.1:" + std::to_string(free_port()) + "/rpc";
  const OpenRpcTransport t = make(url);
  auto r = call_once(t);
  EXPECT_THAT(r, HasError(ErrorKind::Connection, "error sending request for url (" + url + ")"));
  EXPECT_THAT(r, HasErrorDisplay("Connection error: error sending request for url (" + url + ")"));
}

// Verification must never be switched off unnoticed: a loopback TLS server whose certificate no
// trusted authority signed (its name matches) fails the call as a connection that could not be
// set up. With verification off the call would reach the server's page and fail to parse instead.
TEST(HttpUrlCarrier, AServerCertificateNoTrustedAuthoritySignedFailsTheCall) {
  const char* openssl = "/usr/bin/openssl";
  if (::access(openssl, X_OK) != 0) GTEST_SKIP() << "needs Debian's openssl (scripts/install-deps.sh)";
  quon::testing::TempDir dir;
  const std::string key = dir.file("key.pem");
  const std::string cert = dir.file("cert.pem");
  // Makes a self-signed certificate valid for one day. -nodes leaves the key unencrypted, so the
  // server can start without asking for a passphrase. The subjectAltName carries the IP address
  // used in the URL, which leaves the missing trust as the reason for the failure.
  const auto made = quon::testing::run_process(
      openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string port = std::to_string(free_port());
  quon::testing::Subprocess server(
      openssl, {"s_server", "-accept", "127.0.0.1:" + port, "-cert", cert, "-key", key, "-www", "-quiet"});
  // The server needs a moment to start, so a plain TCP connection is tried until one succeeds.
  // Calling too early would be refused, and a refusal gives the same kind and text as the one
  // expected below.
  ASSERT_TRUE(quon::testing::eventually([&] {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))), ec);
    return !ec;
  })) << "the TLS server listens";

  const std::string url = "https://127.0.0.1:" + port + "/rpc";
  auto r = call_once(make(url));
  EXPECT_THAT(r, HasError(ErrorKind::Connection, "error sending request for url (" + url + ")"));
  // If the server had exited in the meantime, the refused connection would satisfy the check above
  // without any TLS taking place.
  EXPECT_TRUE(server.running()) << "it was this server that answered";
}

TEST(HttpUrlCarrier, UnusableUrlMakesTheTransportButFailsEveryCall) {
  // No scheme, a scheme that is not HTTP, an unclosed IPv6 bracket and an empty text. Making the
  // transport succeeds for all four; the error appears with the call. The second call shows that
  // it is reported again and not just once.
  for (const std::string url : {"not a url", "ftp://127.0.0.1/x", "http://[::1/rpc", ""}) {
    SCOPED_TRACE(url);
    auto t = OpenRpcTransport::http(url);
    ASSERT_TRUE(t.has_value());
    EXPECT_THAT(call_once(*t), HasError(ErrorKind::Transport, "builder error for url (" + url + ")"));
    EXPECT_THAT(call_once(*t), HasError(ErrorKind::Transport, "builder error for url (" + url + ")"));
  }
}

TEST(HttpUrlCarrier, RedirectsAreFollowedUpToTen) {
  LoopbackHttpServer server([](const Request& req) {
    if (req.target() == "/rpc") return rpc_ok(req);
    // Status 307 obliges the client to repeat the same method and body, which is what the checks
    // on seen[1] rely on.
    Response r = answer(http::status::temporary_redirect, "");
    if (req.target() == "/old") {
      r.set(http::field::location, "/rpc");
    } else {
      // /loop/N points to /loop/N+1 forever.
      const std::string t(req.target());
      // "/loop/" has 6 characters, so substr(6) leaves the number: /loop/0 is sent on to /loop/1.
      r.set(http::field::location, "/loop/" + std::to_string(std::stoi(t.substr(6)) + 1));
    }
    return r;
  });
  const OpenRpcTransport t = make(server.url("/old"));
  auto r = call_once(t);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, Value("fine"));
  auto seen = server.seen();
  // One request to /old and one to /rpc.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].request.target(), "/rpc");
  EXPECT_EQ(seen[1].request.method(), http::verb::post);
  EXPECT_EQ(seen[1].request.body(), seen[0].request.body());

  const std::string loop = server.url("/loop/0");
  const OpenRpcTransport looping = make(loop);
  // The error names the URL the call started with, not the hop at which following stopped.
  EXPECT_THAT(call_once(looping),
              HasError(ErrorKind::Transport, "error following redirect for url (" + loop + ")"));
  // The first request plus ten followed redirects.
  EXPECT_EQ(server.seen().size(), 2u + 11u);
}

TEST(HttpUrlCarrier, InvalidUtf8InASuccessBodyIsReplaced) {
  // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
  // and the letter b is one.
  LoopbackHttpServer server([](const Request&) {
    return answer(http::status::ok,
                  "{\"jsonrpc\":\"2.0\",\"result\":\"a\xFF"
                  "b\",\"id\":1}");
  });
  const OpenRpcTransport t = make(server.url("/rpc"));
  auto r = call_once(t);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // EF BF BD is U+FFFD, the replacement character. The call succeeds with one character changed
  // instead of failing on the bad byte.
  EXPECT_EQ(*r, Value("a\xEF\xBF\xBD"
                      "b"));
}

TEST(HttpUrlCarrier, SuccessBodyGoesThroughResponseParsing) {
  // All three answers have status 200, so the outcome depends on the body alone: unreadable,
  // without result and error, or holding an error object.
  LoopbackHttpServer server([](const Request& req) {
    if (req.target() == "/empty") return answer(http::status::ok, "");
    if (req.target() == "/neither") return answer(http::status::ok, R"({"jsonrpc":"2.0","id":1})");
    return answer(http::status::ok, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"nope"},"id":1})");
  });
  EXPECT_THAT(call_once(make(server.url("/empty"))),
              HasError(ErrorKind::Deserialization, ::testing::StartsWith("Failed to parse response: ")));
  EXPECT_THAT(call_once(make(server.url("/neither"))),
              HasError(ErrorKind::InvalidResponse, "Response contains neither result nor error"));
  EXPECT_THAT(call_once(make(server.url("/error"))), HasErrorDisplay("RPC error -32601: nope"));
}

TEST(HttpUrlCarrier, BrokenExchangesAreTransportErrorsNamingThePhase) {
  struct Case {
    const char* label;
    std::string reply;
    const char* what;
  };
  // What had arrived decides the text. Without a valid response head, the request counts as not
  // sent properly. With a valid head and 6 of the 100 announced bytes, the body is at fault. The
  // last row redirects to ftp, which is blamed on the redirect.
  const Case cases[] = {
      {"closed without answering", "", "error sending request"},
      {"not HTTP", "HELLO THERE\r\n\r\n", "error sending request"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"json",
       "request or response body error"},
      {"redirect to another scheme",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: ftp://127.0.0.1/x\r\n"
       "Content-Length: 0\r\n\r\n",
       "error following redirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackHttpServer server(LoopbackHttpServer::RawReply{c.reply});
    const std::string url = server.url("/rpc");
    EXPECT_THAT(call_once(make(url)),
                HasError(ErrorKind::Transport, std::string(c.what) + " for url (" + url + ")"));
  }
}

TEST(HttpUrlCarrier, ClassificationPrecedence) {
  using quon::openrpc::detail::classify;
  using quon::openrpc::detail::CurlFailure;
  struct Case {
    CurlFailure failure;
    ErrorKind kind;
    const char* what;
  };
  // Each failure is a curl code and three flags. A timeout keeps its kind whatever the flags say,
  // though the second flag moves its text to the body phase. A failed connection stays a
  // connection error even with the third flag set. CURLE_UNSUPPORTED_PROTOCOL depends on that
  // third flag: with it a redirect failed, without it the request did.
  const Case cases[] = {
      {{CURLE_OPERATION_TIMEDOUT, false, false, false}, ErrorKind::Timeout, "error sending request"},
      {{CURLE_OPERATION_TIMEDOUT, false, true, false}, ErrorKind::Timeout, "request or response body error"},
      {{CURLE_OPERATION_TIMEDOUT, false, false, true}, ErrorKind::Timeout, "error sending request"},
      {{CURLE_COULDNT_CONNECT, false, false, true}, ErrorKind::Connection, "error sending request"},
      {{CURLE_COULDNT_RESOLVE_HOST, false, false, false}, ErrorKind::Connection, "error sending request"},
      {{CURLE_COULDNT_RESOLVE_PROXY, false, false, false}, ErrorKind::Connection, "error sending request"},
      {{CURLE_SSL_CONNECT_ERROR, false, false, false}, ErrorKind::Connection, "error sending request"},
      {{CURLE_PEER_FAILED_VERIFICATION, false, false, false}, ErrorKind::Connection, "error sending request"},
      {{CURLE_PROXY, false, false, false}, ErrorKind::Connection, "error sending request"},
      {{CURLE_URL_MALFORMAT, true, false, false}, ErrorKind::Transport, "builder error"},
      {{CURLE_TOO_MANY_REDIRECTS, false, false, true}, ErrorKind::Transport, "error following redirect"},
      {{CURLE_UNSUPPORTED_PROTOCOL, false, false, true}, ErrorKind::Transport, "error following redirect"},
      {{CURLE_UNSUPPORTED_PROTOCOL, false, false, false}, ErrorKind::Transport, "error sending request"},
      {{CURLE_BAD_CONTENT_ENCODING, false, true, false},
       ErrorKind::Transport,
       "error decoding response body"},
      {{CURLE_PARTIAL_FILE, false, true, false}, ErrorKind::Transport, "request or response body error"},
      {{CURLE_RECV_ERROR, false, false, false}, ErrorKind::Transport, "error sending request"},
      {{CURLE_GOT_NOTHING, false, false, false}, ErrorKind::Transport, "error sending request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "curl code " << c.failure.code);
    EXPECT_THAT(classify(c.failure, "http://h/"),
                HasError(c.kind, std::string(c.what) + " for url (http://h/)"));
  }
}

TEST(HttpUrlCarrier, MissingClientIsReported) {
  // A null client must produce an error before any network use. The outer Result checked next only
  // says that the coroutine ran to its end; the error sits inside it.
  auto r = run_coro(quon::openrpc::http_post_url(nullptr, "http://127.0.0.1/", "{}"));
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, HasError(ErrorKind::Transport, "HTTP client not initialized"));
}

// Sets or unsets variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable, and a text sets it. Name each variable once: the destructor
  // restores in the same order, so for a repeated name the temporary value would be written back
  // last.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old text is copied before the change, because a later setenv may invalidate the
      // pointer from getenv.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name, old->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // An empty optional means the variable did not exist, which is different from being set to an
  // empty text, and it is unset again on restore.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(HttpUrlCarrier, UpperCaseHttpProxyIsHonouredAndNoProxyRespected) {
  LoopbackHttpServer proxy(rpc_ok);
  // Nothing listens at the target itself, so a successful answer can only have come from the
  // proxy.
  const std::string target = "http://127.0.0.1:" + std::to_string(free_port()) + "/rpc";
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  {
    // The other proxy variables are cleared so that settings of the machine running the tests
    // cannot change the route. The transport is made and used inside this scope, so the values
    // hold during both steps.
    ScopedEnv env{{"http_proxy", nullptr}, {"HTTP_PROXY", proxy_url.c_str()},
                  {"no_proxy", nullptr},   {"NO_PROXY", nullptr},
                  {"all_proxy", nullptr},  {"ALL_PROXY", nullptr}};
    const OpenRpcTransport t = make(target);
    auto r = call_once(t);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request.target(), target);  // absolute form: the request went through the proxy
  }
  {
    ScopedEnv env{{"http_proxy", nullptr}, {"HTTP_PROXY", proxy_url.c_str()},
                  {"no_proxy", nullptr},   {"NO_PROXY", "127.0.0.1"},
                  {"all_proxy", nullptr},  {"ALL_PROXY", nullptr}};
    const OpenRpcTransport t = make(target);
    // NO_PROXY lists the host, so the call goes directly to the dead port and is refused.
    EXPECT_THAT(call_once(t),
                HasError(ErrorKind::Connection, "error sending request for url (" + target + ")"));
    // Still the one request from the first block: the proxy was not contacted this time.
    EXPECT_EQ(proxy.seen().size(), 1u);
  }
}

}  // namespace
