// The methods: each JSON-RPC handler checks its parameters, asks the core and answers.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "supervisor_impl.hpp"

namespace quon::proc {

namespace {

// Used when service.logs gets no "lines" member, or a null one.
constexpr std::int64_t kDefaultLogLines = 100;
// Bounds the size of one answer, per action: a service with three actions can return 30000 lines.
constexpr std::int64_t kMaxLogLines = 10000;

// An absent value becomes JSON null, so the member is present in every answer.
json::Value opt_int(const std::optional<std::int64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}
json::Value opt_text(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

RpcError invalid(std::string m) {
  return RpcError::invalid_params(std::move(m));
}

// Follows symbolic links, so a link to an executable is accepted. The regular-file test is needed
// because access also grants X_OK on a directory that can be searched.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Looks a service up by name and, if a context is given, requires that to match as well. A
// mismatch gives null just like an unknown name, so callers answer both with unknown_service.
const StoredService* Supervisor::Impl::find_service(const std::string& name,
                                                    const std::optional<std::string>& context) const {
  auto it = services.find(name);
  if (it == services.end()) return nullptr;
  if (context && *context != it->second.config.context_name) return nullptr;
  return &it->second;
}

RpcError Supervisor::Impl::unknown_service(const std::string& name) {
  return RpcError::make(code::unknown_service, "service \"" + name + "\" not found");
}

// Defines or replaces an action. Every check comes before the first change, so a refused request
// leaves the core and the actions map as they were.
HandlerResult Supervisor::Impl::action_set(const json::Value& params) {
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
  // Copied out first, because the next statement moves the whole input away.
  const std::string name = in->spec.name;
  actions[name] = std::move(*in);
  if (auto e = save()) return *e;
  return json::Value{{"ok", true}};
}

// Defines or replaces a service. The services it depends on must already be defined, so a client
// sends them first: with "api" after "db", "db" has to be set before "api".
HandlerResult Supervisor::Impl::service_set(const json::Value& params) {
  auto in = proc_sdk::read_service_set_input(params);
  if (!in) return invalid(in.error().message);
  const auto& spec = in->config.service;
  if (auto r = supervisor::check_service(spec); !r) return invalid(r.error().message);
  if (in->config.context_name.empty()) return invalid("config.context_name: must not be empty");
  if (const auto& d = spec.dependencies) {
    for (const auto* list : {&d->after, &d->requires_}) {
      // Both lists are optional, and an absent one has nothing to check.
      if (!*list) continue;
      for (const auto& other : **list) {
        if (!services.contains(other))
          return invalid("config.service.dependencies: service \"" + other + "\" is not defined");
      }
    }
  }
  // The core can still refuse the definition, so it is asked before the services map changes.
  if (auto r = core.set_service(to_def(in->config)); !r) return invalid(r.error().message);
  // spec refers into in->config, which is moved below; the name and the stop request must be read
  // before that.
  const std::string name = spec.name;
  const bool stop_now = spec.status && *spec.status == "stop";
  // An existing entry is reused, so redefining a service keeps its should_run unless the status is
  // "stop".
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

// Requests a restart and records that the service should run, so the wish is kept for the next
// start of the supervisor. The answer carries the job's id and does not wait for the processes.
HandlerResult Supervisor::Impl::service_restart(const json::Value& params) {
  auto in = proc_sdk::read_service_restart_input(params);
  if (!in) return invalid(in.error().message);
  // May be end(); it is dereferenced only after find_service has confirmed the name.
  auto it = services.find(in->name);
  if (find_service(in->name, in->context) == nullptr) return unknown_service(in->name);
  const auto job = core.restart(in->name, now());
  it->second.should_run = true;
  pump();
  // Saving comes last, so its error is the answer even though the restart is already under way.
  if (auto e = save()) return *e;
  return json::Value{{"job_id", job}, {"ok", true}};
}

// The counterpart of service_restart: should_run becomes false and is saved, so the stop outlasts
// the supervisor. The answer is given once the stop is requested, not once the processes have
// ended.
HandlerResult Supervisor::Impl::service_stop(const json::Value& params) {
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

// Builds the status object shared by service.status and service.list. The name must be known to
// the core, since the result is dereferenced unchecked; callers take it from services, which
// service_set and service_delete keep in step with the core.
json::Value Supervisor::Impl::status_json(const std::string& name) const {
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

HandlerResult Supervisor::Impl::service_status(const json::Value& params) {
  auto in = proc_sdk::read_service_status_input(params);
  if (!in) return invalid(in.error().message);
  if (find_service(in->name, in->context) == nullptr) return unknown_service(in->name);
  return status_json(in->name);
}

// Adds should_run, the stored wish, to the actual state; the two differ, for example, while a
// service is still stopping.
HandlerResult Supervisor::Impl::service_list(const json::Value&) {
  json::Value list = json::Value::array();
  for (const auto& [name, svc] : services) {
    auto v = status_json(name);
    v["should_run"] = svc.should_run;
    if (svc.config.service.description) v["description"] = *svc.config.service.description;
    list.push_back(std::move(v));
  }
  return json::Value{{"services", std::move(list)}};
}

HandlerResult Supervisor::Impl::action_list(const json::Value&) {
  json::Value list = json::Value::array();
  for (const auto& [name, a] : actions) {
    std::string text;
    // The spec writes itself as JSON text, so it is parsed again to be nested as a value. An
    // action for which either step fails is left out of the list.
    if (!a.spec.write_json(text)) continue;
    auto spec = json::parse(text);
    if (!spec) continue;
    json::Value entry{{"spec", std::move(*spec)}, {"context", opt_text(a.context)}};
    list.push_back(std::move(entry));
  }
  return json::Value{{"actions", std::move(list)}};
}

// Takes the same input as service.status, a name with an optional context. A service that others
// name in their dependencies is refused: if "api" requires "db", deleting "db" answers that "api"
// depends on it.
HandlerResult Supervisor::Impl::service_delete(const json::Value& params) {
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
  // The core decides first; if it refuses, the stored definition stays.
  if (auto r = core.delete_service(in->name); !r) return invalid(r.error().message);
  services.erase(in->name);
  if (auto e = save()) return *e;
  return json::Value{{"ok", true}};
}

// Returns the last lines of one action's log, or of all the service's actions. The parameters are
// checked by hand here, and a null optional member counts as absent.
HandlerResult Supervisor::Impl::service_logs(const json::Value& params) {
  if (!params.is_object()) return invalid("params: expected an object");
  // Unknown members are refused, so a misspelt "line" is reported instead of quietly giving the
  // default count.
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
    // 0 is allowed and gives empty "lines" arrays, which still tells the client the log paths.
    if (lines < 0 || lines > kMaxLogLines)
      return invalid("lines: must be between 0 and " + std::to_string(kMaxLogLines));
  }
  const auto* svc = find_service(name, context);
  if (svc == nullptr) return unknown_service(name);
  std::vector<std::string> names = svc->config.service.actions.value_or(std::vector<std::string>{});
  if (params.contains("action") && !params["action"].is_null()) {
    if (!params["action"].is_string()) return invalid("action: expected a string");
    const std::string a = params["action"].get<std::string>();
    // Only an action listed in the service's definition gets through, so the log path is never
    // built from arbitrary request text.
    if (std::find(names.begin(), names.end(), a) == names.end()) {
      return RpcError::make(code::unknown_action,
                            "action \"" + a + "\" is not an action of service \"" + name + "\"");
    }
    names = {a};
  }
  json::Value out = json::Value::array();
  for (const auto& a : names) {
    json::Value entry{{"name", a}, {"log", log_path(name, a)}, {"lines", json::Value::array()}};
    // The files are read by path, so output from before a restart of the supervisor is included,
    // and a missing log gives no lines.
    for (auto& l : tail_lines(log_path(name, a), static_cast<std::size_t>(lines))) {
      // An action can print any bytes, but a JSON string must be valid UTF-8.
      entry["lines"].push_back(json::utf8_lossy(l));
    }
    out.push_back(std::move(entry));
  }
  return json::Value{{"name", name}, {"actions", std::move(out)}};
}

// "problems" lists the logs that could not be opened, as gathered by log_file.
HandlerResult Supervisor::Impl::info(const json::Value&) {
  return json::Value{{"version", std::string(kVersion)},
                     {"socket", options.socket},
                     {"state_dir", store.dir()},
                     {"pid", static_cast<std::int64_t>(::getpid())},
                     {"problems", problems}};
}

// Builds the table that maps method names to handlers. Each handler holds its own copy of impl_
// and runs to its end without suspending, so on the single I/O thread no other request sees its
// changes half made.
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
  // Needs no Impl: an answer shows that the event loop is serving requests and says nothing about
  // the services.
  t.add("rpc.health",
        [](const json::Value&, const rpc_server::RequestContext&) -> asio::awaitable<HandlerResult> {
          co_return json::Value{{"status", "ok"}};
        });
  return t;
}

}  // namespace quon::proc
