#include "launcher.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace quon::proc {

namespace {

// What the child reports through the status pipe when it cannot reach execve.
struct ChildFailure {
  int step = 0;  // 1 chdir, 2 execve, 3 setup
  int err = 0;
};

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

std::string signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGABRT:
      return "SIGABRT";
    case SIGKILL:
      return "SIGKILL";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGWINCH:
      return "SIGWINCH";
    default:
      return "signal " + std::to_string(sig);
  }
}

env::Result<Spawned> spawn(const supervisor::ActionSettings& s, const env::Environment& base) {
  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  env::Environment merged = base;
  for (const auto& [k, v] : s.env) merged[k] = v;
  std::vector<std::string> env_strings;
  env_strings.reserve(merged.size());
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string script = s.script;
  std::vector<char*> argv{script.data(), nullptr};
  const std::string dir = s.dir.value_or("");

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return env::Error::with("pipe: " + env::os_error(errno));
  env::Fd out_r(out[0]), out_w(out[1]);
  int st[2];
  if (::pipe2(st, O_CLOEXEC) != 0) return env::Error::with("pipe: " + env::os_error(errno));
  env::Fd st_r(st[0]), st_w(st[1]);
  env::Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull.valid()) return env::Error::with("open /dev/null: " + env::os_error(errno));

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return env::Error::with("fork: " + env::os_error(errno));
  if (pid == 0) {
    auto fail = [&](int step) {
      ChildFailure f{step, errno};
      (void)!::write(st_w.get(), &f, sizeof f);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    // Dies with the supervisor; if it died already, do not start an orphan.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(3);
    if (::getppid() != parent) ::_exit(1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals (SIGPIPE here) would stay ignored across execve.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    if (::dup2(devnull.get(), 0) < 0 || ::dup2(out_w.get(), 1) < 0 || ::dup2(out_w.get(), 2) < 0) fail(3);
    // Nothing else of the supervisor's reaches the child, whatever flags it was opened with.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) fail(1);
    ::execve(script.c_str(), argv.data(), envp.data());
    fail(2);
  }
  // Also here, so that the group exists whichever side runs first.
  ::setpgid(pid, pid);
  out_w.reset();
  st_w.reset();
  devnull.reset();
  ChildFailure f;
  ssize_t n;
  do {
    n = ::read(st_r.get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof f)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    const char* step = f.step == 1 ? "chdir " : f.step == 2 ? "execve " : "child setup ";
    const std::string what = f.step == 1 ? dir : f.step == 2 ? s.script : std::string();
    return env::Error::with(step + what + ": " + env::os_error(f.err));
  }
  Spawned sp;
  sp.pid = pid;
  // The child is not reaped until we reap it, so this pid is still ours.
  sp.pidfd = env::Fd(pidfd_open(pid));
  if (!sp.pidfd.valid()) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return env::Error::with("pidfd_open: " + env::os_error(e));
  }
  sp.output = std::move(out_r);
  return sp;
}

std::string reap(int pidfd) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
    return "ended (not reaped: " + env::os_error(errno) + ")";
  }
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  return "killed by " + signal_name(info.si_status);
}

}  // namespace quon::proc
