/*
 * Turns process definitions from proc_sdk into the supervisor's own settings and refuses what it
 * cannot honour. to_settings starts from the defaults in ActionSettings, overwrites what the spec
 * names, and gives back either a complete value or the first error met; check_service only checks
 * and builds nothing. Errors go through bad(), so a message begins with the path of the member at
 * fault, such as spec.health_checks[0].tcp_port. retry_delay works on finished retry settings and
 * turns an attempt number into a wait. No state is kept between calls.
 */
#include "quon/supervisor/settings.hpp"

#include <csignal>
#include <limits>
#include <stdexcept>

namespace quon::supervisor {

// The hook that boost::system::result finds by argument-dependent lookup when value() is called on
// a result holding this error type; it must stay in the namespace of DefinitionError to be found.
void throw_exception_from_error(const DefinitionError& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

// Attempts count from 1, and the wait doubles from the second on. With delay 200 and max_delay
// 10000, attempt 3 gives 200, 400, 800; attempt 7 reaches 12800 and is cut to 10000.
Ms retry_delay(const RetrySettings& r, std::int64_t attempt) {
  // Without back-off max_delay plays no part: the minimum is then taken of delay with itself. With
  // back-off even the first wait is capped.
  if (!r.backoff || attempt <= 1) return std::min(r.delay, r.backoff ? r.max_delay : r.delay);
  // Doubling past the cap is pointless and would overflow after 63 steps.
  std::int64_t d = r.delay.count();
  for (std::int64_t i = 1; i < attempt && d < r.max_delay.count(); ++i) {
    // Reached only when max_delay lies above half the 64-bit range. The saturated value cannot be
    // below the cap, so the loop ends there.
    d = d > std::numeric_limits<std::int64_t>::max() / 2 ? std::numeric_limits<std::int64_t>::max() : d * 2;
  }
  return Ms(std::min(d, r.max_delay.count()));
}

// Takes "TERM" and "SIGTERM" alike. One prefix is removed, case matters, and a number such as "15"
// is not a name, so it gives nullopt.
std::optional<int> signal_number(std::string_view name) {
  if (name.starts_with("SIG")) name.remove_prefix(3);
  struct Named {
    std::string_view name;
    int number;
  };
  static constexpr Named table[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"USR1", SIGUSR1},
      {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"ALRM", SIGALRM}, {"ABRT", SIGABRT}, {"WINCH", SIGWINCH},
  };
  for (const auto& n : table) {
    if (n.name == name) return n.number;
  }
  return std::nullopt;
}

namespace {

// Returns the error itself, which converts to whichever Result the caller returns.
DefinitionError bad(std::string member, std::string_view what) {
  return DefinitionError::with(std::move(member) + ": " + std::string(what));
}

// A time member: absent keeps the default; negative is refused.
Result<void> take_ms(const std::optional<std::int64_t>& v, const std::string& member, Ms& out) {
  if (!v) return {};
  if (*v < 0) return bad(member, "must not be negative");
  out = Ms(*v);
  return {};
}

// The same for a member without a default: absent leaves out as it was, and 0 is stored as 0, so
// the caller must decide what zero means.
Result<void> take_ms(const std::optional<std::int64_t>& v, const std::string& member,
                     std::optional<Ms>& out) {
  if (!v) return {};
  if (*v < 0) return bad(member, "must not be negative");
  out = Ms(*v);
  return {};
}

// Fills p while checking, so after an error p may be half filled and must be dropped, as
// to_settings does.
Result<void> take_health(const proc_sdk::HealthCheck& h, const std::string& path, const std::string& action,
                         Probe& p) {
  if (h.action && *h.action != action) {
    return bad(path + ".action", "names \"" + *h.action + "\", not this action \"" + action + "\"");
  }
  // Each target found overwrites kind, and some also overwrite target. That does no harm, because
  // a count other than one is refused below before p can be used.
  int targets = 0;
  if (h.openrpc_socket) {
    ++targets;
    p.kind = ProbeKind::openrpc_socket;
    p.target = *h.openrpc_socket;
    if (p.target.empty()) return bad(path + ".openrpc_socket", "must not be empty");
  }
  if (h.openrpc_http_url) {
    ++targets;
    p.kind = ProbeKind::openrpc_http_url;
    p.target = *h.openrpc_http_url;
    // Unlike http_url below, this kind of check accepts https as well.
    if (!p.target.starts_with("http://") && !p.target.starts_with("https://")) {
      return bad(path + ".openrpc_http_url", "must be an http:// or https:// URL");
    }
  }
  if (h.http_url) {
    ++targets;
    p.kind = ProbeKind::http_url;
    p.target = *h.http_url;
    // Checked with a plain HTTP client: no TLS in the supervisor for a loopback check.
    if (!p.target.starts_with("http://")) return bad(path + ".http_url", "must be an http:// URL");
  }
  if (h.tcp_port) {
    ++targets;
    p.kind = ProbeKind::tcp_port;
    p.port = *h.tcp_port;
    if (p.port < 1 || p.port > 65535) return bad(path + ".tcp_port", "must be between 1 and 65535");
  }
  // Catches none as well as several. A malformed target is reported before this, by its own
  // member.
  if (targets != 1) {
    return bad(path, "needs exactly one of openrpc_socket, openrpc_http_url, http_url, tcp_port");
  }
  if (const auto& pol = h.health_check_policy) {
    const std::string pp = path + ".health_check_policy";
    if (auto r = take_ms(pol->interval_ms, pp + ".interval_ms", p.timing.interval); !r) return r;
    if (auto r = take_ms(pol->start_period_ms, pp + ".start_period_ms", p.timing.start_period); !r) return r;
    if (auto r = take_ms(pol->timeout_ms, pp + ".timeout_ms", p.timing.timeout); !r) return r;
    if (pol->retries) {
      if (*pol->retries < 0) return bad(pp + ".retries", "must not be negative");
      p.timing.retries = *pol->retries;
    }
    // take_ms lets zero through, which is fine for start_period (no grace) but not here: with an
    // interval of 0 HealthTracker would set the next check to the very moment the last one
    // finished.
    if (p.timing.interval.count() == 0) return bad(pp + ".interval_ms", "must be positive");
    if (p.timing.timeout.count() == 0) return bad(pp + ".timeout_ms", "must be positive");
  }
  // A value of 0 becomes 1, so the first failure that counts, outside the grace period, already
  // gives the unhealthy verdict.
  p.timing.retries = std::max<std::int64_t>(p.timing.retries, 1);
  return {};
}

// The name of an action or a service, which becomes part of its log's path.
Result<void> take_name(const std::string& name, const std::string& member, std::size_t max_bytes,
                       std::string_view what) {
  if (name.empty()) return bad(member, "must not be empty");
  // A slash, "." or ".." would make the log path lead to another directory. Dots inside a name, as
  // in "a.b", are fine.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return bad(member, "must not contain '/' or be \".\" or \"..\"");
  }
  // std::string can hold a NUL, but a path handed to the system ends at it, so two different names
  // could share one file.
  if (name.find('\0') != std::string::npos) return bad(member, "must not contain a NUL byte");
  // The limit counts bytes, not characters: an accented letter in UTF-8 takes two.
  if (name.size() > max_bytes) {
    return bad(member, "is " + std::to_string(name.size()) + " bytes, at most " + std::to_string(max_bytes) +
                           " are allowed (" + std::string(what) + " must fit the " +
                           std::to_string(kMaxNameBytes) + "-byte file name limit)");
  }
  return {};
}

}  // namespace

