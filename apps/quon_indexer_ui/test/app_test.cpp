/*
 * Runs the UI's App in process: a test builds an HTTP request, drives App::handle to its end as a
 * coroutine and checks the reply, with no HTTP listener in between. In AppFixture the App talks
 * through a SearchBackend to a fake search server, so a test sets the fake's answers first, sends
 * its request, then checks both the reply and what the fake received. Requests built by api()
 * carry a session that is obtained on first use and shared for the rest of that test. The plain
 * tests cover the served files against their sources, the header and query parsers, and an App
 * whose search server cannot be reached.
 */
#include "app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/beast/http/field.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <quon/testing/fake_rpc_server.hpp>
#include <quon/testing/run_coro.hpp>
#include <regex>
#include <string>
#include <vector>

#include "assets.hpp"

namespace quon::ui {
namespace {

namespace http = boost::beast::http;
using testing::Answer;
using testing::FakeRpcServer;
using ::testing::HasSubstr;

// As long as a real token: 32 random bytes written as 64 hex digits. The wrong tokens in the tests
// are derived from this form, such as 64 times 'b' or this one less its first digit.
const std::string kToken(64, 'a');
constexpr std::uint16_t kPort = 7780;

// The page's sign-in request with `token`.
Request sign_in(const std::string& token) {
  // 11 is Beast's way of writing HTTP/1.1.
  Request req{http::verb::post, std::string(kSessionPath), 11};
  req.set(kApiHeader, "1");
  req.set(http::field::content_type, "application/json");
  req.body() = json::to_compact(json::Value{{"token", token}}).value();
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  return req;
}

// The App with its backend on one fake search server, and a session the tests can use.
class AppFixture : public ::testing::Test {
 protected:
  // The App is told the address it listens on and the port, and the tests' Host headers are judged
  // against these two. The backend gets the fake's socket path, so the fake must exist first.
  AppFixture() : backend_(fake_.socket_path()), app_(AppConfig{kToken, "127.0.0.1:7780", kPort}, backend_) {}

  // Runs one request through the App. Host is filled in only when the test set none, so a test can
  // send a wrong one. A failed handle() is recorded as a test failure and yields an empty Reply,
  // which lets the test go on to its own checks instead of reading a missing value.
  Reply send(Request req) {
    if (req.find(http::field::host) == req.end()) req.set(http::field::host, "127.0.0.1:7780");
    auto r = quon::testing::run_coro(app_.handle(req, Arrival{"127.0.0.1:7780"}));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : Reply{};
  }

  static Request get(std::string target) { return Request{http::verb::get, target, 11}; }

  // Calls session(), so the first api() of a test sends a sign-in of its own before the request is
  // returned. The App answers that sign-in without asking the search server, which is why tests
  // can still expect a request count of zero afterwards.
  Request api(std::string target, std::string body = {}, http::verb verb = http::verb::post) {
    Request req{verb, target, 11};
    req.set(http::field::authorization, "Bearer " + session());
    req.set(kApiHeader, "1");
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
  }

  // A session id obtained the way the page gets one.
  std::string session() {
    // Signs in once per test and reuses the id. After a failed sign-in the member stays empty, so
    // the next call tries again.
    if (session_.empty()) {
      auto res = send(sign_in(kToken)).response;
      EXPECT_EQ(res.result_int(), 200) << res.body();
      session_ = body_json(res).value("session", "");
    }
    return session_;
  }

  // A body that is not JSON fails the test with the body as the message and gives a null value.
  static json::Value body_json(const Response& res) {
    auto v = json::parse(res.body());
    EXPECT_TRUE(v.has_value()) << res.body();
    return v ? *v : json::Value();
  }

  // The order of these members matters: backend_ is built from fake_'s socket path and app_ from
  // backend_. Members are destroyed in reverse, so the App goes before the backend and the backend
  // before the fake server.
  FakeRpcServer fake_;
  SearchBackend backend_;
  App app_;
  std::string session_;
};

TEST_F(AppFixture, TheTokenIsExchangedForASessionThatOnlyAHeaderCarries) {
  auto res = send(sign_in(kToken)).response;
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.find(http::field::set_cookie), res.end()) << "a cookie would reach every port of the host";
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  const std::string first = body_json(res).value("session", "");
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}")));
  // Each exchange is a new session; the old one stays valid.
  const std::string second = body_json(send(sign_in(kToken)).response).value("session", "");
  EXPECT_NE(second, first);

