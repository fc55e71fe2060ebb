#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <quon/proc_sdk/records.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon::supervisor {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Ms = std::chrono::milliseconds;

/// A definition the supervisor cannot run; `message` names the member.
struct DefinitionError {
  std::string message;

  DefinitionError() = default;
  static DefinitionError with(std::string m) {
    DefinitionError e;
    e.message = std::move(m);
    return e;
  }
};

template <class T>
using Result = boost::system::result<T, DefinitionError>;

[[noreturn]] void throw_exception_from_error(const DefinitionError& e, const boost::source_location& loc);

/// Restarts after an unexpected exit or an unhealthy verdict.
struct RetrySettings {
  bool backoff = false;
  Ms delay{1000};
  std::int64_t max_attempts = 3;  ///< restarts allowed before the action fails; 0: none
  Ms max_delay{60000};
  Ms stability_period{60000};       ///< healthy this long: the attempt count starts again
  std::optional<Ms> start_timeout;  ///< from the first launch of a start to healthy

  friend bool operator==(const RetrySettings&, const RetrySettings&) = default;
};

/// The wait before restart number `attempt` (1 for the first): `delay`, doubled per attempt with
/// `backoff` and capped at `max_delay`. Never overflows.
[[nodiscard]] Ms retry_delay(const RetrySettings& r, std::int64_t attempt);

/// Timing of one health check, read as container health checks have it.
struct HealthSettings {
  Ms interval{30000};
  std::int64_t retries = 3;  ///< consecutive failures that make the action unhealthy (at least 1)
  Ms start_period{0};        ///< grace: checks run often, failures do not count, the first success ends it
  Ms timeout{30000};

  friend bool operator==(const HealthSettings&, const HealthSettings&) = default;
};

/// What one health check asks.
enum class ProbeKind { openrpc_socket, openrpc_http_url, http_url, tcp_port };

struct Probe {
  ProbeKind kind = ProbeKind::openrpc_socket;
  std::string target;  ///< socket path or URL
  std::int64_t port = 0;
  HealthSettings timing;

  friend bool operator==(const Probe&, const Probe&) = default;
};

/// One action as the supervisor runs it: the record checked and with its defaults filled in.
struct ActionSettings {
  std::string name;
  std::string script;
  std::optional<std::string> dir;
  proc_sdk::EnvMap env;
  int stop_signal = 15;
  std::string stop_signal_name = "SIGTERM";
  Ms stop_timeout{10000};
  std::optional<Ms> run_timeout;
  RetrySettings retry;
  std::vector<Probe> probes;
  std::vector<std::string> depends_on;
  std::vector<std::string> kill_sockets;
  std::vector<std::int64_t> kill_ports;

  friend bool operator==(const ActionSettings&, const ActionSettings&) = default;
};

/// Names become file names: a service's logs go to the directory logs/SERVICE, an action's to
/// ACTION.log and, once rotated, ACTION.log.1 in it. So a name is one file name component (not
/// empty, no '/' or NUL, not "." or "..") and fits the file systems' 255-byte name limit with
/// those suffixes: at most 255 bytes for a service, 249 for an action.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxServiceNameBytes = kMaxNameBytes;
inline constexpr std::size_t kMaxActionNameBytes = kMaxNameBytes - std::string_view(".log.1").size();

/// Checks an action record and fills in defaults. Errors (each names the member): a name that
/// cannot be a file name (see above), a negative
/// time, an unknown signal name, an interpreter other than "exec", a relative `script`, a health
/// check without exactly one target, and members not supported ("schedule_policy", "tty",
/// "is_process" false, "log_level_max", "kill_other.action", "kill_other.process_filters",
/// "dep_type" other than "after"/"requires") as "... not supported".
[[nodiscard]] Result<ActionSettings> to_settings(const proc_sdk::ActionSpec& spec);

/// The number of a signal name such as "SIGTERM" or "TERM"; nothing when unknown.
[[nodiscard]] std::optional<int> signal_number(std::string_view name);

/// Checks a service record. Errors: a name that cannot be a directory name (see above),
/// "dependencies.conflicts"/"dependencies.wants" not supported,
/// an unknown `status` (only "start" and "stop"), an action listed twice, a service that depends
/// on itself.
[[nodiscard]] Result<void> check_service(const proc_sdk::ServiceSpec& spec);

}  // namespace quon::supervisor
