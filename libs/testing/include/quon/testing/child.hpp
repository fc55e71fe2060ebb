#pragma once

// A forked child process for crash tests: it runs a function of the write end of a pipe, reports
// what it did as lines on it, and is killed with SIGKILL when the test says (or by the destructor).
// The child inherits the test's memory, so it can open the same files the parent reopens after.

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <quon/testing/deadline.hpp>
#include <string>
#include <vector>

namespace quon::testing {

// One line to the parent. A single write() of at most PIPE_BUF bytes is never interleaved with
// another thread's.
inline void report(int fd, const std::string& text) {
  const std::string line = text + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(90);
}

// A forked writer process; it reports what it did as lines on a pipe. The destructor kills it.
class Child {
 public:
  explicit Child(const std::function<int(int)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) kill9();
    if (fd_ >= 0) ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 && fd_ >= 0; }

  // Collects output for up to `limit`, returning early once `until(lines)` holds.
  void read_for(std::chrono::steady_clock::duration limit,
                const std::function<bool(const std::vector<std::string>&)>& until = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!eof_ && !(until && until(lines_))) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50))) > 0) drain_once();
    }
  }
  // SIGKILL, then everything it wrote before it died. The wait status.
  int kill9() {
    ::kill(pid_, SIGKILL);
    return reap();
  }
  // Waits for it to end by itself (bounded), then kills it. The wait status.
  int wait() {
    read_for(kMaxTestWaitTime, [](const auto&) { return false; });
    return kill9();
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int reap() {
    if (pid_ <= 0) return status_;
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    while (!eof_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      drain_once();
    }
    return status_;
  }
  void drain_once() {
    char buf[8192];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = 0;
  bool eof_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace quon::testing