  fake_.on("server.ping", Answer::result(json::Value{{"version", "1"}}));
  // Builds the request by hand instead of through api(), which would add a valid Authorization
  // header and hide what the credential under test achieves.
  auto ping = [&](const std::function<void(Request&)>& credential) {
    Request req{http::verb::post, "/api/server.ping", 11};
    req.set(kApiHeader, "1");
    credential(req);
    return send(req).response.result_int();
  };
  for (const std::string& s : {first, second}) {
    EXPECT_EQ(ping([&](Request& r) { r.set(http::field::authorization, "Bearer " + s); }), 200u);
    // The scheme's name is matched in any case, and spaces around the credential are ignored.
    EXPECT_EQ(ping([&](Request& r) { r.set(http::field::authorization, "bearer  " + s + " "); }), 200u);
    // The id as a cookie is what another port of the same host would receive: worth nothing.
    EXPECT_EQ(ping([&](Request& r) { r.set(http::field::cookie, "quon_ui_session=" + s); }), 401u);
  }
  // Two sessions times the two accepted header forms make four. The two cookie requests were
  // refused before anything reached the search server.
  EXPECT_EQ(fake_.requests("server.ping").size(), 4u);
}

TEST_F(AppFixture, WithoutSessionAndApiHeaderTheApiIs401WithoutDetail) {
  struct Case {
    Request req;
    std::string authorization;  // "SESSION" stands for a valid session id
    bool header;
    unsigned status;
  };
  // Each row varies the credential, the API header or both. The overview is given only to the row
  // that has a valid session under the Bearer scheme together with the API header; a sign-in needs
  // the header and the exact token, and the page's files need neither.
  const std::vector<Case> cases = {
      {get("/api/overview"), "Bearer SESSION", false, 401},
      {get("/api/overview"), "", true, 401},
      {get("/api/overview"), "Bearer " + kToken, true, 401},  // the token is not a session
      {get("/api/overview"), "Bearer " + std::string(64, '0'), true, 401},
      {get("/api/overview"), "Basic SESSION", true, 401},
      {get("/api/overview"), "BearerSESSION", true, 401},
      {get("/api/overview"), "Bearer SESSION", true, 200},
      {sign_in(kToken), "", false, 401},  // a cross-site form cannot sign in either
      {sign_in(std::string(64, 'b')), "", true, 401},
      {sign_in(kToken.substr(1)), "", true, 401},
      {sign_in(""), "", true, 401},
      {Request{http::verb::post, std::string(kSessionPath), 11}, "", true, 401},
      // The page's files hold no secret; only the API needs the session.
      {get("/"), "", false, 200},
      {get("/js/main.js"), "", false, 200},
      {get("/?token=" + std::string(64, 'b')), "", false, 200},
  };
  // What the one successful overview asks for. The database list is empty, so no db.info answer
  // has to be set.
  fake_.on("rpc.health", Answer::result(json::Value{{"status", "ok"}}));
  fake_.on("server.ping", Answer::result(json::Value{{"version", "1"}}));
  fake_.on("db.list", Answer::result(json::Value{{"databases", json::Value::array()}}));
  // Taken by value because the loop rewrites the row's request and authorization.
  for (auto c : cases) {
    SCOPED_TRACE(std::string(c.req.target()) + " authorization=" + c.authorization +
                 " header=" + std::to_string(c.header));
    // 7 is the length of "SESSION". The id goes in exactly where the word stood, so
    // "BearerSESSION" becomes a scheme glued to a valid id, which must still be refused.
    if (auto p = c.authorization.find("SESSION"); p != std::string::npos)
      c.authorization.replace(p, 7, session());
    if (!c.authorization.empty()) c.req.set(http::field::authorization, c.authorization);
    // sign_in() sets the API header itself, so a row without it has to take it out again.
    if (!c.header) c.req.erase(kApiHeader);
    if (c.header) c.req.set(kApiHeader, "1");
    auto res = send(c.req).response;
    EXPECT_EQ(res.result_int(), c.status);
    // The same body whatever was wrong, so the answer does not tell a missing header from a bad
    // session or a wrong token.
    if (c.status == 401) {
      EXPECT_EQ(res.body(), "Unauthorized\n");
    }
    EXPECT_EQ(res.find(http::field::set_cookie), res.end());
  }
}

TEST_F(AppFixture, OnlyTheListenAddressOrLocalhostIsServed) {
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"127.0.0.1:7780", 200},
      {"localhost:7780", 200},
      {"LocalHost:7780", 200},
      {"127.0.0.1:7781", 421},
      {"localhost", 421},
      {"evil.example:7780", 421},
      {"", 421},
      {"127.0.0.1:7780.evil.example", 421},
      {"[::1]:7780", 421},
  };
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE("Host: " + host);
    auto req = get("/?token=" + kToken);
    req.set(http::field::host, host);
    // Calls handle() directly with an empty Arrival. send() would pass the listen address as the
    // arrival address too, and the accepted rows could then pass for the wrong reason.
    auto res = quon::testing::run_coro(app_.handle(req, Arrival{}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->response.result_int(), status);
  }
  // A listener beyond loopback also answers to the address the connection arrived on.
  auto req = get("/?token=" + kToken);
  // This Host is neither the listen address nor localhost. It is served because it equals the
  // address in the Arrival passed with the request.
  req.set(http::field::host, "192.0.2.7:7780");
  auto res = quon::testing::run_coro(app_.handle(req, Arrival{"192.0.2.7:7780"}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->response.result_int(), 200);
}

