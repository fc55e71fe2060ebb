#include "remote_readers.hpp"

#include <arpa/inet.h>
#include <linux/close_range.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace quon::server {

namespace {

using search_engine::EngineError;
using search_engine::Errc;

// How long a fresh child may take to accept connections, and how often that is looked at.
constexpr auto kStartWait = std::chrono::seconds(5);
constexpr auto kStartPoll = std::chrono::milliseconds(5);
// How long a child may take to end after SIGTERM before it is killed.
constexpr auto kStopWait = std::chrono::seconds(2);
// How often dead children are looked for.
constexpr auto kWatchInterval = std::chrono::milliseconds(500);

// An IPv4 or IPv6 address of `host` with `port`, for bind and connect.
bool address_of(const std::string& host, int port, sockaddr_storage& out, socklen_t& len) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
    return false;
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  len = found->ai_addrlen;
  ::freeaddrinfo(found);
  return true;
}

// Whether a socket could listen on host:port now (the child still may lose a race for it).
bool port_free(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!address_of(host, port, addr, len)) return false;
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

bool accepts(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!address_of(host, port, addr, len)) return false;
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

std::string joined(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::optional<PortRange> parse_port_range(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  PortRange r;
  auto num = [](std::string_view s, int& into) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), into);
    return ec == std::errc() && p == s.data() + s.size() && into >= 1 && into <= 65535;
  };
  if (!num(text.substr(0, dash), r.lo) || !num(text.substr(dash + 1), r.hi) || r.lo > r.hi)
    return std::nullopt;
  return r;
}

struct RemoteReaders::Child {
  pid_t pid = -1;
  int port = 0;
  std::vector<std::filesystem::path> dirs;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // True once the process has ended (and is reaped).
  bool ended() {
    if (pid < 0) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) pid = -1;
    return pid < 0;
  }

  void stop() {
    if (pid < 0) return;
    const pid_t group = pid;
    // The whole group: xapian-tcpsrv serves each connection in a child of its own. A frozen one
    // (SIGSTOP) ends only once it runs again.
    ::kill(-group, SIGTERM);
    ::kill(-group, SIGCONT);
    for (const auto until = std::chrono::steady_clock::now() + kStopWait;
         std::chrono::steady_clock::now() < until;) {
      if (ended()) break;
      std::this_thread::sleep_for(kStartPoll);
    }
    // Connection children outlive their parent until their client goes: they end now.
    ::kill(-group, SIGKILL);
    if (pid >= 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }
};

namespace {

// Kills the xapian-tcpsrv processes (by `comm`) of the process groups `groups`.
void kill_reader_groups(const std::set<pid_t>& groups, const std::string& program) {
  if (groups.empty()) return;
  const std::string comm = std::filesystem::path(program).filename().string().substr(0, 15);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close <= open) continue;
    if (stat.substr(open + 1, close - open - 1) != comm) continue;
    // After ") ": state, ppid, pgrp.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (groups.contains(static_cast<pid_t>(pgrp))) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
}

}  // namespace

RemoteReaders::RemoteReaders(RemoteReadersOptions options) : options_(std::move(options)) {
  // A server killed outright leaves its readers' connection children serving what they had open
  // until their clients go: the next server on these files ends them, so that every search
  // reaches the files this one serves.
  if (!options_.groups_file.empty()) {
    std::set<pid_t> groups;
    std::ifstream in(options_.groups_file);
    for (long g = 0; in >> g;)
      if (g > 1) groups.insert(static_cast<pid_t>(g));
    kill_reader_groups(groups, options_.program);
    record_groups();
  }
  watcher_ = std::thread([this] { watch(); });
}

RemoteReaders::~RemoteReaders() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  watcher_.join();
  std::lock_guard lk(mutex_);
  children_.clear();
}

