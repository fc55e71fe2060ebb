/*
 * Decodes JSON values into the SDK's records and reports the first thing wrong together with its
 * path. Each public reader creates an empty record, fills it through a read_value overload or an
 * ObjectReader chain, and lets finish turn the outcome into a Result. Overload resolution picks
 * the reader for each member's type, so nested records and lists recurse while the path grows with
 * them. Unknown members are refused, and a null member is treated as absent.
 */
#include "quon/proc_sdk/read_records.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quon::proc_sdk {

namespace {

using json::Value;

// The failure of one member: its path and what was wrong.
using Problem = std::optional<std::string>;

// Builds the dotted path used in messages: "spec" and "name" give "spec.name", while an empty path
// gives just "name" without a leading dot.
std::string join(std::string_view path, std::string_view key) {
  std::string p(path);
  if (!p.empty()) p += '.';
  p += key;
  return p;
}

std::string expected(std::string_view path, std::string_view what, const Value& v) {
  return std::string(path) + ": expected " + std::string(what) + ", found " + std::string(json::type_name(v));
}

// Like the other overloads, returns nullopt on success and a finished message otherwise; out is
// written after the kind check has passed.
Problem read_value(const Value& v, const std::string& path, std::string& out) {
  if (!v.is_string()) return expected(path, "a string", v);
  out = v.get<std::string>();
  return std::nullopt;
}

Problem read_value(const Value& v, const std::string& path, bool& out) {
  // Numbers such as 0 and 1 are not taken as booleans.
  if (!v.is_boolean()) return expected(path, "a boolean", v);
  out = v.get<bool>();
  return std::nullopt;
}

Problem read_value(const Value& v, const std::string& path, std::int64_t& out) {
  // nlohmann converts floats and out-of-range unsigned values silently: check the kind first.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Unsigned values are compared before the cast: 9223372036854775807 is accepted, while
    // 9223372036854775808 would wrap to a negative number and is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return path + ": integer out of the signed 64-bit range";
    }
    out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  // Floats end up here even when they are whole, so 1.0 is refused while 1 is accepted.
  if (!v.is_number_integer()) return expected(path, "an integer", v);
  out = v.get<std::int64_t>();
  return std::nullopt;
}

Problem read_value(const Value& v, const std::string& path, EnvMap& out) {
  if (!v.is_object()) return expected(path, "an object", v);
  for (const auto& [name, value] : v.items()) {
    std::string s;
    // A null value is an error here, unlike a null record member, because the string reader sees
    // it directly. Entries read before the failure stay in out, which the public readers discard.
    if (auto p = read_value(value, join(path, name), s)) return p;
    out[name] = std::move(s);
  }
  return std::nullopt;
}

// Declared up front: the object reader below calls them for nested records.
template <class T>
Problem read_value(const Value& v, const std::string& path, std::vector<T>& out);
Problem read_value(const Value& v, const std::string& path, DependencyDef& out);
Problem read_value(const Value& v, const std::string& path, ActionDep& out);
Problem read_value(const Value& v, const std::string& path, HealthCheckPolicy& out);
Problem read_value(const Value& v, const std::string& path, HealthCheck& out);
Problem read_value(const Value& v, const std::string& path, KillOther& out);
Problem read_value(const Value& v, const std::string& path, RetryPolicy& out);
Problem read_value(const Value& v, const std::string& path, SchedulePolicy& out);
Problem read_value(const Value& v, const std::string& path, ActionSpec& out);
Problem read_value(const Value& v, const std::string& path, ServiceSpec& out);
Problem read_value(const Value& v, const std::string& path, ServiceConfig& out);

// Reads the members of one object; the first problem sticks.
class ObjectReader {
 public:
  // The known list must contain each key the chain reads, otherwise that key is refused here
  // before opt or req sees it. This check comes before any value is read, so an unknown member is
  // reported ahead of a missing one.
  ObjectReader(const Value& v, std::string path, std::initializer_list<std::string_view> known)
      : v_(v), path_(std::move(path)) {
    if (!v.is_object()) {
      // A top-level value has no path, so the message calls it "params".
      problem_ = expected(path_.empty() ? "params" : path_, "an object", v);
      return;
    }
    for (const auto& [name, value] : v.items()) {
      bool ok = false;
      // Names are compared exactly, and an unknown member is refused even if its value is null.
      for (auto k : known) ok = ok || k == name;
      if (!ok) {
        problem_ = join(path_, name) + ": unknown member";
        return;
      }
    }
  }