// Checks run in the order written and the first failure returns, so s never leaves half filled.
// The name comes first because the health checks and dependencies are compared with it.
Result<ActionSettings> to_settings(const proc_sdk::ActionSpec& spec) {
  ActionSettings s;
  s.name = spec.name;
  if (auto r = take_name(s.name, "spec.name", kMaxActionNameBytes, "its log file NAME.log.1"); !r)
    return r.error();
  // Members without support are refused instead of ignored, so a definition is not accepted with
  // part of its meaning lost. An explicit is_process of true is accepted, being what happens
  // anyway.
  if (spec.schedule_policy) return bad("spec.schedule_policy", "not supported");
  if (spec.tty) return bad("spec.tty", "not supported");
  if (spec.is_process && !*spec.is_process) return bad("spec.is_process", "false is not supported");
  if (spec.log_level_max) return bad("spec.log_level_max", "not supported");
  if (spec.interpreter && *spec.interpreter != "exec") {
    return bad("spec.interpreter", "\"" + *spec.interpreter + "\" is not supported (only \"exec\")");
  }
  s.script = spec.script;
  if (!s.script.starts_with('/')) return bad("spec.script", "must be an absolute path");
  if (spec.dir) {
    if (!spec.dir->starts_with('/')) return bad("spec.dir", "must be an absolute path");
    s.dir = spec.dir;
  }
  if (spec.env) {
    for (const auto& [k, v] : *spec.env) {
      // Environment entries have the form NAME=value and end at a NUL. An '=' in the name would
      // move the split; in the value it is harmless and stays allowed.
      if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos) {
        return bad("spec.env", "invalid variable name \"" + k + "\"");
      }
      if (v.find('\0') != std::string::npos) return bad("spec.env." + k, "must not contain a NUL byte");
    }
    s.env = *spec.env;
  }
  if (spec.stop_signal) {
    auto n = signal_number(*spec.stop_signal);
    if (!n) return bad("spec.stop_signal", "unknown signal \"" + *spec.stop_signal + "\"");
    s.stop_signal = *n;
    // The stored name has the prefix whichever way it was written: "TERM" becomes "SIGTERM".
    s.stop_signal_name = spec.stop_signal->starts_with("SIG") ? *spec.stop_signal : "SIG" + *spec.stop_signal;
  }
  if (auto r = take_ms(spec.stop_timeout_ms, "spec.stop_timeout_ms", s.stop_timeout); !r) return r.error();
  if (auto r = take_ms(spec.timeout_ms, "spec.timeout_ms", s.run_timeout); !r) return r.error();
  // A run time-out of 0 means no time-out, not one that has already expired.
  if (s.run_timeout && s.run_timeout->count() == 0) s.run_timeout.reset();
  if (const auto& rp = spec.retry_policy) {
    if (rp->backoff) s.retry.backoff = *rp->backoff;
    if (auto r = take_ms(rp->delay_ms, "spec.retry_policy.delay_ms", s.retry.delay); !r) return r.error();
    if (auto r = take_ms(rp->max_delay_ms, "spec.retry_policy.max_delay_ms", s.retry.max_delay); !r)
      return r.error();
    if (auto r = take_ms(rp->stability_period_ms, "spec.retry_policy.stability_period_ms",
                         s.retry.stability_period);
        !r) {
      return r.error();
    }
    if (auto r = take_ms(rp->start_timeout_ms, "spec.retry_policy.start_timeout_ms", s.retry.start_timeout);
        !r) {
      return r.error();
    }
    if (rp->max_attempts) {
      // Zero is valid and allows no restart at all: the first unexpected exit is then final.
      if (*rp->max_attempts < 0) return bad("spec.retry_policy.max_attempts", "must not be negative");
      s.retry.max_attempts = *rp->max_attempts;
    }
  }
  if (spec.health_checks) {
    for (std::size_t i = 0; i < spec.health_checks->size(); ++i) {
      Probe p;
      if (auto r = take_health((*spec.health_checks)[i], "spec.health_checks[" + std::to_string(i) + "]",
                               s.name, p);
          !r) {
        return r.error();
      }
      s.probes.push_back(std::move(p));
    }
  }
  if (spec.depends_on) {
    for (std::size_t i = 0; i < spec.depends_on->size(); ++i) {
      const auto& d = (*spec.depends_on)[i];
      const std::string path = "spec.depends_on[" + std::to_string(i) + "]";
      // The type is checked but not kept: "after" and "requires" both end up as a plain name in
      // depends_on.
      if (d.dep_type && *d.dep_type != "after" && *d.dep_type != "requires") {
        return bad(path + ".dep_type",
                   "\"" + *d.dep_type + "\" is not supported (\"after\" or \"requires\")");
      }
      // Only self-dependency can be seen from one spec. Unknown names and longer cycles need the
      // other actions and are refused by Core::set_service.
      if (d.action == s.name) return bad(path + ".action", "an action cannot depend on itself");
      s.depends_on.push_back(d.action);
    }
  }
  if (const auto& k = spec.kill_other) {
    if (k->action) return bad("spec.kill_other.action", "not supported");
    // An empty filter list asks for nothing, so it passes.
    if (k->process_filters && !k->process_filters->empty()) {
      return bad("spec.kill_other.process_filters", "not supported");
    }
    if (k->socket) {
      for (const auto& path : *k->socket) {
        if (!path.starts_with('/'))
          return bad("spec.kill_other.socket", "\"" + path + "\" is not an absolute path");
      }
      s.kill_sockets = *k->socket;
    }
    if (k->port) {
      for (auto port : *k->port) {
        if (port < 1 || port > 65535) {
          return bad("spec.kill_other.port", std::to_string(port) + " is not between 1 and 65535");
        }
      }
      s.kill_ports = *k->port;
    }
  }
  return s;
}