TEST_F(AppFixture, EveryResponseCarriesTheSecurityHeaders) {
  fake_.on("rpc.health", Answer::result(json::Value{{"status", "ok"}}));
  // Does carry a Host, but one the App does not serve; send() leaves it as it is, so the refusal's
  // headers are checked as well.
  auto no_host = get("/");
  no_host.set(http::field::host, "evil.example");
  // A mix of outcomes on purpose: page files, a refused host, API calls with and without a
  // session, an unknown method, a body without its database and a sign-in. Statuses are not
  // checked here, since the headers must be there whatever the status is.
  std::vector<Request> requests = {get("/"),         get("/index.html"),
                                   no_host,          api("/api/overview", {}, http::verb::get),
                                   api("/api/nope"), api("/api/search.query", "{}"),
                                   sign_in(kToken),  get("/api/overview")};
  for (auto& req : requests) {
    SCOPED_TRACE(std::string(req.target()));
    auto res = send(req).response;
    EXPECT_EQ(res["Content-Security-Policy"], "default-src 'self'");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(res["X-Frame-Options"], "DENY");
  }
}

TEST_F(AppFixture, ThePageHasNoInlineScriptAndNothingFromElsewhere) {
  auto res = send(get("/")).response;
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_THAT(std::string(res[http::field::content_type]), HasSubstr("text/html"));
  EXPECT_THAT(res.body(), HasSubstr("<script type=\"module\" src=\"/js/main.js\"></script>"));
  // A script tag without attributes could hold nothing but inline code, which the policy
  // "default-src 'self'" would keep the browser from running.
  EXPECT_THAT(res.body(), ::testing::Not(HasSubstr("<script>")));
  for (const auto& a : assets()) {
    SCOPED_TRACE(std::string(a.path));
    std::string body(a.body);
    // The SVG namespace is a name, not something fetched.
    if (auto p = body.find("http://www.w3.org/2000/svg"); p != std::string::npos) body.erase(p, 26);
    EXPECT_EQ(body.find("http://"), std::string::npos);
    EXPECT_EQ(body.find("https://"), std::string::npos);
    // Both of these parse a string as markup, so text from a document could become elements of the
    // page.
    EXPECT_EQ(body.find("innerHTML"), std::string::npos);
    EXPECT_EQ(body.find("insertAdjacentHTML"), std::string::npos);
  }
}

// Splits at each '\n' and keeps empty lines, the last one included: "a\nb\n" gives "a", "b" and
// "", and an empty text gives one empty line. Two texts that differ only in a final newline
// therefore differ in their number of lines. A '\r' stays part of its line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const auto nl = text.find('\n', at);
    out.emplace_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) return out;
    at = nl + 1;
  }
}

