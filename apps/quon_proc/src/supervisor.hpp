#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <quon/env/env.hpp>
#include <quon/logging/logger.hpp>
#include <quon/rpc_server/method_table.hpp>
#include <string>

#include "state_store.hpp"

namespace quon::proc {

inline constexpr std::string_view kVersion = "0.1.3";

/// JSON-RPC error codes of the supervisor's own.
namespace code {
inline constexpr std::int64_t unknown_service = -32001;
inline constexpr std::int64_t unknown_action = -32002;
inline constexpr std::int64_t state_not_saved = -32003;
}  // namespace code

struct Options {
  std::string socket;
  std::uint64_t log_max_bytes = 8 * 1024 * 1024;
};

/// The supervisor program: the core fed by real processes, timers and health checks, the state
/// kept in its store, and the JSON-RPC methods. Everything runs on `ioc`'s one thread.
class Supervisor {
 public:
  Supervisor(boost::asio::io_context& ioc, StateStore store, Options options, const logging::Logger& log);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  /// The methods to serve.
  [[nodiscard]] rpc_server::MethodTable methods();

  /// Loads the stored definitions and starts the services that should run.
  void boot();

  /// Stops every process (stop signal, time-out, SIGKILL), then calls `done`. The desired state
  /// is kept, so the next supervisor starts the same services.
  void shutdown(std::function<void()> done);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quon::proc
