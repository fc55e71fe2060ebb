#include "self_manage.hpp"

#include <cstdint>
#include <cstdio>
#include <quon/proc_sdk/factory.hpp>
#include <string>

#include "components.hpp"

namespace quon::cli {

namespace {

constexpr std::uint64_t kStartTimeoutSecs = 60;
constexpr std::uint64_t kStopTimeoutSecs = 15;

// One line on standard error, after whatever was already written to standard output.
int fail(const char* what, const std::string& message) {
  std::fflush(stdout);
  const std::string line = std::string(what) + kServiceName + ": " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace

boost::asio::awaitable<int> self_start() {
  constexpr const char* what = "Failed to start ";
  auto factory = co_await proc_sdk::quon_proc_factory();
  if (!factory) co_return fail(what, factory.error().message);
  auto def = build_service_definition();
  if (!def) co_return fail(what, def.error().message);
  std::string name = kServiceName;
  auto started = co_await factory->restart_service(std::move(*def), std::move(name), kStartTimeoutSecs);
  if (!started) co_return fail(what, started.error().message);
  proc_sdk::print_line(std::string(kServiceName) + " started successfully");
  co_return 0;
}

boost::asio::awaitable<int> self_stop() {
  constexpr const char* what = "Failed to stop ";
  auto factory = co_await proc_sdk::quon_proc_factory();
  if (!factory) co_return fail(what, factory.error().message);
  std::string name = kServiceName;
  auto stopped = co_await factory->stop_service(std::move(name), kStopTimeoutSecs);
  if (!stopped) co_return fail(what, stopped.error().message);
  proc_sdk::print_line(std::string(kServiceName) + " stopped successfully");
  co_return 0;
}

}  // namespace quon::cli