// The build leaves a script's or style sheet's comment lines out and nothing else: each line of
// the page's source is served as it is, or empty where the whole line was a comment.
TEST(Assets, ScriptsAndStylesAreTheirSourceLessWholeCommentLines) {
  // A script's comment line: nothing but a comment, so no code after a "*/" on it.
  const std::regex js_comment(R"(\s*(//.*|(/\*|\*)([^*]|\*(?!/))*(\*/\s*)?))"),
      css_comment(R"(\s*/\*.*\*/\s*)");
  for (const auto& a : assets()) {
    const std::string path(a.path);
    SCOPED_TRACE(path);
    // Binary mode, so that line ends are read as they are stored. The path of an asset begins with
    // a slash, so it can be put straight behind the directory.
    std::ifstream file(std::string(QUON_UI_WEB_DIR) + path, std::ios::binary);
    ASSERT_TRUE(file) << "no source for the served file";
    const std::string source((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const bool script = path.ends_with(".js"), style = path.ends_with(".css");
    // Other kinds of file are served byte for byte, with no comment lines left out.
    if (!script && !style) {
      EXPECT_EQ(a.body, source);
      continue;
    }
    const auto want = lines_of(source), got = lines_of(a.body);
    ASSERT_EQ(got.size(), want.size()) << "a line number in the browser would not be the source's";
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (got[i] == want[i]) continue;
      EXPECT_EQ(got[i], "") << "line " << i + 1;
      EXPECT_TRUE(std::regex_match(want[i], script ? js_comment : css_comment))
          << "line " << i + 1 << ": " << want[i];
    }
  }
}

// The bytes of a gzip stream, or "<not gzip>" when it does not decode whole.
std::string gunzip(const std::string& in) {
  // Zeroed because zlib reads the allocator and input fields when it is initialised; null
  // allocators select its default ones.
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper alone and check its trailer,
  // so a raw or zlib stream fails.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<not gzip>";
  // zlib's input pointer may be declared non-const, but inflate() does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  // Each round fills the buffer once: 20000 bytes of output arrive as 16384 and then 3616. The
  // loop ends at the end of the stream or at an error. A truncated input also ends it, since
  // inflate() reports a buffer error once it can make no more progress.
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // Input left over after the stream's end counts as a failure too, so extra bytes behind the gzip
  // data are noticed.
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<not gzip>";
}

TEST_F(AppFixture, EachFileIsTheSameBytesCompressedOrNotAndRevalidatesPerForm) {
  // Without this an empty list of assets would pass, since the loop would check nothing.
  ASSERT_FALSE(assets().empty());
  for (const auto& a : assets()) {
    SCOPED_TRACE(std::string(a.path));
    auto plain_req = get(std::string(a.path));
    auto plain = send(plain_req).response;
    auto zipped_req = get(std::string(a.path));
    // gzip stands in the middle of the list with a quality below 1, so it must be found by parsing
    // the header, not by comparing the whole of it.
    zipped_req.set(http::field::accept_encoding, "deflate, gzip;q=0.8, br");
    auto zipped = send(zipped_req).response;
    ASSERT_EQ(plain.result_int(), 200);
    ASSERT_EQ(zipped.result_int(), 200);
    EXPECT_EQ(plain.body(), a.body);
    EXPECT_EQ(plain.count(http::field::content_encoding), 0U);
    EXPECT_EQ(zipped[http::field::content_encoding], "gzip");
    EXPECT_EQ(gunzip(zipped.body()), plain.body());
    EXPECT_EQ(zipped[http::field::content_type], plain[http::field::content_type]);
    // Any cache between must keep the two forms apart.
    EXPECT_EQ(plain[http::field::vary], "Accept-Encoding");
    EXPECT_EQ(zipped[http::field::vary], "Accept-Encoding");
    const std::string plain_tag(plain[http::field::etag]), zipped_tag(zipped[http::field::etag]);
    ASSERT_FALSE(plain_tag.empty());
    // One tag for both forms would let a cache confirm the compressed bytes for a client that
    // asked for the plain ones.
    EXPECT_NE(plain_tag, zipped_tag);

    // Each form is unchanged by its own tag only: the other's gets the full answer.
    struct Case {
      // Refers to one of the two requests above, which decides the form asked for.
      http::request<http::string_body>& req;
      std::string if_none_match;
      unsigned status;
    };
    // Besides single tags, a list is searched for a match, the weak form with W/ counts as equal,
    // and "*" matches either form.
    for (const Case& c : {Case{plain_req, plain_tag, 304}, Case{plain_req, zipped_tag, 200},
                          Case{zipped_req, zipped_tag, 304}, Case{zipped_req, "\"x\", W/" + zipped_tag, 304},
                          Case{zipped_req, plain_tag, 200}, Case{plain_req, "*", 304}}) {
      SCOPED_TRACE(c.if_none_match);
      // A copy, so that the If-None-Match of one case does not stay in the request for the next.
      auto req = c.req;
      req.set(http::field::if_none_match, c.if_none_match);
      auto res = send(req).response;
      EXPECT_EQ(res.result_int(), c.status);
      if (c.status == 304) {
        EXPECT_TRUE(res.body().empty());
        // The 304 names the tag of the form that was asked for, told here by whether the request
        // has an Accept-Encoding.
        EXPECT_EQ(res[http::field::etag], c.req.count(http::field::accept_encoding) ? zipped_tag : plain_tag);
      }
    }
  }
}

TEST(AppParsing, AcceptEncodingTakesGzipOnlyWhenItsQualityIsAboveZero) {
  struct Case {
    std::string_view header;
    bool gzip;
  };
  // An entry for gzip itself outranks "*", so "gzip;q=0, *" refuses it although "*" alone would
  // allow it. Coding names are compared whole and in any case: "GZip" counts, "gzipx" does not.
  for (const auto& c :
       {Case{"", false}, Case{"gzip", true}, Case{"GZip", true}, Case{"br, gzip;q=0.5", true},
        Case{"gzip;q=0", false}, Case{"gzip; q=0.000, br", false}, Case{"*", true}, Case{"*;q=0", false},
        Case{"gzip;q=0, *", false}, Case{"identity", false}, Case{"gzipx, xgzip", false}}) {
    SCOPED_TRACE(std::string(c.header));
    EXPECT_EQ(accepts_gzip(c.header), c.gzip);
  }
}

TEST_F(AppFixture, MethodsMustNameTheirDatabaseAndOnlyThePagesOnesPass) {
  fake_.on("doc.get", Answer::result(json::Value{{"id", "7"}, {"doc", {{"id", "7"}}}}));
  // (method, body, the member it lacks)
  const std::vector<std::tuple<std::string, std::string, std::string>> unnamed = {
      {"search.query", R"({"query":{"match":"x"}})", "db"},
      {"doc.get", R"({"db":"","id":"7"})", "db"},
      {"db.info", R"({"db":7})", "db"},
      {"db.compact", "", "name"},
      {"db.compact", R"({"name":""})", "name"},
      {"db.compact", R"({"name":["a"]})", "name"},
      {"db.compact", R"({"db":"a"})", "name"},
      {"db.delete", R"({"name":null})", "name"},
      {"db.create", R"({"schema":{}})", "name"},
      {"doc.scan", R"({"limit":10})", "db"},
      {"db.settings", R"({"db":"a"})", "name"},
      {"db.set_settings", R"({"settings":{}})", "name"},
  };
  // An empty string, a number, null, an array and an absent member are all refused alike. Which
  // member is needed depends on the method: db.compact and db.settings want "name" and are not
  // satisfied by "db", while db.info wants "db".
  for (const auto& [method, body, key] : unnamed) {
    SCOPED_TRACE(method + " " + body);
    auto res = send(api("/api/" + method, body)).response;
    EXPECT_EQ(res.result_int(), 400);
    // The error body is JSON, so the quotes around the member's name arrive with a backslash
    // before them.
    EXPECT_THAT(res.body(), HasSubstr("needs \\\"" + key + "\\\""));
  }
  // Methods the page does not call are unknown here even with valid parameters. doc.add_batch is
  // reached through /api/import instead.
  EXPECT_EQ(send(api("/api/db.select", R"({"name":"a"})")).response.result_int(), 404);
  EXPECT_EQ(send(api("/api/doc.add_batch", R"({"db":"a","documents":[]})")).response.result_int(), 404);
  EXPECT_EQ(send(api("/api/doc.get", "[1]")).response.result_int(), 400);
  EXPECT_EQ(send(api("/api/doc.get", R"({"db":"a","id":"7"})", http::verb::get)).response.result_int(), 405);
  EXPECT_EQ(fake_.request_count(), 0u) << "nothing the UI refuses may reach the search server";

  auto res = send(api("/api/doc.get", R"({"db":"a","id":"7"})")).response;
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(body_json(res), (json::Value{{"id", "7"}, {"doc", {{"id", "7"}}}}));
  ASSERT_EQ(fake_.requests("doc.get").size(), 1u);
  // The parameters arrive as the page sent them, with nothing added or left out.
  EXPECT_EQ(fake_.requests("doc.get")[0].params, (json::Value{{"db", "a"}, {"id", "7"}}));

  // A compaction is passed on as asked and its result comes back as is.
  const auto compacted = json::Value::parse(
      R"({"name":"a","compacted":true,"disk_bytes_before":5242880,"disk_bytes_after":1048576})");
  fake_.on("db.compact", Answer::result(compacted));
  res = send(api("/api/db.compact", R"({"name":"a"})")).response;
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(body_json(res), compacted);
  ASSERT_EQ(fake_.requests("db.compact").size(), 1u);
  EXPECT_EQ(fake_.requests("db.compact")[0].params, (json::Value{{"name", "a"}}));
  EXPECT_EQ(send(api("/api/db.compact", R"({"name":"a"})", http::verb::get)).response.result_int(), 405);
}

// A page without a session may learn how to get a link again, and nothing else; the charts' history
// needs the session like every other figure.
TEST_F(AppFixture, ASignedOutPageLearnsOnlyTheCommandThatPrintsALink) {
  // Set by hand here; the App hands the text back as it is.
  app_.set_link_command("/opt/q/bin/quon_indexer_ui --print-url --listen 127.0.0.1:9000");
  Request link = get(std::string(kLinkPath));
  // Just the API header and no session, which is all this path asks for.
  link.set(kApiHeader, "1");
  auto res = send(link).response;
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  EXPECT_EQ(body_json(res),
            (json::Value{{"command", "/opt/q/bin/quon_indexer_ui --print-url --listen 127.0.0.1:9000"},
                         {"signed_in", false}}));
  EXPECT_EQ(send(get(std::string(kLinkPath))).response.result_int(), 401) << "the API header is still needed";
  // A page with a stored session asks here first: an ended one is found out without a 401.
  for (const auto& [credential, expected] : std::vector<std::pair<std::string, bool>>{
           {session(), true}, {std::string(64, 'f'), false}, {kToken, false}}) {
    // set() replaces the header of the round before. A wrong credential does not fail this
    // request, it only turns "signed_in" to false, and the access token itself does not count as a
    // session.
    link.set(http::field::authorization, "Bearer " + credential);
    EXPECT_EQ(body_json(send(link).response)["signed_in"], expected) << credential;
  }

  EXPECT_EQ(send(get("/api/metrics")).response.result_int(), 401);
  res = send(api("/api/metrics", "", http::verb::get)).response;
  EXPECT_EQ(res.result_int(), 200);
  // Nothing has recorded a sample in this test, so the history is an empty array, not an absent
  // member.
  EXPECT_EQ(body_json(res)["points"], json::Value::array());
  EXPECT_EQ(send(api("/api/metrics")).response.result_int(), 405);

  fake_.on("rpc.discover", Answer::result(json::Value{{"methods", {"doc.get", "search.query"}}}));
  res = send(api("/api/rpc.discover", "{}")).response;
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(body_json(res)["methods"].size(), 2u);
  // Covers the whole test up to here: the link, the metrics and the refused requests were answered
  // without the search server.
  EXPECT_EQ(fake_.request_count(), 1u) << "only the discovery reached the server";

  fake_.on("rpc.health", Answer::result(json::Value{{"status", "ok"}}));
  fake_.on("server.ping", Answer::result(json::Value{{"status", "pong"}, {"version", "9.9"}}));
  EXPECT_EQ(send(get("/api/server")).response.result_int(), 401);
  res = send(api("/api/server", "", http::verb::get)).response;
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(body_json(res)["reachable"], true);
  EXPECT_EQ(body_json(res)["version"], "9.9");
  EXPECT_TRUE(fake_.requests("db.list").empty()) << "the server's state alone lists no databases";
}

TEST_F(AppFixture, TheOverviewCarriesEachDatabasesSizeAndShards) {
  fake_.on("rpc.health", Answer::result(json::Value{{"status", "ok"}}));
  fake_.on("server.ping", Answer::result(json::Value{{"status", "pong"}, {"version", "1.2.3"}}));
  fake_.on("db.list", Answer::result(json::Value::parse(R"({"databases":[{"name":"a"},{"name":"b"}]})")));
  // The answers are used up in order, one per db.info call, so this relies on the databases being
  // asked about in the order db.list gave them. The check of the second request's "db" below
  // confirms it.
  fake_.on_sequence("db.info",
                    {Answer::result(json::Value::parse(
                         R"({"name":"a","num_docs":3,"disk_bytes":4096,"shards":4,"schema":{"fields":[]}})")),
                     // An older server has no shards: the entry has none either.
                     Answer::result(json::Value::parse(R"({"name":"b","num_docs":0,"disk_bytes":0})"))});
  auto res = send(api("/api/overview", {}, http::verb::get)).response;
  ASSERT_EQ(res.result_int(), 200) << res.body();
  // Only the figures are taken over: the schema in the first answer is dropped, and "b" gets no
  // "shards" member instead of a zero or null.
  EXPECT_EQ(body_json(res)["databases"],
            json::Value::parse(R"([{"name":"a","num_docs":3,"disk_bytes":4096,"shards":4},
      {"name":"b","num_docs":0,"disk_bytes":0}])"));
  const auto infos = fake_.requests("db.info");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1].params, (json::Value{{"db", "b"}}));
}

