#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <quon/json/json.hpp>
#include <quon/openrpc/envelope.hpp>
#include <quon/openrpc/error.hpp>
#include <quon/openrpc/transport.hpp>
#include <quon/proc_sdk/records.hpp>
#include <string>

namespace quon::proc_sdk {

namespace asio = boost::asio;

// Result records. Reading rules: the result is an object; unknown members are ignored; a listed
// member given twice, a missing required member, a wrong JSON type, or an integer with a fraction
// or outside the signed 64-bit range fails with a description of what was found.

/// Result of "service.set".
struct ServiceSetOutput {
  bool ok = false;

  [[nodiscard]] static json::Result<ServiceSetOutput> read_json(const json::Value& v,
                                                                const openrpc::ReadContext& c);
  friend bool operator==(const ServiceSetOutput&, const ServiceSetOutput&) = default;
};

/// Result of "action.set".
struct ActionSetOutput {
  bool ok = false;

  [[nodiscard]] static json::Result<ActionSetOutput> read_json(const json::Value& v,
                                                               const openrpc::ReadContext& c);
  friend bool operator==(const ActionSetOutput&, const ActionSetOutput&) = default;
};

/// Result of "service.restart".
struct ServiceRestartOutput {
  std::int64_t job_id = 0;
  bool ok = false;

  [[nodiscard]] static json::Result<ServiceRestartOutput> read_json(const json::Value& v,
                                                                    const openrpc::ReadContext& c);
  friend bool operator==(const ServiceRestartOutput&, const ServiceRestartOutput&) = default;
};

/// Result of "service.stop".
struct ServiceStopOutput {
  std::int64_t cancelled = 0;
  bool ok = false;

  [[nodiscard]] static json::Result<ServiceStopOutput> read_json(const json::Value& v,
                                                                 const openrpc::ReadContext& c);
  friend bool operator==(const ServiceStopOutput&, const ServiceStopOutput&) = default;
};

/// Result of "service.status"; every member optional, null counts as absent.
struct ServiceStatusOutput {
  std::optional<std::int64_t> current_run_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> restarts;
  std::optional<std::string> state;

  [[nodiscard]] static json::Result<ServiceStatusOutput> read_json(const json::Value& v,
                                                                   const openrpc::ReadContext& c);
  friend bool operator==(const ServiceStatusOutput&, const ServiceStatusOutput&) = default;
};

/// Typed client of the supervisor: one call per method on the transport it owns. Every operation
/// returns the call's OpenRpcError unchanged.
class QuonProcRPCAPIClient {
 public:
  explicit QuonProcRPCAPIClient(openrpc::OpenRpcTransport transport) : transport_(std::move(transport)) {}

  /// Probes `path` (one empty connection) and owns the transport. Errors: Connection
  /// "Failed to connect to <path>: ...".
  [[nodiscard]] static asio::awaitable<openrpc::Result<QuonProcRPCAPIClient>> connect_socket(
      std::string path);

  /// "service.set".
  [[nodiscard]] asio::awaitable<openrpc::Result<ServiceSetOutput>> service_set(ServiceSetInput params) const;
  /// "action.set".
  [[nodiscard]] asio::awaitable<openrpc::Result<ActionSetOutput>> action_set(ActionSetInput params) const;
  /// "service.restart".
  [[nodiscard]] asio::awaitable<openrpc::Result<ServiceRestartOutput>> service_restart(
      ServiceRestartInput params) const;
  /// "service.status".
  [[nodiscard]] asio::awaitable<openrpc::Result<ServiceStatusOutput>> service_status(
      ServiceStatusInput params) const;
  /// "service.stop".
  [[nodiscard]] asio::awaitable<openrpc::Result<ServiceStopOutput>> service_stop(
      ServiceStopInput params) const;

  [[nodiscard]] const openrpc::OpenRpcTransport& transport() const { return transport_; }

 private:
  openrpc::OpenRpcTransport transport_;
};

}  // namespace quon::proc_sdk
