// The program itself: its sockets, limits and shutdown, over real TCP and Unix connections.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <quon/json/json.hpp>
#include <quon/testing/raw_client.hpp>
#include <quon/testing/subprocess.hpp>
#include <quon/testing/temp_dir.hpp>
#include <regex>
#include <string>
#include <thread>

namespace quon::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
constexpr auto kStartDeadline = std::chrono::seconds(20);
// How long a test client waits for the next bytes before it gives up (past the UI's own time-outs).
constexpr time_t kClientReadSeconds = 10;

std::string bin(const std::string& name) {
  return std::string(QUON_BIN_DIR) + "/" + name;
}

// A blocking loopback TCP client whose reads give up after a few seconds.
class TcpClient {
 public:
  explicit TcpClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{kClientReadSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TcpClient() { ::close(fd_); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  // The server may refuse and close while a large body is still on its way. MSG_NOSIGNAL turns the
  // resulting SIGPIPE, which would kill the test program, into an error, and that is dropped
  // because the reply is what counts.
  void send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the server closes.
  std::string read_all() {
    std::string out;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is a regular close and a negative value an error or timeout; both end the reading and
      // keep the bytes received so far.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The UI with its state in a temporary directory and a search-server socket where nothing listens.
class UiProcess : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Starts the UI (again, after stop()) on the same state directory; the port changes.
  void start() {
    testing::ProcessOptions o;
    o.env = {{"QUON_LOG", "debug"}, {"HOME", tmp_.path().string()}};
    ui_ = std::make_unique<testing::Subprocess>(
        bin("quon_indexer_ui"),
        std::vector<std::string>{"--socket", ui_socket(), "--server-socket", tmp_.file("rpc.sock"),
                                 "--listen", "127.0.0.1:0", "--state-dir", tmp_.file("state")},
        o);
    port_ = 0;
    const auto end = std::chrono::steady_clock::now() + kStartDeadline;
    const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)/");
    while (std::chrono::steady_clock::now() < end && port_ == 0) {
      std::smatch m;
      const std::string log = ui_->stderr_so_far();
      if (std::regex_search(log, m, listening)) port_ = std::stoi(m[1]);
      if (!ui_->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(port_, 0) << ui_->stderr_so_far();
    std::ifstream in(tmp_.file("state") + "/token");
    std::getline(in, token_);
  }
  void stop() {
    ui_->signal(SIGTERM);
    EXPECT_EQ(ui_->wait().exit_code, 0);
  }
  void TearDown() override {
    if (ui_ && ui_->running()) {
      ui_->signal(SIGTERM);
      ui_->wait();
    }
  }

  [[nodiscard]] std::string ui_socket() const { return tmp_.file("ui/ui.sock"); }
  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Opens one connection per request and reads until the server closes it. A request therefore
  // needs Connection: close, or must be one whose refusal closes the connection; otherwise the
  // call sits out the timeout.
  std::string exchange(const std::string& request) {
    TcpClient c(port_);
    EXPECT_TRUE(c.connected());
    c.send(request);
    return c.read_all();
  }

  // The header line that carries a fresh session, obtained the way the page gets one.
  std::string session() {
    const std::string body = "{\"token\":\"" + token_ + "\"}";
    const auto reply = exchange("POST /api/session HTTP/1.1\r\nHost: " + host() +
                                "\r\nX-Quon-UI: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    std::smatch m;
    const std::regex session("\"session\":\"([0-9a-f]+)\"");
    EXPECT_TRUE(std::regex_search(reply, m, session)) << reply;
    return "Authorization: Bearer " + m[1].str();
  }

  testing::TempDir tmp_;
  std::unique_ptr<testing::Subprocess> ui_;
  int port_ = 0;
  std::string token_;
};

TEST_F(UiProcess, HealthAnswersWhileTheSearchServerIsDownAndSigtermCleansUp) {
  testing::RawClient rpc(ui_socket());
  ASSERT_TRUE(rpc.connected());
  rpc.send(testing::cli_request(R"({"jsonrpc":"2.0","method":"rpc.health","params":{},"id":1})"));
  EXPECT_THAT(rpc.read_response(), HasSubstr(R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})"));

  const auto reply = exchange("GET /api/overview HTTP/1.1\r\nHost: " + host() + "\r\n" + session() +
                              "\r\nX-Quon-UI: 1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr(R"("reachable":false)"));
  EXPECT_THAT(reply, HasSubstr(tmp_.file("rpc.sock")));

  ui_->signal(SIGTERM);
  const auto r = ui_->wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(ui_socket()));
  EXPECT_THAT(r.err, HasSubstr("stopped"));
}

TEST_F(UiProcess, OversizedRequestsAreRefusedBeforeTheyAreRead) {
  const std::string auth = "Host: " + host() + "\r\n" + session() + "\r\nX-Quon-UI: 1\r\n";
  struct Case {
    std::string what;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"an import over its limit",
       "POST /api/import?db=a HTTP/1.1\r\n" + auth + "Content-Length: 16777217\r\n\r\n", "HTTP/1.1 413 "},
      {"a call over the small limit",
       "POST /api/search.query HTTP/1.1\r\n" + auth + "Content-Length: 1048577\r\n\r\n", "HTTP/1.1 413 "},
      {"a chunked body past the limit",
       "POST /api/db.list HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(0x100001, ' ') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"a head over 16 KiB",
       "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Big: " + std::string(17 * 1024, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = exchange(c.request);
    EXPECT_THAT(reply, StartsWith(c.status));
    EXPECT_THAT(reply, HasSubstr("Connection: close"));
    EXPECT_THAT(reply, HasSubstr("Content-Security-Policy: default-src 'self'"));
  }
  // The program is still serving.
  EXPECT_THAT(exchange("GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 200 "));
}

// Connections that hold their place with half a request line do not keep the owner out.
TEST_F(UiProcess, HalfOpenConnectionsBeyondTheCapDoNotLockTheOwnerOut) {
  constexpr int kCap = 512;  // the documented connection cap
  constexpr int kHeld = kCap + 88;
  std::vector<std::unique_ptr<TcpClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<TcpClient>(port_));
    ASSERT_TRUE(held.back()->connected()) << i;
    held.back()->send("GET / HT");
  }
  const auto reply = exchange("GET /api/overview HTTP/1.1\r\nHost: " + host() + "\r\n" + session() +
                              "\r\nX-Quon-UI: 1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr(R"("reachable":false)"));

  // The oldest held ones made room and were closed; their warnings are counted, not one line each.
  EXPECT_EQ(held.front()->read_all(), "");
  // The newest held one is not dropped, but a head that never completes ends in 408 soon.
  EXPECT_THAT(held.back()->read_all(), StartsWith("HTTP/1.1 408 "));
  const std::string log = ui_->stderr_so_far();
  std::size_t lines = 0;
  for (auto p = log.find("too many open connections"); p != std::string::npos;
       p = log.find("too many open connections", p + 1))
    ++lines;
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LT(lines, 10u) << log;
}

// A session is derived from the token, not remembered: a restart keeps it, a new token ends it.
TEST_F(UiProcess, SessionsSurviveARestartUntilTheTokenChanges) {
  const std::string credential = session();
  auto overview = [&] {
    return exchange("GET /api/overview HTTP/1.1\r\nHost: " + host() + "\r\nX-Quon-UI: 1\r\n" + credential +
                    "\r\nConnection: close\r\n\r\n");
  };
  EXPECT_THAT(overview(), StartsWith("HTTP/1.1 200"));
  stop();
  start();
  EXPECT_THAT(overview(), StartsWith("HTTP/1.1 200"));
  stop();
  const std::string old_token = token_;
  std::filesystem::remove(tmp_.file("state") + "/token");
  start();
  ASSERT_NE(token_, old_token);
  EXPECT_THAT(overview(), StartsWith("HTTP/1.1 401"));
}

// The running UI follows its token file: a token replaced or removed meanwhile ends the sessions at
// once, and the link made next signs in without a restart.
TEST_F(UiProcess, ATokenChangedWhileRunningEndsTheSessionsAtOnce) {
  const std::string credential = session();
  auto overview = [&](const std::string& c) {
    return exchange("GET /api/overview HTTP/1.1\r\nHost: " + host() + "\r\nX-Quon-UI: 1\r\n" + c +
                    "\r\nConnection: close\r\n\r\n");
  };
  ASSERT_THAT(overview(credential), StartsWith("HTTP/1.1 200"));
  const std::string path = tmp_.file("state") + "/token";
  {
    const std::string replaced = tmp_.file("state") + "/token.other";
    std::ofstream(replaced) << std::string(64, 'c') << "\n";
    std::filesystem::permissions(replaced,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(replaced, path);
  }
  EXPECT_THAT(overview(credential), StartsWith("HTTP/1.1 401"));
  token_ = std::string(64, 'c');
  const std::string second = session();
  EXPECT_THAT(overview(second), StartsWith("HTTP/1.1 200"));

  // Removed: a new token is made, as a restart would, and the one before counts no more.
  std::filesystem::remove(path);
  EXPECT_THAT(overview(second), StartsWith("HTTP/1.1 401"));
  std::ifstream in(path);
  std::getline(in, token_);
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_NE(token_, std::string(64, 'c'));
  const std::string third = session();
  EXPECT_THAT(overview(third), StartsWith("HTTP/1.1 200"));

  // A token others may read is used for nothing until it is private again.
  std::filesystem::permissions(path, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_THAT(overview(third), StartsWith("HTTP/1.1 401"));
  const std::string body = "{\"token\":\"" + token_ + "\"}";
  EXPECT_THAT(exchange("POST /api/session HTTP/1.1\r\nHost: " + host() +
                       "\r\nX-Quon-UI: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body),
              StartsWith("HTTP/1.1 401"));
  std::filesystem::permissions(path, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::remove);
  EXPECT_THAT(overview(third), StartsWith("HTTP/1.1 200"));
}

// The sampler reads the real server's /metrics from the UI's start: reads while the server is down
// are gaps, and once it is up its figures arrive without a page open.
TEST_F(UiProcess, TheSamplerReadsTheServersMetricsWhetherOrNotAPageIsOpen) {
  const std::string credential = session();
  auto metrics = [&] {
    const auto reply = exchange("GET /api/metrics HTTP/1.1\r\nHost: " + host() + "\r\nX-Quon-UI: 1\r\n" +
                                credential + "\r\nConnection: close\r\n\r\n");
    const auto at = reply.find("\r\n\r\n");
    auto v = json::parse(at == std::string::npos ? std::string() : reply.substr(at + 4));
    return v ? *v : json::Value();
  };
  const auto has_figures = [](const json::Value& m) {
    if (!m.is_object() || !m["points"].is_array()) return false;
    for (const auto& p : m["points"])
      if (p.contains("documents")) return true;
    return false;
  };
  // The UI reads every few seconds: one read before the server starts, one after, is what this waits for.
  constexpr auto kSampleWait = std::chrono::seconds(30);
  const auto first_by = std::chrono::steady_clock::now() + kSampleWait;
  json::Value m = metrics();
  while (m["points"].empty() && std::chrono::steady_clock::now() < first_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m = metrics();
  }
  ASSERT_FALSE(m["points"].empty()) << m.dump();
  testing::Subprocess server(bin("quon_indexer_server"),
                             {"--socket", tmp_.file("rpc.sock"), "--data-dir", tmp_.file("data")});
  const auto end = std::chrono::steady_clock::now() + kSampleWait;
  while (!has_figures(m) && std::chrono::steady_clock::now() < end && server.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m = metrics();
  }
  ASSERT_TRUE(has_figures(m)) << m.dump() << server.stderr_so_far();
  const auto& points = m["points"];
  EXPECT_EQ(points[0].size(), 1u) << "the first read, with the server down, is a gap: " << points[0].dump();
  EXPECT_EQ(points[points.size() - 1]["documents"], 0);
  EXPECT_EQ(m["interval_s"], 5);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().exit_code, 0);
}

TEST_F(UiProcess, ASecondCopyOnTheSameSocketIsRefused) {
  auto r = testing::run_process(bin("quon_indexer_ui"), {"--socket", ui_socket(), "--listen", "127.0.0.1:0",
                                                         "--state-dir", tmp_.file("state")});
  // A failure at start gives 1, whereas refused options give 2, as the last test shows.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("another server is already listening on " + ui_socket()));
}

TEST(UiProgram, PrintUrlAndRemoteListening) {
  testing::TempDir tmp;
  testing::ProcessOptions o;
  o.env = {{"HOME", tmp.path().string()}};
  auto url = testing::run_process(bin("quon_indexer_ui"), {"--print-url"}, o);
  EXPECT_EQ(url.exit_code, 0) << url.err;
  std::ifstream in(tmp.file("quon/var/data/quon_indexer_ui/token"));
  std::string token;
  std::getline(in, token);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(url.out, "http://127.0.0.1:7780/?token=" + token + "\n");

  o.env["QUON_UI_LISTEN"] = "[::1]:7000";
  EXPECT_EQ(testing::run_process(bin("quon_indexer_ui"), {"--print-url"}, o).out,
            "http://[::1]:7000/?token=" + token + "\n");

  // A state directory another user could write to is refused before anything is printed.
  const std::string open_dir = tmp.file("open");
  std::filesystem::create_directory(open_dir);
  std::filesystem::permissions(open_dir, std::filesystem::perms::all);
  auto refused = testing::run_process(bin("quon_indexer_ui"), {"--state-dir", open_dir, "--print-url"}, o);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("refusing the state directory: " + open_dir +
                                     " is writable by its group or others (mode 0777)"));

  auto remote = testing::run_process(bin("quon_indexer_ui"), {"--listen", "0.0.0.0:0", "--print-url"}, o);
  EXPECT_EQ(remote.exit_code, 2);
  EXPECT_EQ(
      remote.err,
      "error: --listen 0.0.0.0:0 is not a loopback address; add --allow-remote to serve other machines\n");
}

}  // namespace
}  // namespace quon::ui
