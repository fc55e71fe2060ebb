#include "supervisor.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <quon/proc_sdk/read_records.hpp>
#include <quon/supervisor/core.hpp>

#include "kill_other.hpp"
#include "launcher.hpp"
#include "log_file.hpp"
#include "private_files.hpp"
#include "probes.hpp"

namespace quon::proc {

namespace {

namespace asio = boost::asio;
using logging::LogLevel;
using rpc_server::HandlerResult;
using rpc_server::RpcError;
using supervisor::Clock;
using supervisor::LaunchKey;
namespace cmd = supervisor::cmd;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

constexpr std::int64_t kDefaultLogLines = 100;
constexpr std::int64_t kMaxLogLines = 10000;

json::Value opt_int(const std::optional<std::int64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}
json::Value opt_text(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

RpcError invalid(std::string m) {
  return RpcError::invalid_params(std::move(m));
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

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

struct Supervisor::Impl : std::enable_shared_from_this<Impl> {
  struct Proc {
    LaunchKey key;
    pid_t pid = 0;
    std::unique_ptr<asio::posix::stream_descriptor> watch;  // owns the pidfd
  };
  // A process found holding a socket of a launch, by pid; the pidfd keeps signals from reaching
  // another process that reuses the id.
  using Strays = std::map<pid_t, std::unique_ptr<asio::posix::stream_descriptor>>;

  asio::io_context& ioc;
  StateStore store;
  Options options;
  const logging::Logger& log;
  supervisor::Core core;
  std::map<std::string, proc_sdk::ActionSetInput, std::less<>> actions;
  std::map<std::string, StoredService, std::less<>> services;
  std::vector<std::string> problems;
  std::map<std::uint64_t, Proc> procs;
  std::map<std::uint64_t, Strays> strays;  // by launch
  std::map<std::string, std::unique_ptr<LogFile>, std::less<>> logs;
  asio::steady_timer timer;
  std::optional<supervisor::TimePoint> armed;
  env::Environment base_env;
  std::function<void()> on_stopped;
  bool shutting_down = false;
  bool in_pump = false;

  Impl(asio::io_context& io, StateStore s, Options o, const logging::Logger& l)
      : ioc(io),
        store(std::move(s)),
        options(std::move(o)),
        log(l),
        timer(io),
        base_env(env::process_environment()) {}

  static supervisor::TimePoint now() { return Clock::now(); }

  std::string log_path(const std::string& service, const std::string& action) const {
    return store.dir() + "/logs/" + service + "/" + action + ".log";
  }

  // The action's log, or nothing when it cannot be kept where it belongs (said once, in the
  // supervisor's own log and its problems); the output is then dropped.
  LogFile* log_file(const std::string& service, const std::string& action) {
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

  void action_log(const LaunchKey& key, const std::string& text, LogLevel level = LogLevel::info) {
    log(level, key.service + "/" + key.action + ": " + text);
    if (auto* lf = log_file(key.service, key.action))
      lf->write(logging::utc_stamp() + " quon_proc: " + text + "\n");
  }

  // Carries out what the core asked for, until it asks nothing more, then re-arms the timer.
  void pump() {
    if (in_pump) return;  // a command that completes at once reports back while we are here
    in_pump = true;
    for (;;) {
      auto cmds = core.take_commands();
      if (cmds.empty()) break;
      for (auto& c : cmds) execute(std::move(c));
    }
    in_pump = false;
    arm_timer();
    if (shutting_down && !core.any_process() && procs.empty() && on_stopped) {
      auto done = std::move(on_stopped);
      on_stopped = nullptr;
      timer.cancel();
      done();
    }
  }

  void arm_timer() {
    const auto w = core.next_wakeup();
    if (w == armed) return;
    armed = w;
    if (!w) {
      timer.cancel();
      return;
    }
    timer.expires_at(*w);
    timer.async_wait([self = shared_from_this(), at = *w](boost::system::error_code ec) {
      if (ec || self->armed != at) return;
      self->armed.reset();
      self->core.tick(now());
      self->pump();
    });
  }

  void execute(supervisor::Command c) {
    std::visit([this](auto& payload) { run(std::move(payload)); }, c);
  }

  void run(cmd::Log c) { action_log(c.key, c.text, c.level); }
  void run(cmd::Launch c) { asio::co_spawn(ioc, launch(std::move(c)), asio::detached); }
  void run(cmd::Check c) { asio::co_spawn(ioc, check(std::move(c)), asio::detached); }
  void run(cmd::Stop c) { signal_group(c.key, c.signal); }
  void run(cmd::Kill c) { signal_group(c.key, SIGKILL); }

  void signal_group(const LaunchKey& key, int sig) {
    auto it = procs.find(key.launch);
    if (it == procs.end()) return;
    // The group leader is not reaped before we reap it, so its group id cannot be reused yet.
    ::kill(-it->second.pid, sig);
  }

  // Finds what holds the action's sockets and ports and watches each until it ends; the core
  // decides when each is signalled and when the launch goes ahead.
  void run(cmd::FreeSockets c) {
    const auto& s = *c.settings;
    auto& held = strays[c.key.launch];
    std::vector<std::int64_t> found;
    for (pid_t pid : find_listeners(s.kill_sockets, s.kill_ports)) {
      const int fd = pidfd_open(pid);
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

  void run(cmd::SignalStray c) {
    auto it = strays.find(c.key.launch);
    if (it == strays.end()) return;
    auto p = it->second.find(static_cast<pid_t>(c.pid));
    if (p != it->second.end()) pidfd_send_signal(p->second->native_handle(), c.signal);
  }

  asio::awaitable<void> check(cmd::Check c) {
    auto self = shared_from_this();
    const auto r = co_await run_probe(c.settings->probes.at(c.probe));
    core.checked(c.key, c.probe, now(), r.ok, r.error);
    pump();
  }

  // A socket file the strays left behind is removed, so the new process can bind it.
  void remove_stale_sockets(const LaunchKey& key, const supervisor::ActionSettings& s) {
    for (const auto& path : s.kill_sockets) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !socket_answers(path)) {
        if (::unlink(path.c_str()) == 0) action_log(key, "removed the stale socket " + path);
      }
    }
  }

  asio::awaitable<void> launch(cmd::Launch c) {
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
    procs.emplace(c.key.launch, std::move(p));
    asio::co_spawn(ioc, copy_output(c.key, std::move(sp->output)), asio::detached);
    core.launched(c.key, now(), sp->pid);
    pump();
  }

  asio::awaitable<void> copy_output(LaunchKey key, env::Fd fd) {
    auto self = shared_from_this();
    asio::posix::stream_descriptor in(ioc, fd.release());
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), as_result);
      if (n > 0) {
        if (auto* lf = log_file(key.service, key.action)) lf->write(std::string_view(buf.data(), n));
      }
      if (ec) co_return;
    }
  }

  void on_exit(std::uint64_t launch) {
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

  // ----- state -----

  StoredState stored() const {
    StoredState s;
    for (const auto& [name, a] : actions) s.actions.push_back(a);
    for (const auto& [name, svc] : services) s.services.push_back(svc);
    return s;
  }

  std::optional<RpcError> save() {
    if (auto r = store.save(stored()); !r) {
      log(LogLevel::error, r.error().message);
      return RpcError::make(code::state_not_saved,
                            "the change is in effect but was not saved: " + r.error().message);
    }
    return std::nullopt;
  }

  static supervisor::ServiceDef to_def(const proc_sdk::ServiceConfig& c) {
    supervisor::ServiceDef d;
    d.name = c.service.name;
    d.context = c.context_name;
    d.actions = c.service.actions.value_or(std::vector<std::string>{});
    if (const auto& deps = c.service.dependencies) {
      d.after = deps->after.value_or(std::vector<std::string>{});
      d.requires_ = deps->requires_.value_or(std::vector<std::string>{});
    }
    return d;
  }

  void boot() {
    auto loaded = store.load();
    for (auto& p : loaded.problems) {
      log(LogLevel::error, p);
      problems.push_back(std::move(p));
    }
    for (auto& a : loaded.state.actions) {
      auto s = supervisor::to_settings(a.spec);
      if (!s) {
        problems.push_back("stored action \"" + a.spec.name + "\" dropped: " + s.error().message);
        log(LogLevel::error, problems.back());
        continue;
      }
      core.set_action(std::move(*s));
      actions[a.spec.name] = std::move(a);
    }
    std::vector<std::string> to_start;
    for (auto& svc : loaded.state.services) {
      if (auto r = core.set_service(to_def(svc.config)); !r) {
        problems.push_back("stored service \"" + svc.config.service.name +
                           "\" dropped: " + r.error().message);
        log(LogLevel::error, problems.back());
        continue;
      }
      if (svc.should_run) to_start.push_back(svc.config.service.name);
      services[svc.config.service.name] = std::move(svc);
    }
    for (const auto& name : to_start) {
      log(LogLevel::info, "starting " + name + " again, as it was running when the supervisor stopped");
      core.restart(name, now());
    }
    pump();
  }

  void shutdown(std::function<void()> done) {
    shutting_down = true;
    on_stopped = std::move(done);
    core.stop_all(now());
    pump();
  }

  // ----- methods -----

  const StoredService* find_service(const std::string& name,
                                    const std::optional<std::string>& context) const {
    auto it = services.find(name);
    if (it == services.end()) return nullptr;
    if (context && *context != it->second.config.context_name) return nullptr;
    return &it->second;
  }

  static RpcError unknown_service(const std::string& name) {
    return RpcError::make(code::unknown_service, "service \"" + name + "\" not found");
  }

  HandlerResult action_set(const json::Value& params) {
    auto in = proc_sdk::read_action_set_input(params);
    if (!in) return invalid(in.error().message);
    auto s = supervisor::to_settings(in->spec);
    if (!s) return invalid(s.error().message);
    if (!is_executable_file(s->script))
      return invalid("spec.script: " + s->script + " is not an executable file");
    if (s->dir) {
      struct stat st {};
      if (::stat(s->dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return invalid("spec.dir: " + *s->dir + " is not a directory");
      }
    }
    core.set_action(std::move(*s));
    const std::string name = in->spec.name;
    actions[name] = std::move(*in);
    if (auto e = save()) return *e;
    return json::Value{{"ok", true}};
  }

  HandlerResult service_set(const json::Value& params) {
    auto in = proc_sdk::read_service_set_input(params);
    if (!in) return invalid(in.error().message);
    const auto& spec = in->config.service;
    if (auto r = supervisor::check_service(spec); !r) return invalid(r.error().message);
    if (in->config.context_name.empty()) return invalid("config.context_name: must not be empty");
    if (const auto& d = spec.dependencies) {
      for (const auto* list : {&d->after, &d->requires_}) {
        if (!*list) continue;
        for (const auto& other : **list) {
          if (!services.contains(other))
            return invalid("config.service.dependencies: service \"" + other + "\" is not defined");
        }
      }
    }
    if (auto r = core.set_service(to_def(in->config)); !r) return invalid(r.error().message);
    const std::string name = spec.name;
    const bool stop_now = spec.status && *spec.status == "stop";
    auto& entry = services[name];
    entry.config = std::move(in->config);
    if (stop_now) {
      entry.should_run = false;
      core.stop(name, now());
      pump();
    }
    if (auto e = save()) return *e;
    return json::Value{{"ok", true}};
  }

  HandlerResult service_restart(const json::Value& params) {
    auto in = proc_sdk::read_service_restart_input(params);
    if (!in) return invalid(in.error().message);
    auto it = services.find(in->name);
    if (find_service(in->name, in->context) == nullptr) return unknown_service(in->name);
    const auto job = core.restart(in->name, now());
    it->second.should_run = true;
    pump();
    if (auto e = save()) return *e;
    return json::Value{{"job_id", job}, {"ok", true}};
  }

  HandlerResult service_stop(const json::Value& params) {
    auto in = proc_sdk::read_service_stop_input(params);
    if (!in) return invalid(in.error().message);
    auto it = services.find(in->name);
    if (find_service(in->name, in->context) == nullptr) return unknown_service(in->name);
    const auto cancelled = core.stop(in->name, now());
    it->second.should_run = false;
    pump();
    if (auto e = save()) return *e;
    return json::Value{{"cancelled", cancelled}, {"ok", true}};
  }

  json::Value status_json(const std::string& name) const {
    const auto st = core.status(name);
    json::Value v = json::Value::object();
    v["name"] = st->name;
    v["context"] = st->context;
    v["state"] = std::string(supervisor::state_name(st->state));
    v["pid"] = opt_int(st->pid);
    v["current_run_id"] = st->current_run_id;
    v["restarts"] = st->restarts;
    v["reason"] = opt_text(st->reason);
    auto& list = v["actions"] = json::Value::array();
    for (const auto& a : st->actions) {
      list.push_back(json::Value{{"name", a.name},
                                 {"state", std::string(supervisor::state_name(a.state))},
                                 {"pid", opt_int(a.pid)},
                                 {"restarts", a.restarts},
                                 {"last_exit", opt_text(a.last_exit)},
                                 {"healthy", a.healthy},
                                 {"last_health_error", opt_text(a.last_health_error)},
                                 {"reason", opt_text(a.reason)},
                                 {"log", log_path(name, a.name)}});
    }
    return v;
  }

  HandlerResult service_status(const json::Value& params) {
    auto in = proc_sdk::read_service_status_input(params);
    if (!in) return invalid(in.error().message);
    if (find_service(in->name, in->context) == nullptr) return unknown_service(in->name);
    return status_json(in->name);
  }

  HandlerResult service_list(const json::Value&) {
    json::Value list = json::Value::array();
    for (const auto& [name, svc] : services) {
      auto v = status_json(name);
      v["should_run"] = svc.should_run;
      if (svc.config.service.description) v["description"] = *svc.config.service.description;
      list.push_back(std::move(v));
    }
    return json::Value{{"services", std::move(list)}};
  }

  HandlerResult action_list(const json::Value&) {
    json::Value list = json::Value::array();
    for (const auto& [name, a] : actions) {
      std::string text;
      if (!a.spec.write_json(text)) continue;
      auto spec = json::parse(text);
      if (!spec) continue;
      json::Value entry{{"spec", std::move(*spec)}, {"context", opt_text(a.context)}};
      list.push_back(std::move(entry));
    }
    return json::Value{{"actions", std::move(list)}};
  }

  HandlerResult service_delete(const json::Value& params) {
    auto in = proc_sdk::read_service_status_input(params);
    if (!in) return invalid(in.error().message);
    if (find_service(in->name, in->context) == nullptr) return unknown_service(in->name);
    for (const auto& [name, svc] : services) {
      if (const auto& d = svc.config.service.dependencies) {
        for (const auto* l : {&d->after, &d->requires_}) {
          if (*l && std::find((*l)->begin(), (*l)->end(), in->name) != (*l)->end()) {
            return invalid("service \"" + name + "\" depends on \"" + in->name + "\"");
          }
        }
      }
    }
    if (auto r = core.delete_service(in->name); !r) return invalid(r.error().message);
    services.erase(in->name);
    if (auto e = save()) return *e;
    return json::Value{{"ok", true}};
  }

  HandlerResult service_logs(const json::Value& params) {
    if (!params.is_object()) return invalid("params: expected an object");
    for (const auto& [k, v] : params.items()) {
      if (k != "name" && k != "action" && k != "lines" && k != "context")
        return invalid(k + ": unknown member");
    }
    if (!params.contains("name") || !params["name"].is_string()) return invalid("name: expected a string");
    const std::string name = params["name"].get<std::string>();
    std::optional<std::string> context;
    if (params.contains("context") && !params["context"].is_null()) {
      if (!params["context"].is_string()) return invalid("context: expected a string");
      context = params["context"].get<std::string>();
    }
    std::int64_t lines = kDefaultLogLines;
    if (params.contains("lines") && !params["lines"].is_null()) {
      if (!params["lines"].is_number_integer()) return invalid("lines: expected an integer");
      lines = params["lines"].get<std::int64_t>();
      if (lines < 0 || lines > kMaxLogLines)
        return invalid("lines: must be between 0 and " + std::to_string(kMaxLogLines));
    }
    const auto* svc = find_service(name, context);
    if (svc == nullptr) return unknown_service(name);
    std::vector<std::string> names = svc->config.service.actions.value_or(std::vector<std::string>{});
    if (params.contains("action") && !params["action"].is_null()) {
      if (!params["action"].is_string()) return invalid("action: expected a string");
      const std::string a = params["action"].get<std::string>();
      if (std::find(names.begin(), names.end(), a) == names.end()) {
        return RpcError::make(code::unknown_action,
                              "action \"" + a + "\" is not an action of service \"" + name + "\"");
      }
      names = {a};
    }
    json::Value out = json::Value::array();
    for (const auto& a : names) {
      json::Value entry{{"name", a}, {"log", log_path(name, a)}, {"lines", json::Value::array()}};
      for (auto& l : tail_lines(log_path(name, a), static_cast<std::size_t>(lines))) {
        entry["lines"].push_back(json::utf8_lossy(l));
      }
      out.push_back(std::move(entry));
    }
    return json::Value{{"name", name}, {"actions", std::move(out)}};
  }

  HandlerResult info(const json::Value&) {
    return json::Value{{"version", std::string(kVersion)},
                       {"socket", options.socket},
                       {"state_dir", store.dir()},
                       {"pid", static_cast<std::int64_t>(::getpid())},
                       {"problems", problems}};
  }
};

Supervisor::Supervisor(asio::io_context& ioc, StateStore store, Options options, const logging::Logger& log)
    : impl_(std::make_shared<Impl>(ioc, std::move(store), std::move(options), log)) {}

Supervisor::~Supervisor() {
  impl_->timer.cancel();
}

void Supervisor::boot() {
  impl_->boot();
}

void Supervisor::shutdown(std::function<void()> done) {
  impl_->shutdown(std::move(done));
}

rpc_server::MethodTable Supervisor::methods() {
  rpc_server::MethodTable t;
  using Member = HandlerResult (Impl::*)(const json::Value&);
  auto add = [&](std::string name, Member m) {
    t.add(std::move(name),
          [impl = impl_, m](const json::Value& params, const rpc_server::RequestContext&)
              -> asio::awaitable<HandlerResult> { co_return ((*impl).*m)(params); });
  };
  add("action.set", &Impl::action_set);
  add("action.list", &Impl::action_list);
  add("service.set", &Impl::service_set);
  add("service.restart", &Impl::service_restart);
  add("service.status", &Impl::service_status);
  add("service.stop", &Impl::service_stop);
  add("service.list", &Impl::service_list);
  add("service.delete", &Impl::service_delete);
  add("service.logs", &Impl::service_logs);
  add("proc.info", &Impl::info);
  t.add("rpc.health",
        [](const json::Value&, const rpc_server::RequestContext&) -> asio::awaitable<HandlerResult> {
          co_return json::Value{{"status", "ok"}};
        });
  return t;
}

}  // namespace quon::proc