TEST_F(AppFixture, ServerErrorsBecomeStatusesThePageCanTellApart) {
  // Several codes may share a status and kind, as -32001 and -32004 do. The original code and
  // message are still passed on, so the page can show them.
  const std::vector<std::tuple<std::int64_t, unsigned, std::string>> cases = {
      {-32602, 400, "invalid"}, {-32001, 404, "not_found"},   {-32004, 404, "not_found"},
      {-32002, 409, "exists"},  {-32601, 501, "unsupported"}, {-32603, 500, "server"},
  };
  for (const auto& [code, status, kind] : cases) {
    SCOPED_TRACE(code);
    fake_.on("db.create", Answer::error(code, "message " + std::to_string(code)));
    auto res = send(api("/api/db.create", R"({"name":"a","schema":{}})")).response;
    EXPECT_EQ(res.result_int(), status);
    const auto err = body_json(res)["error"];
    EXPECT_EQ(err["kind"], kind);
    EXPECT_EQ(err["code"], code);
    EXPECT_EQ(err["message"], "message " + std::to_string(code));
  }
}

TEST(App, ASearchServerThatIsDownIsAClearErrorNotAFailure) {
  // The directory does not exist, so each connection attempt fails at once. Building the backend
  // and the App must not need a running server.
  SearchBackend backend("/tmp/quon-ui-test-no-such-dir/rpc.sock");
  App app(AppConfig{kToken, "127.0.0.1:7780", kPort}, backend);
  // Without the fixture's send() a Host has to be set by hand, or the request would be refused
  // before the sign-in is looked at.
  auto login = quon::testing::run_coro(app.handle(
      [] {
        Request r = sign_in(kToken);
        r.set(http::field::host, "localhost:7780");
        return r;
      }(),
      Arrival{}));
  ASSERT_TRUE(login);
  auto session = json::parse(login->response.body());
  ASSERT_TRUE(session && session->contains("session")) << login->response.body();
  auto call = [&](http::verb verb, std::string target, std::string body) {
    Request r{verb, target, 11};
    r.set(http::field::host, "localhost:7780");
    r.set(http::field::authorization, "Bearer " + (*session)["session"].get<std::string>());
    r.set(kApiHeader, "1");
    r.body() = std::move(body);
    r.prepare_payload();
    auto res = quon::testing::run_coro(app.handle(r, Arrival{}));
    EXPECT_TRUE(res);
    return res ? res->response : Response{};
  };
  auto overview = call(http::verb::get, "/api/overview", "");
  // The overview still succeeds and reports the server's state in its body, so the page has
  // something to show. A call that needs the server's answer gets 502 below.
  EXPECT_EQ(overview.result_int(), 200);
  auto v = json::parse(overview.body());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["server"]["reachable"], false);
  EXPECT_EQ((*v)["server"]["socket"], "/tmp/quon-ui-test-no-such-dir/rpc.sock");
  EXPECT_EQ((*v)["databases"], json::Value::array());

  auto search = call(http::verb::post, "/api/search.query", R"({"db":"a","query":{"match":"x"}})");
  EXPECT_EQ(search.result_int(), 502);
  EXPECT_THAT(search.body(), HasSubstr("\"kind\":\"unreachable\""));
  EXPECT_THAT(search.body(), HasSubstr("the search server is not reachable: Failed to connect to "
                                       "/tmp/quon-ui-test-no-such-dir/rpc.sock"));
}

