/*
 * Serialises the SDK's records to compact JSON by appending to a caller's string. Each write_json
 * makes a temporary ObjectWriter, chains its members and returns what finish reports; nested
 * records call their own write_json on the same string. Unset optionals produce no key at all. The
 * order of the calls is the order of the keys in the output, and the builder tests compare that
 * text exactly.
 */
#include "quon/proc_sdk/records.hpp"

#include <concepts>
#include <string_view>

namespace quon::proc_sdk {

namespace {

// Limits the record overload of field to types with a matching write_json, so strings, numbers and
// vectors go to their own overloads.
template <class T>
concept Writable = requires(const T& t, std::string& out) {
  { t.write_json(out) } -> std::same_as<json::Result<void>>;
};

// Appends members of one object; the first failure sticks and is returned by `finish`.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  ObjectWriter& field(std::string_view key, const std::string& v) {
    // The parameter hides the method of the same name, hence the explicit this.
    this->key(key);
    keep(json::write_string(out_, v));
    return *this;
  }
  ObjectWriter& field(std::string_view key, std::int64_t v) {
    this->key(key);
    out_ += std::to_string(v);
    return *this;
  }
  // A string literal passed as the value would land here, because pointer to bool is a standard
  // conversion and wins over constructing a std::string. Pass a std::string instead.
  ObjectWriter& field(std::string_view key, bool v) {
    this->key(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  ObjectWriter& field(std::string_view key, const EnvMap& env) {
    this->key(key);
    out_ += '{';
    // Separate from first_, which tracks commas of the enclosing object rather than of this nested
    // one.
    bool first = true;
    for (const auto& [name, value] : env) {
      if (!first) out_ += ',';
      first = false;
      keep(json::write_string(out_, name));
      out_ += ':';
      keep(json::write_string(out_, value));
    }
    out_ += '}';
    return *this;
  }
  template <Writable R>
  ObjectWriter& field(std::string_view key, const R& rec) {
    this->key(key);
    keep(rec.write_json(out_));
    return *this;
  }
  template <class T>
  ObjectWriter& field(std::string_view key, const std::vector<T>& list) {
    this->key(key);
    out_ += '[';
    bool first = true;
    for (const auto& item : list) {
      if (!first) out_ += ',';
      first = false;
      if constexpr (std::is_same_v<T, std::string>) {
        keep(json::write_string(out_, item));
      } else if constexpr (std::is_same_v<T, std::int64_t>) {
        out_ += std::to_string(item);
      } else {
        // Any other element type must have its own write_json, or this branch fails to compile.
        keep(item.write_json(out_));
      }
    }
    out_ += ']';
    return *this;
  }
  template <class T>
  ObjectWriter& opt(std::string_view key, const std::optional<T>& v) {
    // A present but empty list is still written, as "[]"; only an unset optional drops the key.
    if (v) field(key, *v);
    return *this;
  }

  json::Result<void> finish() {
    // The brace is added even after a failure, so out holds text in both cases and the result
    // decides whether it may be used. The status is moved out, which is why finish is called once.
    out_ += '}';
    return std::move(status_);
  }

 private:
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    // Since keys are not escaped, a key with a quote or backslash would break the JSON.
    out_ += k;  // keys are fixed ASCII names
    out_ += "\":";
  }
  void keep(json::Result<void> r) {
    // Writing continues after a failure, and later errors do not replace the first.
    if (!r && status_) status_ = std::move(r);
  }

  std::string& out_;
  bool first_ = true;
  json::Result<void> status_;
};

}  // namespace

json::Result<void> DependencyDef::write_json(std::string& out) const {
  return ObjectWriter(out)
      .opt("after", after)
      .opt("conflicts", conflicts)
      .opt("requires", requires_)
      .opt("wants", wants)
      .finish();
}

// Name is written even when empty, whereas the other members appear only if set. With nothing but
// name "svc" the output is {"name":"svc"}.
json::Result<void> ServiceSpec::write_json(std::string& out) const {
  return ObjectWriter(out)
      .opt("actions", actions)
      .opt("class", class_)
      .opt("critical", critical)
      .opt("dependencies", dependencies)
      .opt("description", description)
      .field("name", name)
      .opt("status", status)
      .finish();
}

