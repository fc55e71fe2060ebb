// The state: the definitions as the store keeps them, saved after each change and loaded at boot.

#include "supervisor_impl.hpp"

namespace quon::proc {

// A full copy of the definitions now held, in the maps' order. The names used as keys are left out
// because the definitions carry them.
StoredState Supervisor::Impl::stored() const {
  StoredState s;
  for (const auto& [name, a] : actions) s.actions.push_back(a);
  for (const auto& [name, svc] : services) s.services.push_back(svc);
  return s;
}

// Called after the change is made: a failed save undoes nothing, and the returned error tells the
// client so.
std::optional<RpcError> Supervisor::Impl::save() {
  if (auto r = store.save(stored()); !r) {
    log(LogLevel::error, r.error().message);
    return RpcError::make(code::state_not_saved,
                          "the change is in effect but was not saved: " + r.error().message);
  }
  return std::nullopt;
}

// Absent optional lists become empty ones, so the core sees no difference between "not given" and
// "none".
supervisor::ServiceDef Supervisor::Impl::to_def(const proc_sdk::ServiceConfig& c) {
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

// Restores actions, then services, and starts services last, once all definitions are in place, so
// the stored order does not matter to dependencies. One bad definition is dropped with a recorded
// problem and the rest go on. A dropped one is missing from the maps, so the next save() leaves it
// out of the file too.
void Supervisor::Impl::boot() {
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
      problems.push_back("stored service \"" + svc.config.service.name + "\" dropped: " + r.error().message);
      log(LogLevel::error, problems.back());
      continue;
    }
    // The name is copied before the line below moves `svc` away.
    if (svc.should_run) to_start.push_back(svc.config.service.name);
    services[svc.config.service.name] = std::move(svc);
  }
  for (const auto& name : to_start) {
    log(LogLevel::info, "starting " + name + " again, as it was running when the supervisor stopped");
    core.restart(name, now());
  }
  pump();
}

}  // namespace quon::proc
