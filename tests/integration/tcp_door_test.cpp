// The server's TCP door on loopback: which key may call what, the 401 answers, TLS, /metrics over
// TCP and the start-up checks of the keys file. curl is the client, as a user's would be.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <quon/env/fd.hpp>
#include <regex>

#include "harness.hpp"

namespace quon::integration {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kSearchKey = "search-key-0123456789abcdef";
const std::string kWriteKey = "write-key-0123456789abcdef";
const std::string kAdminKey = "admin-key-0123456789abcdef";

std::string keys_text() {
  return "# the door's keys\n" + kSearchKey + " search\n" + kWriteKey + " write\n\n" + kAdminKey +
         "  admin\n";
}

// The params of db.create for a small database.
std::string create(const std::string& name) {
  return R"({"name":")" + name +
         R"(","shards":1,"schema":{"fields":[{"name":"id","type":"str"},{"name":"title","type":"text"}]}})";
}

// A key file as the server wants it: 0600, this user's.
std::string write_keys(const testing::TempDir& dir, const std::string& text, mode_t mode = 0600) {
  const std::string path = dir.write_file("keys", text);
  ::chmod(path.c_str(), mode);
  return path;
}

/// A server with a TCP door on 127.0.0.1 and a port the system chose, read from its log.
class DoorServer {
 public:
  explicit DoorServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--api-keys", write_keys(dir_, keys_text())};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ServerProcess>(dir_.file("s/rpc.sock"), dir_.file("data"), args);
  }

  /// Waits for the socket and the door's line in the log; false when the server ended first.
  [[nodiscard]] bool start() {
    if (!server_->wait_ready()) return false;
    port_ = door_port(*server_);
    return port_ != 0 && server_->running();
  }

  /// One request through curl; `key` empty sends no Authorization header.
  HttpReply request(const std::string& path, const std::string& key, const std::string& body = "",
                    const std::vector<std::string>& extra = {}) const {
    const bool tls = !cacert_.empty();
    std::vector<std::string> args;
    if (tls) args.insert(args.end(), {"--cacert", cacert_});
    if (!key.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + key});
    // A large body goes through a file: one argument may hold only so much.
    const std::string data = body.size() > 64 * 1024 ? "@" + dir_.write_file("body.json", body) : body;
    if (!body.empty())
      args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", data});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path);
    return curl(std::move(args));
  }

  HttpReply call(const std::string& key, const std::string& method, const std::string& params = "{}") const {
    return request("/rpc", key,
                   R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }

  void use_tls(std::string cacert) { cacert_ = std::move(cacert); }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] ServerProcess& process() { return *server_; }
  [[nodiscard]] const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string cacert_;
  int port_ = 0;
};

// What one call through the door came to: "401", "ok", or the JSON-RPC error code.
std::string outcome(const HttpReply& r) {
  if (r.status != "200") return r.status.empty() ? "no reply" : r.status;
  if (r.json.contains("result")) return "ok";
  if (r.json.contains("error")) return std::to_string(r.json["error"]["code"].get<std::int64_t>());
  return "unreadable: " + r.body;
}

