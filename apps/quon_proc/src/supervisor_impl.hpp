#pragma once

// The supervisor's one object, shared by its three parts: the driver (driver.cpp) carries out
// the core's commands with real processes, timers and probes; the state (state.cpp) is the
// definitions as stored and loaded; the methods (methods.cpp) are the JSON-RPC handlers. All run
// on the io_context's one thread, so nothing here is locked.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <quon/proc_sdk/read_records.hpp>
#include <quon/supervisor/core.hpp>
#include <string>
#include <vector>

#include "log_file.hpp"
#include "state_store.hpp"
#include "supervisor.hpp"

namespace quon::proc {

namespace asio = boost::asio;
namespace cmd = supervisor::cmd;
using logging::LogLevel;
using rpc_server::HandlerResult;
using rpc_server::RpcError;
using supervisor::Clock;
using supervisor::LaunchKey;

struct Supervisor::Impl : std::enable_shared_from_this<Impl> {
  struct Proc {
    LaunchKey key;
    pid_t pid = 0;
    std::unique_ptr<asio::posix::stream_descriptor> watch;  // owns the pidfd
  };
  // A process found holding a socket of a launch, by pid; the pidfd keeps signals from reaching
  // another process that reuses the id.
  using Strays = std::map<pid_t, std::unique_ptr<asio::posix::stream_descriptor>>;

  asio::io_context& ioc;
  StateStore store;
  Options options;
  const logging::Logger& log;
  supervisor::Core core;
  std::map<std::string, proc_sdk::ActionSetInput, std::less<>> actions;
  std::map<std::string, StoredService, std::less<>> services;
  std::vector<std::string> problems;
  std::map<std::uint64_t, Proc> procs;
  std::map<std::uint64_t, Strays> strays;  // by launch
  std::map<std::string, std::unique_ptr<LogFile>, std::less<>> logs;
  asio::steady_timer timer;
  std::optional<supervisor::TimePoint> armed;
  env::Environment base_env;
  std::function<void()> on_stopped;
  bool shutting_down = false;
  bool in_pump = false;

  Impl(asio::io_context& io, StateStore s, Options o, const logging::Logger& l)
      : ioc(io),
        store(std::move(s)),
        options(std::move(o)),
        log(l),
        timer(io),
        base_env(env::process_environment()) {}

  static supervisor::TimePoint now() { return Clock::now(); }

  // ----- driver: commands, processes, timer, logs -----

  std::string log_path(const std::string& service, const std::string& action) const;

  // The action's log, or nothing when it cannot be kept where it belongs (said once, in the
  // supervisor's own log and its problems); the output is then dropped.
  LogFile* log_file(const std::string& service, const std::string& action);
  void action_log(const LaunchKey& key, const std::string& text, LogLevel level = LogLevel::info);

  // Carries out what the core asked for, until it asks nothing more, then re-arms the timer.
  void pump();
  void arm_timer();
  void execute(supervisor::Command c);
  void run(cmd::Log c);
  void run(cmd::Launch c);
  void run(cmd::Check c);
  void run(cmd::Stop c);
  void run(cmd::Kill c);
  void signal_group(const LaunchKey& key, int sig);

  // Finds what holds the action's sockets and ports and watches each until it ends; the core
  // decides when each is signalled and when the launch goes ahead.
  void run(cmd::FreeSockets c);
  void run(cmd::SignalStray c);
  asio::awaitable<void> check(cmd::Check c);

  // A socket file the strays left behind is removed, so the new process can bind it.
  void remove_stale_sockets(const LaunchKey& key, const supervisor::ActionSettings& s);
  asio::awaitable<void> launch(cmd::Launch c);
  asio::awaitable<void> copy_output(LaunchKey key, env::Fd fd);
  void on_exit(std::uint64_t launch);

  /// Stops every service and calls `done` once no process is left.
  void shutdown(std::function<void()> done);

  // ----- state: the definitions as stored -----

  StoredState stored() const;
  std::optional<RpcError> save();
  static supervisor::ServiceDef to_def(const proc_sdk::ServiceConfig& c);
  void boot();

  // ----- methods -----

  const StoredService* find_service(const std::string& name, const std::optional<std::string>& context) const;
  static RpcError unknown_service(const std::string& name);
  HandlerResult action_set(const json::Value& params);
  HandlerResult service_set(const json::Value& params);
  HandlerResult service_restart(const json::Value& params);
  HandlerResult service_stop(const json::Value& params);
  json::Value status_json(const std::string& name) const;
  HandlerResult service_status(const json::Value& params);
  HandlerResult service_list(const json::Value&);
  HandlerResult action_list(const json::Value&);
  HandlerResult service_delete(const json::Value& params);
  HandlerResult service_logs(const json::Value& params);
  HandlerResult info(const json::Value&);
};

}  // namespace quon::proc