TEST_F(AppFixture, AnImportReportsEachBadLineByItsPlaceAndSendsTheRest) {
  // The server rejects the second document it is sent (line index 4 of the body).
  fake_.on("doc.add_batch",
           Answer::result(json::Value::parse(R"j({"added":2,"failed":1,"committed":true,"results":[
      {"index":0,"id":"a","replaced":false},
      {"index":1,"error":{"code":-32602,"message":"document: unknown field \"x\" (not in the schema)"}},
      {"index":2,"id":"c","replaced":true}]})j")));
  const std::string body = "{\"id\":\"a\"}\n{\"id\": oops}\n\n  \r\n{\"id\":\"b\",\"x\":1}\r\n{\"id\":\"c\"}";
  auto res = send(api("/api/import?db=my%20db", body)).response;
  ASSERT_EQ(res.result_int(), 200) << res.body();
  // "replaced" is counted from the flags in the server's results, here just "c". The failures
  // found here and those from the server are merged in the order of their lines.
  EXPECT_EQ(body_json(res), json::Value::parse(R"j({"added":2,"replaced":1,"failed":[
      {"index":1,"message":"invalid literal at line 1 column 8"},
      {"index":4,"message":"document: unknown field \"x\" (not in the schema)"}]})j"));
  ASSERT_EQ(fake_.requests("doc.add_batch").size(), 1u);
  const auto sent = fake_.requests("doc.add_batch")[0];
  EXPECT_EQ(sent.params["db"], "my db");
  EXPECT_EQ(sent.params["documents"], json::Value::parse(R"([{"id":"a"},{"id":"b","x":1},{"id":"c"}])"));

  // Nothing valid: nothing is sent.
  res = send(api("/api/import?db=d", "nope\n[")).response;
  // Both lines are reported as failed, and the count of batches stays at one from the import
  // before.
  EXPECT_EQ(body_json(res)["failed"].size(), 2u);
  EXPECT_EQ(fake_.requests("doc.add_batch").size(), 1u);
  EXPECT_EQ(send(api("/api/import", "{}")).response.result_int(), 400);
}

