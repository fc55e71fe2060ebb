#include "components.hpp"

#include <quon/json/json.hpp>
#include <string>
#include <system_error>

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

proc_sdk::ServiceBuildResult build_service_definition(const std::filesystem::path& exe,
                                                      const proc_sdk::Environment& env) {
  const std::filesystem::path dir = exe.parent_path();
  const std::string server = json::utf8_lossy((dir / "quon_indexer_server").string());
  const std::string ui = json::utf8_lossy((dir / "quon_indexer_ui").string());

  // Plain concatenation on purpose: the directory is used exactly as given.
  std::string socket_dir;
  if (auto d = proc_sdk::env_text(env, "QUON_SOCKET_DIR")) {
    socket_dir = *d;
  } else {
    socket_dir = proc_sdk::env_text(env, "HOME").value_or("/root") + "/quon/var/sockets";
  }

  const Component server_c{"quon_indexer_server", server, socket_dir + "/quon_indexer/rpc.sock", 60000, 5000};
  const Component ui_c{"quon_indexer_ui", ui, socket_dir + "/quon_indexer/ui.sock", 30000, 3000};
  return proc_sdk::ServiceBuilder(kServiceName)
      .description("Quon Indexer \u2014 full-text search server and admin UI")
      .action(component_action(server_c))
      .action(component_action(ui_c))
      .build();
}

Result<proc_sdk::ServiceBuildResult> build_service_definition() {
  std::error_code ec;
  // The running program's own file, whatever the working directory or argv[0] say.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  return build_service_definition(exe, proc_sdk::process_environment({"QUON_SOCKET_DIR", "HOME"}));
}

}  // namespace quon::cli