search_engine::Result<std::unique_ptr<RemoteReaders::Child>> RemoteReaders::start(
    const std::vector<std::filesystem::path>& dirs) {
  std::set<int> taken;
  for (const auto& [name, child] : children_) taken.insert(child->port);
  for (int port = options_.ports.lo; port <= options_.ports.hi; ++port) {
    if (taken.contains(port) || !port_free(options_.host, port)) continue;
    std::vector<std::string> args = {options_.program, "--port",      std::to_string(port),
                                     "--interface",    options_.host, "--quiet"};
    for (const auto& d : dirs) {
      std::error_code ec;
      const auto whole = std::filesystem::absolute(d, ec);
      args.push_back(ec ? d.string() : whole.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto child = std::make_unique<Child>();
    child->port = port;
    child->dirs = dirs;
    child->pid = ::fork();
    if (child->pid < 0) {
      const int err = errno;
      child->pid = -1;
      return EngineError{Errc::io, "cannot run " + options_.program + ": " + std::strerror(err)};
    }
    if (child->pid == 0) {
      // The child ends with the server even when the server is killed: a reader left behind
      // would hold the port and serve files the next server may replace. Its own process group:
      // a terminal's Ctrl-C goes to the server, which stops it.
      // (It is the forking thread's end that counts: the server's pool threads and the watcher
      // live as long as the server.)
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      // Nothing of the server's: not its doors (a reader left behind would hold their ports), not
      // its databases' files and locks.
      if (::close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    for (const auto until = std::chrono::steady_clock::now() + kStartWait;
         std::chrono::steady_clock::now() < until;) {
      if (child->ended()) break;  // lost the port to another process, or cannot serve the files
      if (accepts(options_.host, port)) return child;
      std::this_thread::sleep_for(kStartPoll);
    }
    if (!child->ended()) {
      child->stop();
      return EngineError{Errc::io, options_.program + " did not listen on " + joined(options_.host, port) +
                                       " within " + std::to_string(kStartWait.count()) + " s"};
    }
  }
  return EngineError{Errc::io, "no port of --remote-ports " + std::to_string(options_.ports.lo) + "-" +
                                   std::to_string(options_.ports.hi) + " is free on " + options_.host +
                                   " for " + options_.program};
}

search_engine::Result<std::string> RemoteReaders::ensure(const std::string& name,
                                                         const std::vector<std::filesystem::path>& dirs) {
  std::lock_guard lk(mutex_);
  if (auto it = children_.find(name); it != children_.end()) {
    if (!it->second->ended() && it->second->dirs == dirs) return joined(options_.host, it->second->port);
    children_.erase(it);
  }
  auto child = start(dirs);
  if (!child) return child.error();
  const int port = (*child)->port;
  children_.emplace(name, std::move(*child));
  record_groups();
  return joined(options_.host, port);
}

void RemoteReaders::forget(const std::string& name) {
  std::unique_ptr<Child> gone;
  {
    std::lock_guard lk(mutex_);
    auto it = children_.find(name);
    if (it == children_.end()) return;
    gone = std::move(it->second);
    children_.erase(it);
    record_groups();
  }
}

void RemoteReaders::record_groups() {
  if (options_.groups_file.empty()) return;
  std::string text;
  for (const auto& [name, child] : children_)
    if (child->pid > 0) text += std::to_string(child->pid) + "\n";
  const std::string tmp = options_.groups_file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, options_.groups_file, ec);
}

void RemoteReaders::watch() {
  std::unique_lock lk(mutex_);
  while (!stop_cv_.wait_for(lk, kWatchInterval, [this] { return stopping_; })) {
    for (auto& [name, child] : children_) {
      if (!child->ended()) continue;
      auto again = start(child->dirs);
      if (!again) {
        if (options_.warn)
          options_.warn("database " + name + ": remote readers stopped: " + again.error().message);
        continue;
      }
      if (options_.warn)
        options_.warn("database " + name + ": " + options_.program + " ended; serving again on " +
                      joined(options_.host, (*again)->port));
      child = std::move(*again);
      record_groups();
    }
  }
}

}  // namespace quon::server
