// The driver: the core's commands carried out with real processes, the one timer and the logs.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "kill_other.hpp"
#include "launcher.hpp"
#include "private_files.hpp"
#include "probes.hpp"
#include "supervisor_impl.hpp"

namespace quon::proc {

namespace {

// Makes co_await yield the error code as part of a tuple instead of throwing, so that end of file
// is an ordinary result in copy_output.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Tells a live socket from a leftover one by connecting: a socket file whose process is gone
// refuses the connection. The size check leaves room for the terminating zero, which comes from
// the zero-initialised addr; with Linux's 108-byte sun_path the longest path tried is 107 bytes.
bool socket_answers(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return false;
  env::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

}  // namespace

std::string Supervisor::Impl::log_path(const std::string& service, const std::string& action) const {
  return store.dir() + "/logs/" + service + "/" + action + ".log";
}

// Opens each log once and keeps it in logs under its path. A failure is cached too, as a null
// pointer, so it is added to problems and logged once and not again for every piece of output;
// callers must check for null.
LogFile* Supervisor::Impl::log_file(const std::string& service, const std::string& action) {
  const std::string path = log_path(service, action);
  auto it = logs.find(path);
  if (it != logs.end()) return it->second.get();
  std::unique_ptr<LogFile> lf;
  auto dir = make_private_dir(store.dir() + "/logs");
  if (dir) dir = make_private_dir(store.dir() + "/logs/" + service);
  std::string error = dir ? "" : dir.error().message;
  if (dir) {
    lf = std::make_unique<LogFile>(path, options.log_max_bytes);
    error = lf->error();
  }
  if (!error.empty()) {
    problems.push_back("the output of " + service + "/" + action + " is not kept: " + error);
    log(LogLevel::error, problems.back());
    lf.reset();
  }
  return logs.emplace(path, std::move(lf)).first->second.get();
}

// Reports an event twice: in the supervisor's own log, and among the action's output, where the
// "quon_proc:" mark sets it apart from what the action printed.
void Supervisor::Impl::action_log(const LaunchKey& key, const std::string& text, LogLevel level) {
  log(level, key.service + "/" + key.action + ": " + text);
  if (auto* lf = log_file(key.service, key.action))
    lf->write(logging::utc_stamp() + " quon_proc: " + text + "\n");
}

// Carries out the core's queued commands until none are left. Code that changes the core calls
// this afterwards, or the commands stay queued. A nested call returns at once because the outer
// loop takes whatever was added meanwhile.
void Supervisor::Impl::pump() {
  if (in_pump) return;  // a command that completes at once reports back while we are here
  in_pump = true;
  for (;;) {
    auto cmds = core.take_commands();
    if (cmds.empty()) break;
    for (auto& c : cmds) execute(std::move(c));
  }
  in_pump = false;
  arm_timer();
  // Shutdown is complete only when the core knows of no process and procs is empty too. on_stopped
  // is cleared before the call, so done runs once even if pump is entered again.
  if (shutting_down && !core.any_process() && procs.empty() && on_stopped) {
    auto done = std::move(on_stopped);
    on_stopped = nullptr;
    timer.cancel();
    done();
  }
}

// Keeps one timer set to the core's next wake-up. An unchanged time returns early; otherwise
// expires_at cancels the pending wait before a new one starts.
void Supervisor::Impl::arm_timer() {
  const auto w = core.next_wakeup();
  if (w == armed) return;
  armed = w;
  if (!w) {
    timer.cancel();
    return;
  }
  timer.expires_at(*w);
  timer.async_wait([self = shared_from_this(), at = *w](boost::system::error_code ec) {
    // A wait that had already expired when the timer was moved still arrives without an error, so
    // the time it was armed for is compared as well.
    if (ec || self->armed != at) return;
    self->armed.reset();
    self->core.tick(now());
    self->pump();
  });
}

void Supervisor::Impl::execute(supervisor::Command c) {
  std::visit([this](auto& payload) { run(std::move(payload)); }, c);
}

void Supervisor::Impl::run(cmd::Log c) {
  action_log(c.key, c.text, c.level);
}

void Supervisor::Impl::run(cmd::Launch c) {
  asio::co_spawn(ioc, launch(std::move(c)), asio::detached);
}

void Supervisor::Impl::run(cmd::Check c) {
  asio::co_spawn(ioc, check(std::move(c)), asio::detached);
}

void Supervisor::Impl::run(cmd::Stop c) {
  signal_group(c.key, c.signal);
}

void Supervisor::Impl::run(cmd::Kill c) {
  signal_group(c.key, SIGKILL);
}

void Supervisor::Impl::signal_group(const LaunchKey& key, int sig) {
  auto it = procs.find(key.launch);
  if (it == procs.end()) return;
  // The group leader is not reaped before we reap it, so its group id cannot be reused yet.
  ::kill(-it->second.pid, sig);
}

// Finds the processes listening on the action's sockets and ports, and watches each through a
// pidfd, which becomes readable when the process ends. The core is told the list even when it is
// empty, so it can go on.
void Supervisor::Impl::run(cmd::FreeSockets c) {
  const auto& s = *c.settings;
  auto& held = strays[c.key.launch];
  std::vector<std::int64_t> found;
  for (pid_t pid : find_listeners(s.kill_sockets, s.kill_ports)) {
    const int fd = pidfd_open(pid);
    // No pidfd usually means that the process has ended since it was found; it is then neither
    // waited for nor signalled.
    if (fd < 0) continue;
    auto sd = std::make_unique<asio::posix::stream_descriptor>(ioc, fd);
    sd->async_wait(asio::posix::stream_descriptor::wait_read,
                   [self = shared_from_this(), key = c.key, pid](boost::system::error_code ec) {
                     if (ec) return;
                     if (auto it = self->strays.find(key.launch); it != self->strays.end())
                       it->second.erase(pid);
                     self->core.stray_gone(key, now(), pid);
                     self->pump();
                   });
    held.emplace(pid, std::move(sd));
    found.push_back(pid);
  }
  core.strays_found(c.key, now(), std::move(found));
}

// Signals through the held pidfd, not the pid, so a process that has since taken over the same
// number cannot be hit.
void Supervisor::Impl::run(cmd::SignalStray c) {
  auto it = strays.find(c.key.launch);
  if (it == strays.end()) return;
  auto p = it->second.find(static_cast<pid_t>(c.pid));
  if (p != it->second.end()) pidfd_send_signal(p->second->native_handle(), c.signal);
}

// The probe may suspend for a while, so self keeps the Impl alive until its result has reached the
// core.
asio::awaitable<void> Supervisor::Impl::check(cmd::Check c) {
  auto self = shared_from_this();
  const auto r = co_await run_probe(c.settings->probes.at(c.probe));
  core.checked(c.key, c.probe, now(), r.ok, r.error);
  pump();
}

void Supervisor::Impl::remove_stale_sockets(const LaunchKey& key, const supervisor::ActionSettings& s) {
  for (const auto& path : s.kill_sockets) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a socket is left alone, as is a file of
    // another type.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !socket_answers(path)) {
      if (::unlink(path.c_str()) == 0) action_log(key, "removed the stale socket " + path);
    }
  }
}

