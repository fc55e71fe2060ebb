/*
 * Opens an RPC client over a socket or HTTP and drives service registration, restart and stop
 * through it as asio coroutines. The builder's connect yields a factory that holds the client and
 * a progress callback. Restart sends the action definitions, then the service, then the restart
 * request, and stop first asks whether there is anything to stop. Both end in a wait function that
 * polls the service status until a final state or the deadline. Failures come back as Result
 * errors with context added, and a failed step ends the sequence there.
 */
#include "quon/proc_sdk/factory.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/throw_exception.hpp>
#include <cstdio>
#include <quon/proc_sdk/socket.hpp>
#include <stdexcept>

namespace quon::proc_sdk {

// The length is passed explicitly, so embedded zero bytes are written too, and the flush makes the
// line visible at once even when stdout is a pipe.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

using Clock = std::chrono::steady_clock;

// now + seconds, saturating where the clock cannot represent the sum.
Clock::time_point deadline_after(std::uint64_t timeout_secs) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // Comparing as unsigned before the cast keeps both the signed conversion and the addition below
  // in range. A timeout of UINT64_MAX yields time_point::max(), which the strict comparison in
  // poll_status never passes, so such a wait has no time limit.
  if (timeout_secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(timeout_secs));
}

enum class Verdict { Done, Failed, Wait };

// One status loop shared by both waits; `judge` maps a state onto a verdict.
template <class Judge, class OnDone>
asio::awaitable<Result<void>> poll_status(const QuonProcRPCAPIClient& rpc_client, const std::string& name,
                                          std::uint64_t timeout_secs, std::string_view what, Judge judge,
                                          OnDone on_done) {
  // rpc_client and name are references held across suspensions, so a caller must keep both alive
  // until the await ends; the two wait functions do so by awaiting this directly.
  const auto deadline = deadline_after(timeout_secs);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The deadline is checked between requests, not during one, so a wait can overrun by a sleep
    // plus a call. With a timeout of 0 this check may already fail before the first request is
    // sent.
    if (Clock::now() > deadline) {
      co_return Error::with(name + ": " + std::string(what) + " timeout (" + std::to_string(timeout_secs) +
                            "s)");
    }
    ServiceStatusInput input{name, std::nullopt};
    auto status = co_await rpc_client.service_status(std::move(input));
    // A failed request ends the wait at once instead of being retried on the next round.
    if (!status) co_return Error::with("service_status failed: " + status.error().display());
    switch (judge(status->state)) {
      case Verdict::Done:
        on_done(*status);
        co_return Result<void>{};
      case Verdict::Failed:
        // Dereferencing state is valid because both judges return Failed only after is_one_of
        // matched, which it cannot do for an absent state.
        co_return Error::with(name + ": " + std::string(what) + " failed \u2014 state '" + *status->state +
                              "'");
      case Verdict::Wait:
        break;
    }
    timer.expires_after(kPollInterval);
    // A cancelled sleep only ends early; the deadline check follows either way.
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool is_one_of(const std::optional<std::string>& state, std::initializer_list<std::string_view> values) {
  // An absent state matches no list, so both judges turn it into Wait.
  if (!state) return false;
  for (std::string_view v : values) {
    if (*state == v) return true;
  }
  return false;
}

}  // namespace

// The coroutine refers to the builder through this, so the builder must outlive the await.
// Progress is moved out first and then on into the factory, which makes this a single-use call.
asio::awaitable<Result<QuonProcFactory>> QuonProcFactoryBuilder::connect() && {
  Progress progress = std::move(progress_);
  if (std::holds_alternative<DefaultSocket>(choice_)) {
    const std::string path = default_path();
    auto client = co_await QuonProcRPCAPIClient::connect_socket(path);
    if (!client) {
      co_return Error::with("failed to connect to default socket " + path + ": " + client.error().display());
    }
    co_return QuonProcFactory(std::move(*client), std::move(progress));
  }
  if (auto* s = std::get_if<SocketPath>(&choice_)) {
    auto client = co_await QuonProcRPCAPIClient::connect_socket(s->path);
    if (!client)
      co_return Error::with("failed to connect to socket " + s->path + ": " + client.error().display());
    co_return QuonProcFactory(std::move(*client), std::move(progress));
  }
  // std::get throws for any other alternative, so a new socket choice needs its own branch above
  // this line.
  const std::string& url = std::get<HttpUrl>(choice_).url;
  auto transport = openrpc::OpenRpcTransport::http(url);
  if (!transport) co_return Error::with("failed to connect to " + url + ": " + transport.error().display());
  co_return QuonProcFactory(QuonProcRPCAPIClient(std::move(*transport)), std::move(progress));
}

