#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <quon/json/json.hpp>
#include <string>
#include <vector>

namespace quon::proc_sdk {

// Records the supervisor receives. Each `write_json` appends one compact JSON object with the keys
// in a fixed order and absent optional fields left out (never null). Schema records list their
// keys alphabetically; params records follow the method's parameter order. Writing fails only when
// a string is not valid UTF-8.

/// Environment variables of an action's process; written sorted by name.
using EnvMap = std::map<std::string, std::string>;

/// Relations of a service to other services (all hold service names).
struct DependencyDef {
  std::optional<std::vector<std::string>> after;
  std::optional<std::vector<std::string>> conflicts;
  std::optional<std::vector<std::string>> requires_;  // key "requires"
  std::optional<std::vector<std::string>> wants;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const DependencyDef&, const DependencyDef&) = default;
};

/// The service record.
struct ServiceSpec {
  std::optional<std::vector<std::string>> actions;
  std::optional<std::string> class_;  // key "class"
  std::optional<bool> critical;
  std::optional<DependencyDef> dependencies;
  std::optional<std::string> description;
  std::string name;
  std::optional<std::string> status;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};

/// An action this action depends on.
struct ActionDep {
  std::string action;
  std::optional<std::string> dep_type;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const ActionDep&, const ActionDep&) = default;
};

/// Timing of a health check.
struct HealthCheckPolicy {
  std::optional<std::int64_t> interval_ms;
  std::optional<std::int64_t> retries;
  std::optional<std::int64_t> start_period_ms;
  std::optional<std::int64_t> timeout_ms;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const HealthCheckPolicy&, const HealthCheckPolicy&) = default;
};

/// One health check of an action.
struct HealthCheck {
  std::optional<std::string> action;
  std::optional<HealthCheckPolicy> health_check_policy;
  std::optional<std::string> http_url;
  std::optional<std::string> openrpc_http_url;
  std::optional<std::string> openrpc_socket;
  std::optional<std::int64_t> tcp_port;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};

/// Other processes the supervisor kills for an action.
struct KillOther {
  std::optional<std::string> action;
  std::optional<std::vector<std::int64_t>> port;
  std::optional<std::vector<std::string>> process_filters;
  std::optional<std::vector<std::string>> socket;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const KillOther&, const KillOther&) = default;
};

/// Retry and start-up timing of an action.
struct RetryPolicy {
  std::optional<bool> backoff;
  std::optional<std::int64_t> delay_ms;
  std::optional<std::int64_t> max_attempts;
  std::optional<std::int64_t> max_delay_ms;
  std::optional<std::int64_t> stability_period_ms;
  std::optional<std::int64_t> start_timeout_ms;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

/// Scheduling of an action.
struct SchedulePolicy {
  std::optional<std::string> cron;
  std::optional<std::int64_t> end_time;
  std::optional<std::int64_t> interval_ms;
  std::optional<std::int64_t> nr_of_instances;
  std::optional<std::int64_t> start_time;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const SchedulePolicy&, const SchedulePolicy&) = default;
};

/// The action record.
struct ActionSpec {
  std::optional<std::vector<ActionDep>> depends_on;
  std::optional<std::string> description;
  std::optional<std::string> dir;
  std::optional<EnvMap> env;
  std::optional<std::vector<HealthCheck>> health_checks;
  std::optional<std::string> interpreter;
  std::optional<bool> is_process;
  std::optional<KillOther> kill_other;
  std::optional<std::int64_t> log_level_max;
  std::string name;
  std::optional<RetryPolicy> retry_policy;
  std::optional<SchedulePolicy> schedule_policy;
  std::string script;
  std::optional<std::string> stop_signal;
  std::optional<std::int64_t> stop_timeout_ms;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> timeout_ms;
  std::optional<bool> tty;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const ActionSpec&, const ActionSpec&) = default;
};

/// A service together with the context it belongs to.
struct ServiceConfig {
  std::string context_name;
  ServiceSpec service;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

/// Params of "service.set".
struct ServiceSetInput {
  ServiceConfig config;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const ServiceSetInput&, const ServiceSetInput&) = default;
};

/// Params of "action.set": `spec`, then `context`.
struct ActionSetInput {
  ActionSpec spec;
  std::optional<std::string> context;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const ActionSetInput&, const ActionSetInput&) = default;
};

/// Params of "service.status": `name`, `context`.
struct ServiceStatusInput {
  std::string name;
  std::optional<std::string> context;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const ServiceStatusInput&, const ServiceStatusInput&) = default;
};

/// Params of "service.stop": `name`, `context`, `remove_jobs`.
struct ServiceStopInput {
  std::string name;
  std::optional<std::string> context;
  std::optional<bool> remove_jobs;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const ServiceStopInput&, const ServiceStopInput&) = default;
};

/// Params of "service.restart": `name`, `context`.
struct ServiceRestartInput {
  std::string name;
  std::optional<std::string> context;

  [[nodiscard]] json::Result<void> write_json(std::string& out) const;
  friend bool operator==(const ServiceRestartInput&, const ServiceRestartInput&) = default;
};

}  // namespace quon::proc_sdk
