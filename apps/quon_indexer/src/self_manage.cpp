/*
 * Carries out --start and --stop through a supervisor factory, which each routine obtains first.
 * Every failure passes through one helper that builds the complete line, so callers print the
 * message without adding a prefix.
 */
#include "self_manage.hpp"

#include <cstdint>
#include <quon/proc_sdk/factory.hpp>
#include <string>

#include "components.hpp"

namespace quon::cli {

namespace {

// Seconds here, whereas the timeouts in components.cpp are milliseconds. The 15 for a stop exceeds
// the 10000 ms stop timeout set on each action.
constexpr std::uint64_t kStartTimeoutSecs = 60;
constexpr std::uint64_t kStopTimeoutSecs = 15;

Error failed(const char* what, const Error& cause) {
  return Error::with(std::string(what) + kServiceName + ": " + cause.message);
}

}  // namespace

boost::asio::awaitable<Result<void>> self_start() {
  constexpr const char* what = "Failed to start ";
  auto factory = co_await proc_sdk::quon_proc_factory();
  if (!factory) co_return failed(what, factory.error());
  // Built after the factory is obtained, so an unreachable supervisor is reported before a problem
  // with the executable's path.
  auto def = build_service_definition();
  if (!def) co_return failed(what, def.error());
  std::string name = kServiceName;
  auto started = co_await factory->restart_service(std::move(*def), std::move(name), kStartTimeoutSecs);
  if (!started) co_return failed(what, started.error());
  proc_sdk::print_line(std::string(kServiceName) + " started successfully");
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> self_stop() {
  constexpr const char* what = "Failed to stop ";
  auto factory = co_await proc_sdk::quon_proc_factory();
  if (!factory) co_return failed(what, factory.error());
  std::string name = kServiceName;
  auto stopped = co_await factory->stop_service(std::move(name), kStopTimeoutSecs);
  if (!stopped) co_return failed(what, stopped.error());
  proc_sdk::print_line(std::string(kServiceName) + " stopped successfully");
  co_return Result<void>();
}

}  // namespace quon::cli