asio::awaitable<Result<QuonProcFactory>> quon_proc_factory() {
  co_return co_await QuonProcFactoryBuilder().connect();
}

asio::awaitable<Result<void>> QuonProcFactory::register_service_def(ServiceBuildResult def,
                                                                    std::string name) const {
  // Actions are sent one by one before the service that lists them. The first failure returns
  // immediately, and actions already accepted are not rolled back. Each spec is copied because its
  // name is still needed for the error text.
  for (const ActionSpec& spec : def.action_specs) {
    ActionSetInput input{spec, std::nullopt};
    auto r = co_await rpc_client_.action_set(std::move(input));
    if (!r) co_return Error::with("action_set failed for " + spec.name + ": " + r.error().display());
  }
  ServiceSetInput input{ServiceConfig{std::move(def.context_name), std::move(def.service)}};
  auto r = co_await rpc_client_.service_set(std::move(input));
  if (!r) co_return Error::with("service_set failed for " + name + ": " + r.error().display());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> QuonProcFactory::restart_service(ServiceBuildResult def, std::string name,
                                                               std::uint64_t timeout_secs) const {
  // Passes a copy of name, since the restart request and the wait still need it.
  if (auto r = co_await register_service_def(std::move(def), name); !r) co_return r;
  ServiceRestartInput input{name, std::nullopt};
  auto restarted = co_await rpc_client_.service_restart(std::move(input));
  if (!restarted)
    co_return Error::with("service_restart failed for " + name + ": " + restarted.error().display());
  co_return co_await wait_started(rpc_client_, std::move(name), timeout_secs, progress_);
}

asio::awaitable<Result<void>> QuonProcFactory::stop_service(std::string name,
                                                            std::uint64_t timeout_secs) const {
  ServiceStatusInput status_input{name, std::nullopt};
  auto status = co_await rpc_client_.service_status(std::move(status_input));
  if (!status) co_return Error::with("service_status failed for " + name + ": " + status.error().display());
  // These states count as already stopped, so no stop request is sent and the call succeeds after
  // reporting progress.
  if (is_one_of(status->state, {"created", "exited", "halted"})) {
    progress_(name + " is already stopped");
    co_return Result<void>{};
  }
  ServiceStopInput stop_input{name, std::nullopt, std::nullopt};
  auto stopped = co_await rpc_client_.service_stop(std::move(stop_input));
  if (!stopped) co_return Error::with("service_stop failed for " + name + ": " + stopped.error().display());
  co_return co_await wait_exited(rpc_client_, std::move(name), timeout_secs, progress_);
}

asio::awaitable<Result<void>> wait_started(const QuonProcRPCAPIClient& rpc_client, std::string name,
                                           std::uint64_t timeout_secs, Progress progress) {
  co_return co_await poll_status(
      rpc_client, name, timeout_secs, "startup",
      [](const std::optional<std::string>& state) {
        // States outside both lists, including an absent one, keep the loop polling until the
        // deadline.
        if (is_one_of(state, {"ok", "running"})) return Verdict::Done;
        if (is_one_of(state, {"error", "failed"})) return Verdict::Failed;
        return Verdict::Wait;
      },
      [&](const ServiceStatusOutput& s) {
        // A pid of 42 is reported as "Some(42)" and an absent one as "None".
        const std::string pid = s.pid ? "Some(" + std::to_string(*s.pid) + ")" : "None";
        progress(name + " started (pid: " + pid + ")");
      });
}

asio::awaitable<Result<void>> wait_exited(const QuonProcRPCAPIClient& rpc_client, std::string name,
                                          std::uint64_t timeout_secs, Progress progress) {
  co_return co_await poll_status(
      rpc_client, name, timeout_secs, "stop",
      [](const std::optional<std::string>& state) {
        if (is_one_of(state, {"exited", "halted"})) return Verdict::Done;
        if (is_one_of(state, {"error", "failed"})) return Verdict::Failed;
        return Verdict::Wait;
      },
      [&](const ServiceStatusOutput&) { progress(name + " stopped"); });
}

}  // namespace quon::proc_sdk