// Which of two "db" (or "id") members was meant is not guessed: the call is refused here, and an
// import line with one fails alone instead of the server refusing the whole batch.
TEST_F(AppFixture, ARepeatedMemberIsRefusedNotGuessed) {
  fake_.on("doc.add_batch", Answer::result(json::Value::parse(R"j({"added":1,"failed":0,"committed":true,
      "results":[{"index":0,"id":"a","replaced":false}]})j")));
  // One body repeats a member at the top level, the other inside "query", so the check has to go
  // through nested objects.
  for (const char* body :
       {R"({"db":"a","db":"b","query":{"match":"x"}})", R"({"db":"a","query":{"match":"x","match":"y"}})"}) {
    SCOPED_TRACE(body);
    auto res = send(api("/api/search.query", body)).response;
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_THAT(res.body(), HasSubstr("repeated member \\\"")) << res.body();
  }
  EXPECT_EQ(fake_.request_count(), 0u);

  auto res =
      send(api("/api/import?db=d",
               "{\"id\":\"m2\",\"id\":\"m3\"}\n{\"id\":\"a\",\"m\":{\"k\":1,\"k\":2}}\n{\"id\":\"a\"}"))
          .response;
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(body_json(res), json::Value::parse(R"j({"added":1,"replaced":0,"failed":[
      {"index":0,"message":"repeated member \"id\""},{"index":1,"message":"m: repeated member \"k\""}]})j"));
  ASSERT_EQ(fake_.requests("doc.add_batch").size(), 1u);
  EXPECT_EQ(fake_.requests("doc.add_batch")[0].params["documents"], json::Value::parse(R"([{"id":"a"}])"));
}