TEST(TcpDoor, EachKeyCallsWhatItsScopeCovers) {
  DoorServer s;
  ASSERT_TRUE(s.start()) << s.process().log();
  ASSERT_EQ(outcome(s.call(kAdminKey, "db.create", create("books"))), "ok");
  ASSERT_EQ(outcome(s.call(kAdminKey, "doc.add", R"({"db":"books","document":{"id":"1","title":"dune"}})")),
            "ok");

  const std::string read = "search.query";
  const std::string read_params = R"({"db":"books","query":{"match":"dune"}})";
  const std::string write = "doc.add";
  const std::string write_params = R"({"db":"books","document":{"id":"2","title":"emma"}})";
  const std::string admin = "db.create";
  struct Case {
    std::string who;
    std::string key;
    std::string method;
    std::string params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no key", "", "rpc.health", "{}", "ok"},
      {"no key", "", read, read_params, "401"},
      {"no key", "", write, write_params, "401"},
      {"no key", "", admin, create("n0"), "401"},
      {"no key", "", "no.such_method", "{}", "401"},
      {"wrong key", "wrong-key-0123456789abcdef", "rpc.health", "{}", "401"},
      {"wrong key", "wrong-key-0123456789abcdef", read, read_params, "401"},
      // A prefix of a real key is no key.
      {"prefix of a key", kAdminKey.substr(0, 20), read, read_params, "401"},
      {"search", kSearchKey, "rpc.health", "{}", "ok"},
      {"search", kSearchKey, read, read_params, "ok"},
      {"search", kSearchKey, "doc.get", R"({"db":"books","id":"1"})", "ok"},
      {"search", kSearchKey, "db.list", "{}", "ok"},
      {"search", kSearchKey, write, write_params, "-32003"},
      {"search", kSearchKey, admin, create("n1"), "-32003"},
      {"search", kSearchKey, "no.such_method", "{}", "-32601"},
      {"write", kWriteKey, read, read_params, "ok"},
      {"write", kWriteKey, write, write_params, "ok"},
      {"write", kWriteKey, "doc.delete", R"({"db":"books","id":"2"})", "ok"},
      {"write", kWriteKey, admin, create("n2"), "-32003"},
      {"write", kWriteKey, "db.delete", R"({"name":"books"})", "-32003"},
      {"search", kSearchKey, "db.commit", R"({"name":"books"})", "-32003"},
      {"write", kWriteKey, "db.commit", R"({"name":"books"})", "ok"},
      {"admin", kAdminKey, read, read_params, "ok"},
      {"admin", kAdminKey, write, write_params, "ok"},
      {"admin", kAdminKey, admin, create("n3"), "ok"},
  };
  for (const auto& c : cases) {
    const auto r = s.call(c.key, c.method, c.params);
    EXPECT_EQ(outcome(r), c.expected) << c.who << " calling " << c.method << ": " << r.head << "\n" << r.body;
  }
  // A refused call changed nothing: n1 and n2 were never made.
  const auto list = s.call(kSearchKey, "db.list");
  std::vector<std::string> names;
  for (const auto& d : list.json["result"]["databases"]) names.push_back(d["name"].get<std::string>());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("books", "n3"));
}

TEST(TcpDoor, ScopeErrorNamesTheScopeAndOnlyFailsItsCallInABatch) {
  DoorServer s;
  ASSERT_TRUE(s.start()) << s.process().log();
  const auto r = s.request("/rpc", kSearchKey,
                           R"([{"jsonrpc":"2.0","id":1,"method":"db.list"},)"
                           R"({"jsonrpc":"2.0","id":2,"method":"db.create","params":{"name":"x"}},)"
                           R"({"jsonrpc":"2.0","id":3,"method":"rpc.health"}])");
  ASSERT_EQ(r.status, "200") << r.head;
  ASSERT_TRUE(r.json.is_array() && r.json.size() == 3) << r.body;
  EXPECT_TRUE(r.json[0].contains("result")) << r.body;
  EXPECT_TRUE(r.json[2].contains("result")) << r.body;
  const auto& e = r.json[1]["error"];
  EXPECT_EQ(e["code"], -32003);
  EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("admin"));
  EXPECT_EQ(e["data"]["needed"], "admin");
  EXPECT_EQ(e["data"]["scope"], "search");

  // Without a key, a batch of health calls passes; one other call in it asks for a key.
  EXPECT_EQ(s.request("/rpc", "", R"([{"jsonrpc":"2.0","id":1,"method":"rpc.health"}])").status, "200");
  EXPECT_EQ(s.request("/rpc", "",
                      R"([{"jsonrpc":"2.0","id":1,"method":"rpc.health"},)"
                      R"({"jsonrpc":"2.0","id":2,"method":"db.list"}])")
                .status,
            "401");
}