// Starts one action: stale sockets go first so that the new process can bind their paths, then the
// child is spawned, watched and registered before the core hears of it. Opening the log before the
// spawn records a log problem even for an action that prints nothing.
asio::awaitable<void> Supervisor::Impl::launch(cmd::Launch c) {
  auto self = shared_from_this();
  const auto& s = *c.settings;
  strays.erase(c.key.launch);  // whatever is still there is not waited for any longer
  remove_stale_sockets(c.key, s);
  (void)log_file(c.key.service, c.key.action);
  auto sp = spawn(s, base_env);
  if (!sp) {
    core.launch_failed(c.key, now(), sp.error().message);
    pump();
    co_return;
  }
  Proc p;
  p.key = c.key;
  p.pid = sp->pid;
  p.watch = std::make_unique<asio::posix::stream_descriptor>(ioc, sp->pidfd.release());
  p.watch->async_wait(asio::posix::stream_descriptor::wait_read,
                      [self, launch = c.key.launch](boost::system::error_code ec) {
                        if (!ec) self->on_exit(launch);
                      });
  // Must precede core.launched and pump: a stop or kill command issued there finds its process
  // through procs.
  procs.emplace(c.key.launch, std::move(p));
  asio::co_spawn(ioc, copy_output(c.key, std::move(sp->output)), asio::detached);
  core.launched(c.key, now(), sp->pid);
  pump();
}

// Reads the child's output until the pipe closes. Reading goes on even without a log file, because
// a full pipe would block the child.
asio::awaitable<void> Supervisor::Impl::copy_output(LaunchKey key, env::Fd fd) {
  auto self = shared_from_this();
  asio::posix::stream_descriptor in(ioc, fd.release());
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), as_result);
    // The bytes are written before the error is looked at, so data that arrives together with one
    // is kept.
    if (n > 0) {
      if (auto* lf = log_file(key.service, key.action)) lf->write(std::string_view(buf.data(), n));
    }
    if (ec) co_return;
  }
}

// Runs when the leader's pidfd becomes readable. The entry leaves procs before the core is told,
// so that the pump at the end can see an empty map and finish a shutdown.
void Supervisor::Impl::on_exit(std::uint64_t launch) {
  auto it = procs.find(launch);
  if (it == procs.end()) return;
  Proc p = std::move(it->second);
  procs.erase(it);
  // What the leader left in its group goes with it: no orphans. The zombie still holds the id.
  ::kill(-p.pid, SIGKILL);
  const std::string how = reap(p.watch->native_handle());
  p.watch.reset();
  core.exited(p.key, now(), how);
  pump();
}

void Supervisor::Impl::shutdown(std::function<void()> done) {
  // The flag and the callback are set before pump, which calls done at once if nothing is running.
  shutting_down = true;
  on_stopped = std::move(done);
  core.stop_all(now());
  pump();
}

}  // namespace quon::proc