Result<void> check_service(const proc_sdk::ServiceSpec& spec) {
  if (auto r = take_name(spec.name, "config.service.name", kMaxServiceNameBytes, "its log directory"); !r)
    return r;
  if (spec.status && *spec.status != "start" && *spec.status != "stop") {
    return bad("config.service.status", "\"" + *spec.status + "\" is not supported (\"start\" or \"stop\")");
  }
  if (spec.actions) {
    const auto& a = *spec.actions;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Compares each entry with the earlier ones only, so the second occurrence is the one
      // reported.
      for (std::size_t j = 0; j < i; ++j) {
        if (a[i] == a[j]) return bad("config.service.actions", "\"" + a[i] + "\" is listed twice");
      }
    }
  }
  if (const auto& d = spec.dependencies) {
    if (d->conflicts && !d->conflicts->empty())
      return bad("config.service.dependencies.conflicts", "not supported");
    if (d->wants && !d->wants->empty()) return bad("config.service.dependencies.wants", "not supported");
    // The pointers lead to optionals: the first dereference reaches the optional, which may be
    // empty, and the second its list.
    for (const auto* list : {&d->after, &d->requires_}) {
      if (!*list) continue;
      for (const auto& n : **list) {
        if (n == spec.name) return bad("config.service.dependencies", "a service cannot depend on itself");
      }
    }
  }
  return {};
}

}  // namespace quon::supervisor