TEST_F(AppFixture, AnExportStreamsEveryPageUntilTheCursorEnds) {
  // Two pages: the first gives "b" as the cursor for the next, the second ends the export with a
  // null cursor.
  fake_.on_sequence(
      "doc.scan", {Answer::result(json::Value::parse(R"({"docs":[{"id":"a"},{"id":"b","n":1}],"next":"b"})")),
                   Answer::result(json::Value::parse(R"({"docs":[{"id":"c"}],"next":null})"))});
  auto reply = send(api("/api/export?db=x", {}, http::verb::get));
  ASSERT_EQ(reply.response.result_int(), 200);
  ASSERT_TRUE(reply.next);
  EXPECT_EQ(reply.response[http::field::content_disposition], "attachment; filename=\"x.ndjson\"");
  std::string all;
  // At most ten chunks are read, so a stream that did not end would fail the checks below instead
  // of hanging the test. A chunk without text marks the end, which is kept apart from a failed
  // one.
  for (int i = 0; i < 10; ++i) {
    auto c = quon::testing::run_coro(reply.next());
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->failed);
    if (!c->text) break;
    all += *c->text;
  }
  EXPECT_EQ(all, "{\"id\":\"a\"}\n{\"id\":\"b\",\"n\":1}\n{\"id\":\"c\"}\n");
  const auto scans = fake_.requests("doc.scan");
  ASSERT_EQ(scans.size(), 2u);
  // The first scan starts without a cursor; the second continues after "b", the value of "next" in
  // the first page.
  EXPECT_FALSE(scans[0].params.contains("after"));
  EXPECT_EQ(scans[1].params["after"], "b");

  // An unknown database is a proper status before any body.
  fake_.on("doc.scan", Answer::error(-32001, "database \"y\" not found"));
  auto missing = send(api("/api/export?db=y", {}, http::verb::get));
  EXPECT_EQ(missing.response.result_int(), 404);
  // No stream is offered with an error, so a caller can tell from "next" whether more of the body
  // follows.
  EXPECT_FALSE(missing.next);
}

TEST(AppParsing, QueryParametersAndCredentials) {
  // Values are percent-decoded and '+' becomes a space, while an incomplete escape such as "%2" is
  // kept as written. A name without '=' is present with an empty value, which differs from an
  // absent one.
  EXPECT_EQ(query_param("a=1&db=my%20db&b", "db"), "my db");
  EXPECT_EQ(query_param("db=a+b%2", "db"), "a b%2");
  EXPECT_EQ(query_param("b", "b"), "");
  EXPECT_EQ(query_param("a=1", "db"), std::nullopt);
  EXPECT_EQ(bearer_credential("Bearer xyz"), "xyz");
  EXPECT_EQ(bearer_credential("BEARER  xyz "), "xyz");
  EXPECT_EQ(bearer_credential("Bearer"), std::nullopt);
  EXPECT_EQ(bearer_credential("Basic xyz"), std::nullopt);
  // The limit goes by the path alone, so the query string of an import does not cost it the limit
  // for imports.
  EXPECT_EQ(body_limit_for("/api/import?db=a"), kImportBodyLimit);
  EXPECT_EQ(body_limit_for("/api/search.query"), kBodyLimit);
}

}  // namespace
}  // namespace quon::ui
