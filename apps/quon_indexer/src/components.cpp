/*
 * Describes two sibling programs to the process supervisor as one service. The overload without
 * arguments reads the running program's path and two environment variables, then delegates to the
 * other one, which works from its arguments alone and so can be given any path. That one puts both
 * program paths in the executable's directory, takes their sockets from the environment, and
 * passes each through the same policy function. Failure to find the own path is the one error that
 * ends the work before a definition is built.
 */
#include "components.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <quon/env/utf8.hpp>
#include <string>

namespace quon::cli {

namespace {

using proc_sdk::ActionBuilder;
using proc_sdk::HealthCheck;
using proc_sdk::HealthCheckPolicy;
using proc_sdk::KillOther;
using proc_sdk::RetryPolicy;

// The components read their log filter from this variable.
constexpr const char* kLogFilterVariable = "QUON_LOG";

struct Component {
  std::string name;
  std::string script;
  std::string socket;
  std::int64_t start_timeout_ms;
  std::int64_t health_start_period_ms;
};

// The same socket goes into kill_other and the health check, and the same name into the action and
// its check, so each pair stays in step.
ActionBuilder component_action(const Component& c) {
  RetryPolicy retry;
  retry.backoff = true;
  retry.delay_ms = 2000;
  retry.max_attempts = 5;
  retry.max_delay_ms = 60000;
  retry.start_timeout_ms = c.start_timeout_ms;

  KillOther kill;
  kill.socket = std::vector<std::string>{c.socket};

  HealthCheckPolicy policy;
  policy.interval_ms = 2000;
  policy.retries = 3;
  policy.start_period_ms = c.health_start_period_ms;
  policy.timeout_ms = 5000;
  HealthCheck check;
  check.action = c.name;
  check.health_check_policy = policy;
  check.openrpc_socket = c.socket;

  return ActionBuilder(c.name, c.script)
      .interpreter("exec")
      .stop_signal("SIGTERM")
      .stop_timeout_ms(10000)
      .env(kLogFilterVariable, "info")
      .retry_policy(std::move(retry))
      .is_process(true)
      .kill_other(std::move(kill))
      .health_check(std::move(check));
}

}  // namespace

proc_sdk::ServiceBuildResult build_service_definition(std::string_view exe, const env::Environment& env) {
  // The directory that holds the program ("/" for a program in the root).
  const auto slash = exe.rfind('/');
  // "/opt/bin/quon_indexer" gives "/opt/bin", while "/quon_indexer" keeps one character and gives
  // "/". A bare name has no slash and gives an empty directory.
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : exe.substr(0, slash == 0 ? 1 : slash);
  const std::string server = env::utf8_lossy(env::join_path(dir, "quon_indexer_server"));
  const std::string ui = env::utf8_lossy(env::join_path(dir, "quon_indexer_ui"));

  // The initialisers are positional: the last two numbers are the start timeout, then the health
  // start period.
  const Component server_c{"quon_indexer_server", server, env::server_socket(env), 60000, 5000};
  const Component ui_c{"quon_indexer_ui", ui, env::ui_socket(env), 30000, 3000};
  return proc_sdk::ServiceBuilder(kServiceName)
      .description("Quon Indexer \u2014 full-text search server and admin UI")
      .action(component_action(server_c))
      .action(component_action(ui_c))
      .build();
}

Result<std::string> executable_path() {
  // The running program's own file, whatever the working directory or argv[0] say.
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // This test has to precede the cast below: -1 as size_t would look like a full buffer and keep
    // the loop growing.
    if (n < 0) return Error::with(std::strerror(errno));
    // readlink truncates silently; a result that fills the buffer may be cut short.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return Result<std::string>(boost::system::in_place_value, std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

Result<proc_sdk::ServiceBuildResult> build_service_definition() {
  auto exe = executable_path();
  if (!exe) return exe.error();
  return build_service_definition(*exe, env::process_environment({"QUON_SOCKET_DIR", "HOME"}));
}

}  // namespace quon::cli