  template <class T>
  ObjectReader& opt(std::string_view key, std::optional<T>& out) {
    // An absent or null member leaves out as it was. The value is decoded into a local first, so
    // out is not assigned when decoding fails.
    if (problem_) return *this;
    const Value* m = member(key);
    if (m == nullptr) return *this;
    T value{};
    problem_ = read_value(*m, join(path_, key), value);
    if (!problem_) out = std::move(value);
    return *this;
  }

  template <class T>
  ObjectReader& req(std::string_view key, T& out) {
    // Null counts as missing. The value is decoded straight into out, so a failure inside a nested
    // record can leave it partly filled.
    if (problem_) return *this;
    const Value* m = member(key);
    if (m == nullptr) {
      problem_ = join(path_, key) + ": missing";
      return *this;
    }
    problem_ = read_value(*m, join(path_, key), out);
    return *this;
  }

  [[nodiscard]] Problem problem() const { return problem_; }

 private:
  const Value* member(std::string_view key) const {
    auto it = v_.find(key);
    // Folding null into absent here gives opt and req the same view of it. The returned pointer
    // refers into the JSON value and is not owned.
    if (it == v_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  const Value& v_;
  std::string path_;
  Problem problem_;
};

Problem read_value(const Value& v, const std::string& path, DependencyDef& out) {
  return ObjectReader(v, path, {"after", "conflicts", "requires", "wants"})
      .opt("after", out.after)
      .opt("conflicts", out.conflicts)
      .opt("requires", out.requires_)
      .opt("wants", out.wants)
      .problem();
}

Problem read_value(const Value& v, const std::string& path, ActionDep& out) {
  return ObjectReader(v, path, {"action", "dep_type"})
      .req("action", out.action)
      .opt("dep_type", out.dep_type)
      .problem();
}

Problem read_value(const Value& v, const std::string& path, HealthCheckPolicy& out) {
  return ObjectReader(v, path, {"interval_ms", "retries", "start_period_ms", "timeout_ms"})
      .opt("interval_ms", out.interval_ms)
      .opt("retries", out.retries)
      .opt("start_period_ms", out.start_period_ms)
      .opt("timeout_ms", out.timeout_ms)
      .problem();
}

// No member is required, so an empty object is accepted and leaves the record's optional fields
// unset.
Problem read_value(const Value& v, const std::string& path, HealthCheck& out) {
  return ObjectReader(
             v, path,
             {"action", "health_check_policy", "http_url", "openrpc_http_url", "openrpc_socket", "tcp_port"})
      .opt("action", out.action)
      .opt("health_check_policy", out.health_check_policy)
      .opt("http_url", out.http_url)
      .opt("openrpc_http_url", out.openrpc_http_url)
      .opt("openrpc_socket", out.openrpc_socket)
      .opt("tcp_port", out.tcp_port)
      .problem();
}

Problem read_value(const Value& v, const std::string& path, KillOther& out) {
  return ObjectReader(v, path, {"action", "port", "process_filters", "socket"})
      .opt("action", out.action)
      .opt("port", out.port)
      .opt("process_filters", out.process_filters)
      .opt("socket", out.socket)
      .problem();
}

Problem read_value(const Value& v, const std::string& path, RetryPolicy& out) {
  return ObjectReader(v, path,
                      {"backoff", "delay_ms", "max_attempts", "max_delay_ms", "stability_period_ms",
                       "start_timeout_ms"})
      .opt("backoff", out.backoff)
      .opt("delay_ms", out.delay_ms)
      .opt("max_attempts", out.max_attempts)
      .opt("max_delay_ms", out.max_delay_ms)
      .opt("stability_period_ms", out.stability_period_ms)
      .opt("start_timeout_ms", out.start_timeout_ms)
      .problem();
}

Problem read_value(const Value& v, const std::string& path, SchedulePolicy& out) {
  return ObjectReader(v, path, {"cron", "end_time", "interval_ms", "nr_of_instances", "start_time"})
      .opt("cron", out.cron)
      .opt("end_time", out.end_time)
      .opt("interval_ms", out.interval_ms)
      .opt("nr_of_instances", out.nr_of_instances)
      .opt("start_time", out.start_time)
      .problem();
}

// Only name and script are required. If both are missing, name is reported because it comes first
// in the chain. A new field needs an entry in the known list, a call in the chain and a matching
// line in ActionSpec::write_json.
Problem read_value(const Value& v, const std::string& path, ActionSpec& out) {
  return ObjectReader(v, path,
                      {"depends_on", "description", "dir", "env", "health_checks", "interpreter",
                       "is_process", "kill_other", "log_level_max", "name", "retry_policy", "schedule_policy",
                       "script", "stop_signal", "stop_timeout_ms", "tags", "timeout_ms", "tty"})
      .opt("depends_on", out.depends_on)
      .opt("description", out.description)
      .opt("dir", out.dir)
      .opt("env", out.env)
      .opt("health_checks", out.health_checks)
      .opt("interpreter", out.interpreter)
      .opt("is_process", out.is_process)
      .opt("kill_other", out.kill_other)
      .opt("log_level_max", out.log_level_max)
      .req("name", out.name)
      .opt("retry_policy", out.retry_policy)
      .opt("schedule_policy", out.schedule_policy)
      .req("script", out.script)
      .opt("stop_signal", out.stop_signal)
      .opt("stop_timeout_ms", out.stop_timeout_ms)
      .opt("tags", out.tags)
      .opt("timeout_ms", out.timeout_ms)
      .opt("tty", out.tty)
      .problem();
}

Problem read_value(const Value& v, const std::string& path, ServiceSpec& out) {
  return ObjectReader(v, path,
                      {"actions", "class", "critical", "dependencies", "description", "name", "status"})
      .opt("actions", out.actions)
      .opt("class", out.class_)
      .opt("critical", out.critical)
      .opt("dependencies", out.dependencies)
      .opt("description", out.description)
      .req("name", out.name)
      .opt("status", out.status)
      .problem();
}

Problem read_value(const Value& v, const std::string& path, ServiceConfig& out) {
  return ObjectReader(v, path, {"context_name", "service"})
      .req("context_name", out.context_name)
      .req("service", out.service)
      .problem();
}

template <class T>
Problem read_value(const Value& v, const std::string& path, std::vector<T>& out) {
  // An empty array is valid and gives an empty vector.
  if (!v.is_array()) return expected(path, "an array", v);
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    // The index becomes part of the path, as in "spec.health_checks[0].tcp_port". A null element
    // is an error rather than being skipped, because no member lookup comes in between.
    if (auto p = read_value(v[i], path + "[" + std::to_string(i) + "]", item)) return p;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

template <class T>
json::Result<T> finish(Problem p, T value) {
  // On failure the partly filled value is dropped, so callers never see an incomplete record.
  if (p) return json::Error::with(std::move(*p));
  return value;
}

}  // namespace

json::Result<ActionSpec> read_action_spec(const json::Value& v, std::string_view path) {
  ActionSpec s;
  // The read has its own statement because argument evaluation order is unspecified; inside the
  // finish call, the record could be moved from before it was filled.
  auto p = read_value(v, std::string(path), s);
  return finish(std::move(p), std::move(s));
}

json::Result<ServiceSpec> read_service_spec(const json::Value& v, std::string_view path) {
  ServiceSpec s;
  auto p = read_value(v, std::string(path), s);
  return finish(std::move(p), std::move(s));
}

json::Result<ActionSetInput> read_action_set_input(const json::Value& params) {
  ActionSetInput in;
  auto p =
      ObjectReader(params, "", {"spec", "context"}).req("spec", in.spec).opt("context", in.context).problem();
  return finish(std::move(p), std::move(in));
}

json::Result<ServiceSetInput> read_service_set_input(const json::Value& params) {
  ServiceSetInput in;
  // A params array is refused with "params: expected an object", so parameters have to be passed
  // by name.
  auto p = ObjectReader(params, "", {"config"}).req("config", in.config).problem();
  return finish(std::move(p), std::move(in));
}

// Takes an empty name as present, since req tests for absence and null but not for content.
json::Result<ServiceStatusInput> read_service_status_input(const json::Value& params) {
  ServiceStatusInput in;
  auto p =
      ObjectReader(params, "", {"name", "context"}).req("name", in.name).opt("context", in.context).problem();
  return finish(std::move(p), std::move(in));
}

json::Result<ServiceStopInput> read_service_stop_input(const json::Value& params) {
  ServiceStopInput in;
  // With {"name":"s","remove_jobs":null} the read succeeds and remove_jobs stays unset.
  auto p = ObjectReader(params, "", {"name", "context", "remove_jobs"})
               .req("name", in.name)
               .opt("context", in.context)
               .opt("remove_jobs", in.remove_jobs)
               .problem();
  return finish(std::move(p), std::move(in));
}

// Accepts the same members as the status reader, so a remove_jobs member, valid for stop, is
// refused here as unknown.
json::Result<ServiceRestartInput> read_service_restart_input(const json::Value& params) {
  ServiceRestartInput in;
  auto p =
      ObjectReader(params, "", {"name", "context"}).req("name", in.name).opt("context", in.context).problem();
  return finish(std::move(p), std::move(in));
}

}  // namespace quon::proc_sdk
