/*
 * Starts a child process with `posix_spawn`, waits for it under a deadline and collects its
 * output. Standard output and error go to files in a temporary directory owned by `Impl`, which is
 * why they can be read while the child runs and vanish with the object. The child leads its own
 * process group, so a timeout or the destructor can kill its descendants in that group as well.
 * Once the child is reaped its pid may be reused by the system, so `reaped` is checked before the
 * pid is signalled or waited for.
 */
#include "quon/testing/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <quon/testing/temp_dir.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quon::testing {

namespace {

// A file that is missing or empty gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Entries in `env` are applied last, so a name listed in both `unset` and `env` ends up set. Going
// through a map leaves one entry per name.
std::vector<std::string> build_env(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  if (o.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      // Splits at the first equals sign only: `A=b=c` becomes the name `A` with the value `b=c`.
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& name : o.unset) env.erase(name);
  }
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

struct Subprocess::Impl {
  TempDir dir;
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  int pidfd = -1;

  ~Impl() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // Reaps the child if it has ended; true when it has.
  bool try_reap() {
    if (reaped) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      reaped = true;
      status = st;
    } else if (r < 0 && errno == ECHILD) {
      // No such child is left to wait for; counting it as ended keeps `wait` from looping until
      // its deadline.
      reaped = true;
    }
    return reaped;
  }

  // Call only before reaping, while the pid still belongs to this child.
  void kill_group() const {
    // The child leads its own process group, so its children go too.
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }

  void reap_blocking() {
    if (reaped) return;
    int st = 0;
    // A signal arriving in this process can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    status = st;
  }
};

Subprocess::Subprocess(const std::string& executable, const std::vector<std::string>& args,
                       const ProcessOptions& options)
    : impl_(std::make_unique<Impl>()) {
  const std::string out_path = impl_->dir.file("stdout");
  const std::string err_path = impl_->dir.file("stderr");
  std::string in_path = "/dev/null";
  if (!options.stdin_data.empty()) in_path = impl_->dir.write_file("stdin", options.stdin_data);

  std::vector<std::string> argv_s;
  argv_s.push_back(options.argv0.empty() ? executable : options.argv0);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings' own buffers, so `argv_s`, like `env_s` below, must not
  // change until the spawn call returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_env(options);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Descriptors of this process (Asio opens its sockets without close-on-exec, e.g. a fake
  // server's connections) must not live on in the child and keep connections open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // File actions run in the order added, so the files above are opened before the directory
  // changes.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's pid, which is what lets `kill_group` address
  // `-pid`.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals would otherwise be inherited through exec, and the child might not
  // react to a SIGTERM from the test.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all_default;
  sigfillset(&all_default);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  // The attributes set above take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // `posix_spawn` returns the error number itself, so `rc` is used rather than `errno`.
  if (rc != 0) throw std::runtime_error("cannot start " + executable + ": " + std::strerror(rc));
  impl_->pid = pid;
  // A pidfd becomes readable when the child ends, so `wait` can sleep in `poll`. If the call fails
  // the value is -1 and `wait` polls by short sleeps.
  impl_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

Subprocess::~Subprocess() {
  if (!impl_->try_reap()) {
    impl_->kill_group();
    impl_->reap_blocking();
  }
}

pid_t Subprocess::pid() const {
  return impl_->pid;
}

void Subprocess::signal(int sig) const {
  // Reaches the child alone, not its group.
  if (!impl_->reaped) ::kill(impl_->pid, sig);
}

bool Subprocess::running() {
  return !impl_->try_reap();
}

// The child is checked before the clock, so one that has already ended is never reported as timed
// out, even with a zero deadline.
ProcessResult Subprocess::wait(std::chrono::steady_clock::duration deadline) {
  ProcessResult r;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!impl_->try_reap()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      r.timed_out = true;
      impl_->kill_group();
      impl_->reap_blocking();
      break;
    }
    // Rounded up, since 0.4 ms left would otherwise become 0 and make the loop spin. The poll
    // below is capped at 1000 ms, so 2500 ms left takes several rounds.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    if (impl_->pidfd >= 0) {
      pollfd p{impl_->pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // An exit with status 3 gives `exit_code` 3 and `term_signal` 0; death by SIGKILL gives -1 and
  // 9.
  if (WIFEXITED(impl_->status)) r.exit_code = WEXITSTATUS(impl_->status);
  if (WIFSIGNALED(impl_->status)) r.term_signal = WTERMSIG(impl_->status);
  r.out = stdout_so_far();
  r.err = stderr_so_far();
  return r;
}

std::string Subprocess::stdout_so_far() const {
  return slurp(impl_->dir.file("stdout"));
}
std::string Subprocess::stderr_so_far() const {
  return slurp(impl_->dir.file("stderr"));
}

ProcessResult run_process(const std::string& executable, const std::vector<std::string>& args,
                          const ProcessOptions& options, std::chrono::steady_clock::duration deadline) {
  // The result holds its own copies of the output, so it outlives `p` and its temporary directory.
  Subprocess p(executable, args, options);
  return p.wait(deadline);
}

}  // namespace quon::testing
