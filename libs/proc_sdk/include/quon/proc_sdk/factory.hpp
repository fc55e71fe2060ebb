#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <quon/env/error.hpp>
#include <quon/proc_sdk/builders.hpp>
#include <quon/proc_sdk/client.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace quon::proc_sdk {

/// A message-only failure of the factory: the text alone, no kind and no cause.
using Error = env::Error;

template <class T>
using Result = env::Result<T>;

/// Pause between two status calls of a wait.
inline constexpr std::chrono::milliseconds kPollInterval{500};

/// Receives each progress line (without its line feed).
using Progress = std::function<void(const std::string& line)>;

/// Writes the line and a line feed to standard output and flushes it.
void print_line(const std::string& line);

class QuonProcFactory;

/// How a factory reaches the supervisor.
class QuonProcFactoryBuilder {
 public:
  /// The supervisor's socket at `default_path()`.
  struct DefaultSocket {};
  /// The supervisor's socket at this path.
  struct SocketPath {
    std::string path;
  };
  /// The supervisor's API at this URL, over the URL carrier.
  struct HttpUrl {
    std::string url;
  };
  using Choice = std::variant<DefaultSocket, SocketPath, HttpUrl>;

  /// The `DefaultSocket` choice.
  QuonProcFactoryBuilder() = default;
  explicit QuonProcFactoryBuilder(Choice choice) : choice_(std::move(choice)) {}

  [[nodiscard]] static QuonProcFactoryBuilder socket_path(std::string path) {
    return QuonProcFactoryBuilder(SocketPath{std::move(path)});
  }
  [[nodiscard]] static QuonProcFactoryBuilder http_url(std::string url) {
    return QuonProcFactoryBuilder(HttpUrl{std::move(url)});
  }
  /// Where the factory sends its progress lines (standard output unless changed).
  [[nodiscard]] QuonProcFactoryBuilder progress_to(Progress progress) && {
    progress_ = std::move(progress);
    return std::move(*this);
  }

  [[nodiscard]] const Choice& choice() const { return choice_; }

  /// Makes the client of the choice. Errors: "failed to connect to default socket <path>: ",
  /// "failed to connect to socket <path>: " or "failed to connect to <url>: " + the display text.
  [[nodiscard]] asio::awaitable<Result<QuonProcFactory>> connect() &&;

 private:
  Choice choice_;
  Progress progress_ = print_line;
};

/// Registers, restarts and stops services through one supervisor client. Progress lines go to
/// the builder's output; errors name the step and the service.
class QuonProcFactory {
 public:
  QuonProcFactory(QuonProcRPCAPIClient client, Progress progress)
      : rpc_client_(std::move(client)), progress_(std::move(progress)) {}

  /// "action.set" for each action in order (no context), then "service.set". Errors:
  /// "action_set failed for <action>: ", "service_set failed for <name>: " + display text.
  [[nodiscard]] asio::awaitable<Result<void>> register_service_def(ServiceBuildResult def,
                                                                   std::string name) const;

  /// Registers `def`, sends "service.restart" and waits for a running state. Errors: those of
  /// `register_service_def`, "service_restart failed for <name>: ", and those of `wait_started`.
  [[nodiscard]] asio::awaitable<Result<void>> restart_service(ServiceBuildResult def, std::string name,
                                                              std::uint64_t timeout_secs) const;

  /// Asks the status; unless already stopped sends "service.stop" and waits for an exited state.
  /// Errors: "service_status failed for <name>: ", "service_stop failed for <name>: ", and those
  /// of `wait_exited`.
  [[nodiscard]] asio::awaitable<Result<void>> stop_service(std::string name,
                                                           std::uint64_t timeout_secs) const;

  [[nodiscard]] const QuonProcRPCAPIClient& rpc_client() const { return rpc_client_; }

 private:
  QuonProcRPCAPIClient rpc_client_;
  Progress progress_;
};

/// Connects with the `DefaultSocket` choice.
[[nodiscard]] asio::awaitable<Result<QuonProcFactory>> quon_proc_factory();

/// Polls "service.status" every `kPollInterval` until "ok"/"running" (writes "<name> started
/// (pid: Some(N))" or "(pid: None)"), "error"/"failed" ("<name>: startup failed — state '<s>'") or
/// the deadline ("<name>: startup timeout (<n>s)"). A failed call: "service_status failed: ".
[[nodiscard]] asio::awaitable<Result<void>> wait_started(const QuonProcRPCAPIClient& rpc_client,
                                                         std::string name, std::uint64_t timeout_secs,
                                                         Progress progress = print_line);

/// Like `wait_started` for "exited"/"halted" ("<name> stopped"), "error"/"failed" ("<name>: stop
/// failed — state '<s>'") and the deadline ("<name>: stop timeout (<n>s)").
[[nodiscard]] asio::awaitable<Result<void>> wait_exited(const QuonProcRPCAPIClient& rpc_client,
                                                        std::string name, std::uint64_t timeout_secs,
                                                        Progress progress = print_line);

}  // namespace quon::proc_sdk