TEST(TcpDoor, UnauthorizedAsksForABearerKeyAndNoKeyIsLogged) {
  DoorServer s;
  ASSERT_TRUE(s.start()) << s.process().log();
  struct Case {
    std::string what;
    std::vector<std::string> extra;  // curl arguments besides the body
    std::string challenge;
  };
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"db.list"})";
  const std::vector<Case> cases = {
      {"no header", {}, R"(WWW-Authenticate: Bearer realm="quon_indexer")"},
      {"wrong key",
       {"-H", "Authorization: Bearer not-a-key-0123456789abcdef"},
       R"(WWW-Authenticate: Bearer realm="quon_indexer", error="invalid_token")"},
      {"another scheme",
       {"-H", "Authorization: Basic " + kAdminKey},
       R"(WWW-Authenticate: Bearer realm="quon_indexer", error="invalid_token")"},
      {"empty bearer", {"-H", "Authorization: Bearer "}, R"(error="invalid_token")"},
  };
  for (const auto& c : cases) {
    const auto r = s.request("/rpc", "", body, c.extra);
    EXPECT_EQ(r.status, "401") << c.what << ": " << r.head;
    EXPECT_THAT(r.head, HasSubstr(c.challenge)) << c.what;
    EXPECT_THAT(r.body, Not(HasSubstr("databases"))) << c.what;
  }
  EXPECT_EQ(s.request("/metrics", "").status, "401");
  EXPECT_EQ(s.request("/nowhere", "").status, "401");
  // With a key, the socket's own HTTP rules apply.
  EXPECT_EQ(s.request("/nowhere", kSearchKey).status, "404");
  EXPECT_EQ(outcome(s.call(kAdminKey, "db.list")), "ok");

  ASSERT_EQ(s.process().stop().exit_code, 0);
  const std::string log = s.process().log();
  for (const auto& key : {kSearchKey, kWriteKey, kAdminKey}) EXPECT_THAT(log, Not(HasSubstr(key)));
}

