#pragma once

// Real binaries against each other: the server on a temporary socket and data directory, the CLI
// as a separate process per command, and a raw Unix-socket client for what the CLI cannot send.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <quon/json/json.hpp>
#include <quon/testing/deadline.hpp>
#include <quon/testing/raw_client.hpp>
#include <quon/testing/subprocess.hpp>
#include <quon/testing/temp_dir.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quon::integration {

namespace fs = std::filesystem;

using testing::kMaxTestWaitTime;

inline std::string bin(const std::string& name) {
  const char* dir = std::getenv("QUON_BIN_DIR");
  return std::string(dir != nullptr ? dir : QUON_BIN_DIR) + "/" + name;
}

inline bool can_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

/// One quon_indexer_server process. The destructor stops it (SIGTERM, then SIGKILL past the deadline).
class ServerProcess {
 public:
  ServerProcess(std::string socket, std::string data_dir, std::vector<std::string> extra = {},
                std::map<std::string, std::string> env = {})
      : socket_(std::move(socket)) {
    std::vector<std::string> args = {"--socket", socket_, "--data-dir", std::move(data_dir)};
    args.insert(args.end(), extra.begin(), extra.end());
    testing::ProcessOptions o;
    o.env = std::move(env);
    o.env.emplace("QUON_LOG", "debug");
    proc_ = std::make_unique<testing::Subprocess>(bin("quon_indexer_server"), args, o);
  }
  ~ServerProcess() {
    if (proc_ && proc_->running()) {
      proc_->signal(SIGTERM);
      proc_->wait(kMaxTestWaitTime);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  /// Waits until the socket accepts connections; false when the process ended first.
  [[nodiscard]] bool wait_ready() {
    bool ended = false;
    const bool up = testing::eventually([&] {
      ended = !proc_->running();
      return ended || can_connect(socket_);
    });
    return up && !ended;
  }

  /// SIGTERM and wait for the exit.
  testing::ProcessResult stop() {
    proc_->signal(SIGTERM);
    return proc_->wait(kMaxTestWaitTime);
  }
  /// SIGKILL: no chance to commit or clean up.
  testing::ProcessResult kill9() {
    proc_->signal(SIGKILL);
    return proc_->wait(kMaxTestWaitTime);
  }
  testing::ProcessResult wait() { return proc_->wait(kMaxTestWaitTime); }

  [[nodiscard]] std::string log() const { return proc_->stderr_so_far(); }
  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] bool running() { return proc_->running(); }

 private:
  std::string socket_;
  std::unique_ptr<testing::Subprocess> proc_;
};

/// One CLI run: exit status, the printed JSON (null when stdout is not JSON) and stderr.
struct CliRun {
  int exit_code = -1;
  json::Value out;
  std::string out_text;
  std::string err;
};

inline CliRun cli(const std::string& socket, std::vector<std::string> args) {
  args.insert(args.begin(), {"--socket", socket});
  auto r = testing::run_process(bin("quon_indexer"), args);
  CliRun c;
  c.exit_code = r.exit_code;
  c.out_text = r.out;
  c.err = r.err;
  if (auto v = json::parse(r.out)) c.out = *v;
  return c;
}

using testing::RawClient;

/// A request as the CLI frames it, with `connection: close` so read_all ends with the reply.
inline std::string http_post(std::string_view body) {
  std::string req =
      "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\nconnection: close\r\n";
  req += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

/// Status line plus parsed JSON body of one raw exchange.
struct RawReply {
  std::string status;
  json::Value body;
  std::string text;
};

inline RawReply raw_call(const std::string& socket, std::string_view request_bytes) {
  // Long enough for a stalled-client test to see the server's own time-out first.
  RawClient c(socket, kMaxTestWaitTime);
  RawReply r;
  if (!c.connected()) return r;
  c.send(request_bytes);
  r.text = c.read_all();
  r.status = r.text.substr(0, r.text.find("\r\n"));
  if (auto p = r.text.find("\r\n\r\n"); p != std::string::npos) {
    if (auto v = json::parse(std::string_view(r.text).substr(p + 4))) r.body = *v;
  }
  return r;
}

/// One HTTP exchange made by curl: status ("200", "" when nothing came back), head, body, and the
/// body as JSON (null when it is not).
struct HttpReply {
  std::string status;
  std::string head;
  std::string body;
  json::Value json;
  int curl_exit = -1;
};

/// curl gives up on one request after this long (the server answers loopback requests at once).
constexpr int kCurlSeconds = 30;

/// Runs curl with `args` (the URL among them) and the options that show the reply's head.
inline HttpReply curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-sS", "-i", "--max-time", std::to_string(kCurlSeconds)});
  const auto r = testing::run_process("/usr/bin/curl", args);
  HttpReply reply;
  reply.curl_exit = r.exit_code;
  std::string_view out = r.out;
  // -i shows an interim 100 Continue too; the reply is what follows it.
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  while (out.starts_with(kContinue)) out.remove_prefix(kContinue.size());
  const auto split = out.find("\r\n\r\n");
  reply.head = std::string(out.substr(0, split));
  if (split != std::string_view::npos) reply.body = std::string(out.substr(split + 4));
  if (reply.head.size() > 12 && reply.head.starts_with("HTTP/1.1 ")) reply.status = reply.head.substr(9, 3);
  if (auto v = json::parse(reply.body)) reply.json = *v;
  return reply;
}

/// The port of the TCP door `server` logged ("TCP door on 127.0.0.1:PORT"), or 0 when it did not.
inline int door_port(ServerProcess& server) {
  int port = 0;
  (void)testing::eventually([&] {
    const std::string log = server.log();
    const std::string mark = "TCP door on 127.0.0.1:";
    const auto at = log.find(mark);
    if (at == std::string::npos) return !server.running();
    port = std::atoi(log.c_str() + at + mark.size());
    return true;
  });
  return port;
}

// Pids of processes whose command line mentions `text` (a test's own temporary directory).
inline std::set<int> processes_mentioning(const std::string& text) {
  std::set<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) out.insert(std::stoi(name));
  }
  return out;
}

/// Every file name under `dir`, relative, sorted.
inline std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// The corpus slice kept with the tests.
inline std::vector<json::Value> corpus() {
  std::vector<json::Value> docs;
  std::ifstream in(std::string(QUON_SOURCE_DIR) + "/tests/integration/data/devil.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = json::parse(line)) docs.push_back(*v);
  }
  return docs;
}

}  // namespace quon::integration
