/*
 * Moves values step by step into action and service records, then turns the collected service into
 * one ServiceBuildResult. Each step needs an rvalue builder and returns it by move, so calls
 * chain, and a named builder must go through std::move and be assigned back. Finished actions pass
 * from an ActionBuilder into the service builder, which keeps names and full records in two
 * parallel lists. The final build turns empty strings and lists into absent fields.
 */
#include "quon/proc_sdk/builders.hpp"

#include <utility>

namespace quon::proc_sdk {

ActionBuilder::ActionBuilder(std::string name, std::string script) {
  spec_.name = std::move(name);
  spec_.script = std::move(script);
}

ActionBuilder ActionBuilder::interpreter(std::string kind) && {
  spec_.interpreter = std::move(kind);
  return std::move(*this);
}

ActionBuilder ActionBuilder::stop_signal(std::string signal) && {
  spec_.stop_signal = std::move(signal);
  return std::move(*this);
}

ActionBuilder ActionBuilder::env(std::string name, std::string value) && {
  // The map has to exist before the dereference below. Later calls reuse it, so adding A and then
  // B leaves both variables.
  if (!spec_.env) spec_.env.emplace();
  (*spec_.env)[std::move(name)] = std::move(value);
  return std::move(*this);
}

ActionBuilder ActionBuilder::stop_timeout_ms(std::int64_t ms) && {
  spec_.stop_timeout_ms = ms;
  return std::move(*this);
}

ActionBuilder ActionBuilder::retry_policy(RetryPolicy policy) && {
  spec_.retry_policy = std::move(policy);
  return std::move(*this);
}

ActionBuilder ActionBuilder::is_process(bool value) && {
  spec_.is_process = value;
  return std::move(*this);
}

ActionBuilder ActionBuilder::kill_other(KillOther kill) && {
  spec_.kill_other = std::move(kill);
  return std::move(*this);
}

ActionBuilder ActionBuilder::health_check(HealthCheck check) && {
  spec_.health_checks = std::vector<HealthCheck>{std::move(check)};
  return std::move(*this);
}

ServiceBuilder::ServiceBuilder(std::string name) : name_(std::move(name)) {}

ServiceBuilder ServiceBuilder::description(std::string text) && {
  description_ = std::move(text);
  return std::move(*this);
}

ServiceBuilder ServiceBuilder::action(ActionBuilder action) && {
  ActionSpec spec = std::move(action).build();
  // Copied before the record is moved on the next line; in the other order the name would be read
  // from a moved-from record. Repeated action names are kept as separate entries.
  action_names_.push_back(spec.name);
  actions_.push_back(std::move(spec));
  return std::move(*this);
}

ServiceBuilder ServiceBuilder::context(std::string name) && {
  context_ = std::move(name);
  return std::move(*this);
}

ServiceBuilder ServiceBuilder::status(std::string status) && {
  status_ = std::move(status);
  return std::move(*this);
}

ServiceBuilder ServiceBuilder::service_class(std::string cls) && {
  class_ = std::move(cls);
  return std::move(*this);
}

ServiceBuilder ServiceBuilder::requires_service(std::string name) && {
  requires_.push_back(std::move(name));
  return std::move(*this);
}

ServiceBuilder ServiceBuilder::after(std::string name) && {
  after_.push_back(std::move(name));
  return std::move(*this);
}

ServiceBuilder ServiceBuilder::critical(bool value) && {
  critical_ = value;
  return std::move(*this);
}

namespace {
std::optional<std::string> unless_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}
template <class T>
std::optional<std::vector<T>> unless_empty(std::vector<T> v) {
  if (v.empty()) return std::nullopt;
  return v;
}
}  // namespace

ServiceBuildResult ServiceBuilder::build() && {
  ServiceBuildResult r;
  r.context_name = std::move(context_);
  r.service.name = std::move(name_);
  r.service.description = unless_empty(std::move(description_));
  r.service.status = unless_empty(std::move(status_));
  r.service.class_ = unless_empty(std::move(class_));
  r.service.actions = unless_empty(std::move(action_names_));
  // With only after("db") called, the record gets an after list and requires_ stays absent. With
  // neither list filled, dependencies itself stays absent.
  if (!requires_.empty() || !after_.empty()) {
    DependencyDef deps;
    deps.after = unless_empty(std::move(after_));
    deps.requires_ = unless_empty(std::move(requires_));
    r.service.dependencies = std::move(deps);
  }
  // critical(false) gives the same record as never calling it: the field stays absent.
  if (critical_) r.service.critical = true;
  r.action_specs = std::move(actions_);
  return r;
}

}  // namespace quon::proc_sdk
