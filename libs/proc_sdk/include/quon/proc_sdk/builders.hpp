#pragma once

#include <cstdint>
#include <quon/proc_sdk/records.hpp>
#include <string>
#include <vector>

namespace quon::proc_sdk {

/// One service ready for registration: its context, its record and its actions in order.
struct ServiceBuildResult {
  std::string context_name;
  ServiceSpec service;
  std::vector<ActionSpec> action_specs;

  friend bool operator==(const ServiceBuildResult&, const ServiceBuildResult&) = default;
};

/// Fills one `ActionSpec`. Every step consumes the builder and returns it.
class ActionBuilder {
 public:
  /// An action with `name` and `script` set and every optional field absent.
  ActionBuilder(std::string name, std::string script);

  /// Sets `interpreter`, replacing an earlier value.
  [[nodiscard]] ActionBuilder interpreter(std::string kind) &&;
  /// Sets `stop_signal`, replacing an earlier value.
  [[nodiscard]] ActionBuilder stop_signal(std::string signal) &&;
  /// Puts one variable into `env` (created empty first); a repeated name keeps the new value.
  [[nodiscard]] ActionBuilder env(std::string name, std::string value) &&;
  /// Sets `stop_timeout_ms`.
  [[nodiscard]] ActionBuilder stop_timeout_ms(std::int64_t ms) &&;
  /// Sets `retry_policy`, replacing an earlier policy.
  [[nodiscard]] ActionBuilder retry_policy(RetryPolicy policy) &&;
  /// Sets `is_process`.
  [[nodiscard]] ActionBuilder is_process(bool value) &&;
  /// Sets `kill_other`, replacing an earlier record.
  [[nodiscard]] ActionBuilder kill_other(KillOther kill) &&;
  /// Sets `health_checks` to a list holding just `check`.
  [[nodiscard]] ActionBuilder health_check(HealthCheck check) &&;

  /// The record built so far.
  [[nodiscard]] const ActionSpec& spec() const& { return spec_; }
  /// Hands the record over.
  [[nodiscard]] ActionSpec build() && { return std::move(spec_); }

 private:
  ActionSpec spec_;
};

/// Collects a service's fields and actions. Created with context "core", status "start", class
/// "user", an empty description, no actions, no dependencies and not critical.
class ServiceBuilder {
 public:
  explicit ServiceBuilder(std::string name);

  /// Sets the description (an empty one is left out of the record).
  [[nodiscard]] ServiceBuilder description(std::string text) &&;
  /// Appends the action's name to the service's action names and its record to the actions.
  [[nodiscard]] ServiceBuilder action(ActionBuilder action) &&;
  /// Sets the context the service is registered in.
  [[nodiscard]] ServiceBuilder context(std::string name) &&;
  /// Sets the status to apply (an empty one is left out).
  [[nodiscard]] ServiceBuilder status(std::string status) &&;
  /// Sets the service class (an empty one is left out).
  [[nodiscard]] ServiceBuilder service_class(std::string cls) &&;
  /// Appends a service this one requires.
  [[nodiscard]] ServiceBuilder requires_service(std::string name) &&;
  /// Appends a service this one starts after.
  [[nodiscard]] ServiceBuilder after(std::string name) &&;
  /// Marks the service critical (only true is ever sent).
  [[nodiscard]] ServiceBuilder critical(bool value) &&;

  /// The finished definition; cannot fail.
  [[nodiscard]] ServiceBuildResult build() &&;

 private:
  std::string context_ = "core";
  std::string name_;
  std::string description_;
  std::string status_ = "start";
  std::string class_ = "user";
  std::vector<std::string> action_names_;
  std::vector<ActionSpec> actions_;
  std::vector<std::string> requires_;
  std::vector<std::string> after_;
  bool critical_ = false;
};

}  // namespace quon::proc_sdk