json::Result<void> ActionDep::write_json(std::string& out) const {
  return ObjectWriter(out).field("action", action).opt("dep_type", dep_type).finish();
}

json::Result<void> HealthCheckPolicy::write_json(std::string& out) const {
  return ObjectWriter(out)
      .opt("interval_ms", interval_ms)
      .opt("retries", retries)
      .opt("start_period_ms", start_period_ms)
      .opt("timeout_ms", timeout_ms)
      .finish();
}

json::Result<void> HealthCheck::write_json(std::string& out) const {
  return ObjectWriter(out)
      .opt("action", action)
      .opt("health_check_policy", health_check_policy)
      .opt("http_url", http_url)
      .opt("openrpc_http_url", openrpc_http_url)
      .opt("openrpc_socket", openrpc_socket)
      .opt("tcp_port", tcp_port)
      .finish();
}

json::Result<void> KillOther::write_json(std::string& out) const {
  return ObjectWriter(out)
      .opt("action", action)
      .opt("port", port)
      .opt("process_filters", process_filters)
      .opt("socket", socket)
      .finish();
}

json::Result<void> RetryPolicy::write_json(std::string& out) const {
  return ObjectWriter(out)
      .opt("backoff", backoff)
      .opt("delay_ms", delay_ms)
      .opt("max_attempts", max_attempts)
      .opt("max_delay_ms", max_delay_ms)
      .opt("stability_period_ms", stability_period_ms)
      .opt("start_timeout_ms", start_timeout_ms)
      .finish();
}

json::Result<void> SchedulePolicy::write_json(std::string& out) const {
  return ObjectWriter(out)
      .opt("cron", cron)
      .opt("end_time", end_time)
      .opt("interval_ms", interval_ms)
      .opt("nr_of_instances", nr_of_instances)
      .opt("start_time", start_time)
      .finish();
}

// Keys must match those read_records.cpp accepts for this record, as its reader refuses unknown
// members. Name and script go through field because that reader requires them.
json::Result<void> ActionSpec::write_json(std::string& out) const {
  return ObjectWriter(out)
      .opt("depends_on", depends_on)
      .opt("description", description)
      .opt("dir", dir)
      .opt("env", env)
      .opt("health_checks", health_checks)
      .opt("interpreter", interpreter)
      .opt("is_process", is_process)
      .opt("kill_other", kill_other)
      .opt("log_level_max", log_level_max)
      .field("name", name)
      .opt("retry_policy", retry_policy)
      .opt("schedule_policy", schedule_policy)
      .field("script", script)
      .opt("stop_signal", stop_signal)
      .opt("stop_timeout_ms", stop_timeout_ms)
      .opt("tags", tags)
      .opt("timeout_ms", timeout_ms)
      .opt("tty", tty)
      .finish();
}

// Both members are unconditional, giving {"context_name":"core","service":{...}} for the context
// "core".
json::Result<void> ServiceConfig::write_json(std::string& out) const {
  return ObjectWriter(out).field("context_name", context_name).field("service", service).finish();
}

json::Result<void> ServiceSetInput::write_json(std::string& out) const {
  return ObjectWriter(out).field("config", config).finish();
}

// With no context set the output is {"spec":{...}}, without a null placeholder.
json::Result<void> ActionSetInput::write_json(std::string& out) const {
  return ObjectWriter(out).field("spec", spec).opt("context", context).finish();
}

json::Result<void> ServiceStatusInput::write_json(std::string& out) const {
  return ObjectWriter(out).field("name", name).opt("context", context).finish();
}

// stop_service leaves both optionals unset, so its request for "svc" is {"name":"svc"}.
json::Result<void> ServiceStopInput::write_json(std::string& out) const {
  return ObjectWriter(out)
      .field("name", name)
      .opt("context", context)
      .opt("remove_jobs", remove_jobs)
      .finish();
}

json::Result<void> ServiceRestartInput::write_json(std::string& out) const {
  return ObjectWriter(out).field("name", name).opt("context", context).finish();
}

}  // namespace quon::proc_sdk