TEST(TcpDoor, MetricsOverTcpWithAnyKeyMatchTheSockets) {
  DoorServer s;
  ASSERT_TRUE(s.start()) << s.process().log();
  ASSERT_EQ(outcome(s.call(kAdminKey, "db.create", create("m"))), "ok");
  const auto r = s.request("/metrics", kSearchKey);
  ASSERT_EQ(r.status, "200") << r.head;
  EXPECT_THAT(r.head, HasSubstr("Content-Type: text/plain; version=0.0.4"));
  EXPECT_THAT(r.body, HasSubstr(R"(quon_database_documents{db="m"} 0)"));
  EXPECT_THAT(r.body, HasSubstr(R"(quon_rpc_requests_total{method="db.create",outcome="ok"} 1)"));
  // The same families as on the socket.
  const auto local =
      raw_call(s.process().socket(), "GET /metrics HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  auto families = [](const std::string& text) {
    std::vector<std::string> out;
    static const std::regex type(R"(# TYPE (\S+) )");
    for (std::sregex_iterator it(text.begin(), text.end(), type), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  };
  EXPECT_EQ(families(r.body), families(local.text));
  EXPECT_FALSE(families(r.body).empty());
}

// Prometheus's own checker on what a scrape of the door gets (scripts/install-deps.sh --bench
// installs it; CI may not have it).
TEST(TcpDoor, PromtoolAcceptsTheTextScrapedOverTcp) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  DoorServer s;
  ASSERT_TRUE(s.start()) << s.process().log();
  ASSERT_EQ(outcome(s.call(kAdminKey, "db.create", create("m"))), "ok");
  ASSERT_EQ(outcome(s.call(kWriteKey, "doc.add", R"({"db":"m","document":{"id":"1","title":"x"}})")), "ok");
  ASSERT_EQ(outcome(s.call(kSearchKey, "search.query", R"({"db":"m","query":{"match":"x"}})")), "ok");
  const auto r = s.request("/metrics", kWriteKey);
  ASSERT_EQ(r.status, "200") << r.head;
  testing::ProcessOptions o;
  o.stdin_data = r.body;
  const auto check = testing::run_process("/usr/bin/promtool", {"check", "metrics"}, o);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

// A self-signed certificate for 127.0.0.1 made with the openssl program.
bool make_certificate(const testing::TempDir& dir) {
  const auto r = testing::run_process(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", dir.file("tls.key"), "-out", dir.file("tls.crt"), "-days",
                           "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  return r.exit_code == 0 && ::chmod(dir.file("tls.key").c_str(), 0600) == 0;
}

// Sends `bytes` to 127.0.0.1:`port` and reads until the server closes (bounded).
std::string plain_exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{kCurlSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(TcpDoor, TlsRoundTripAndPlainHttpOnTheTlsPortIsRefused) {
  testing::TempDir certs;
  ASSERT_TRUE(make_certificate(certs));
  DoorServer s({"--tls-cert", certs.file("tls.crt"), "--tls-key", certs.file("tls.key")});
  ASSERT_TRUE(s.start()) << s.process().log();
  EXPECT_THAT(s.process().log(), HasSubstr("(TLS)"));
  s.use_tls(certs.file("tls.crt"));

  ASSERT_EQ(outcome(s.call(kAdminKey, "db.create", create("t"))), "ok");
  // A large body (curl asks for 100 Continue past 1 MiB) and a large reply cross many TLS records
  // and socket buffers.
  std::string docs = "[";
  const std::string filler(2000, 'x');
  for (int i = 0; i < 600; ++i) {
    if (i > 0) docs += ',';
    docs += R"({"id":")" + std::to_string(i) + R"(","title":"tls doc )" + filler + R"("})";
  }
  docs += "]";
  ASSERT_EQ(outcome(s.call(kWriteKey, "doc.add_batch", R"({"db":"t","documents":)" + docs + "}")), "ok");
  const auto scan = s.call(kSearchKey, "doc.scan", R"({"db":"t","limit":600})");
  ASSERT_EQ(outcome(scan), "ok") << scan.body.substr(0, 300);
  EXPECT_GT(scan.body.size(), 600u * 2000u);
  EXPECT_EQ(s.request("/rpc", "", R"({"jsonrpc":"2.0","id":1,"method":"rpc.health"})").status, "200");
  EXPECT_EQ(s.call("", "db.list").status, "401");
  // Kept alive: the second request on the first one's TLS connection (curl makes no new connect).
  const std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/rpc";
  const auto two = s.request("/rpc", kSearchKey, R"({"jsonrpc":"2.0","id":7,"method":"db.list"})",
                             {"-w", "[connects %{num_connects}]", url});
  EXPECT_THAT(two.body, HasSubstr("[connects 1]"));
  EXPECT_THAT(two.body, HasSubstr(R"("id":7}[connects 0])"));

  const std::string plain =
      plain_exchange(s.port(), http_post(R"({"jsonrpc":"2.0","id":1,"method":"rpc.health"})"));
  EXPECT_THAT(plain, Not(StartsWith("HTTP/"))) << plain;
  // The server is still fine afterwards.
  EXPECT_EQ(outcome(s.call(kSearchKey, "db.list")), "ok");
  EXPECT_EQ(s.process().stop().exit_code, 0);
}

// A connected TCP client that sends what it is given, then reads until the server closes.
class TcpClient {
 public:
  explicit TcpClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{kCurlSeconds, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  [[nodiscard]] bool connected() const { return connected_; }
  void send(const std::string& bytes) const {
    (void)::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Everything until the server closes; `closed` tells whether it did (not the receive time-out).
  std::string read_all(bool& closed) const {
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    closed = n == 0;
    return out;
  }

 private:
  env::Fd fd_;
  bool connected_ = false;
};

TEST(TcpDoor, SlowClientsMeetTheSocketsTimeOutsAndIdleOnesDoNotDelayTheStop) {
  testing::TempDir certs;
  ASSERT_TRUE(make_certificate(certs));
  for (const bool tls : {false, true}) {
    std::vector<std::string> extra = {"--read-timeout", "1"};
    if (tls)
      extra.insert(extra.end(), {"--tls-cert", certs.file("tls.crt"), "--tls-key", certs.file("tls.key")});
    DoorServer s(extra);
    ASSERT_TRUE(s.start()) << s.process().log();
    bool closed = false;
    if (tls) {
      // Connected, never says hello: the handshake is under the read time-out too.
      TcpClient silent(s.port());
      ASSERT_TRUE(silent.connected());
      EXPECT_EQ(silent.read_all(closed), "");
      EXPECT_TRUE(closed) << "a silent TLS client was not closed";
    } else {
      TcpClient partial(s.port());
      ASSERT_TRUE(partial.connected());
      partial.send("POST /rpc HTTP/1.1\r\nhost: x\r\n");
      EXPECT_THAT(partial.read_all(closed), StartsWith("HTTP/1.1 408 "));
      EXPECT_TRUE(closed);
    }
    // An idle connection stays open until the stop, which closes it and ends at once.
    TcpClient idle(s.port());
    ASSERT_TRUE(idle.connected());
    // Accepted, not only queued: the server counts it (and the scrape's own connection).
    EXPECT_TRUE(testing::eventually([&] {
      return raw_call(s.process().socket(), "GET /metrics HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")
                 .text.find("\nquon_open_connections 2\n") != std::string::npos;
    }));
    const auto stopped = s.process().stop();
    EXPECT_EQ(stopped.exit_code, 0) << (tls ? "tls: " : "plain: ") << stopped.err;
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(idle.read_all(closed), "");
    EXPECT_TRUE(closed);
  }
}

TEST(TcpDoor, ABodyIsNotReadFromACallerWithoutAValidKey) {
  DoorServer s;
  ASSERT_TRUE(s.start()) << s.process().log();
  struct Case {
    std::string what;
    std::string headers;
  };
  // Only the head is sent: a server waiting for the body would answer 408 after its time-out.
  const std::vector<Case> cases = {
      {"no key, a large body", "content-length: 10000000\r\n"},
      {"no key, chunked", "transfer-encoding: chunked\r\n"},
      {"wrong key", "authorization: Bearer not-a-key-0123456789abcdef\r\ncontent-length: 100\r\n"},
      {"no key, 100-continue", "expect: 100-continue\r\ncontent-length: 10000000\r\n"},
  };
  for (const auto& c : cases) {
    TcpClient client(s.port());
    ASSERT_TRUE(client.connected());
    client.send("POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" + c.headers + "\r\n");
    bool closed = false;
    const std::string reply = client.read_all(closed);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 401 ")) << c.what;
    EXPECT_THAT(reply, HasSubstr("WWW-Authenticate: Bearer")) << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
  // A valid key's request is read as always.
  EXPECT_EQ(outcome(s.call(kSearchKey, "db.list")), "ok");
}

TEST(TcpDoor, StartIsRefusedWithoutPrivateValidKeys) {
  struct Case {
    std::string what;
    std::string keys;  // file content; empty: no --api-keys at all
    mode_t mode;
    std::vector<std::string> extra;
    int exit_code;
    std::string message;
  };
  const std::string good = kAdminKey + " admin\n";
  const std::vector<Case> cases = {
      {"no keys file", "", 0600, {}, 2, "--listen needs --api-keys FILE"},
      {"readable by others", good, 0644, {}, 1, "chmod 600"},
      {"readable by its group",
       good,
       0640,
       {},
       1,
       "may be read or written by its group or others (mode 0640)"},
      {"unknown scope", kAdminKey + " root\n", 0600, {}, 1, "line 1: unknown scope \"root\""},
      {"short key", "# c\nshort admin\n", 0600, {}, 1, "line 2: the key is shorter than 16"},
      {"no scope", kAdminKey + "\n", 0600, {}, 1, "line 1: expected \"KEY SCOPE\""},
      {"only comments", "# none yet\n\n", 0600, {}, 1, "lists no key"},
      {"tls cert alone",
       good,
       0600,
       {"--tls-cert", "/nonexistent.crt"},
       2,
       "both --tls-cert FILE and --tls-key"},
      {"bad address", good, 0600, {"--listen", "127.0.0.1"}, 1, "expected HOST:PORT"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::vector<std::string> args = {"--socket", dir.file("s/rpc.sock"), "--data-dir", dir.file("data")};
    bool listen_given = false;
    for (const auto& a : c.extra) listen_given = listen_given || a == "--listen";
    if (!listen_given) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    if (!c.keys.empty()) args.insert(args.end(), {"--api-keys", write_keys(dir, c.keys, c.mode)});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = testing::run_process(bin("quon_indexer_server"), args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;
    EXPECT_THAT(r.err, Not(HasSubstr(kAdminKey))) << c.what << ": a key was shown";
    EXPECT_FALSE(fs::exists(dir.file("s/rpc.sock"))) << c.what;
  }
}

}  // namespace
}  // namespace quon::integration
