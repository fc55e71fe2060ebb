#pragma once

#include <quon/json/json.hpp>
#include <quon/proc_sdk/records.hpp>
#include <string_view>

namespace quon::proc_sdk {

// Readers for the records the supervisor receives: the inverse of each `write_json`. A member of
// the wrong type, a missing required member or a member the record does not have fails with a
// message that starts with the member's path, e.g. "spec.retry_policy.delay_ms: expected an
// integer, found string". A JSON null counts as absent. Integers must be JSON integers within the
// signed 64-bit range.

/// Reads an action record; `path` prefixes every error message ("spec").
[[nodiscard]] json::Result<ActionSpec> read_action_spec(const json::Value& v, std::string_view path = "spec");

/// Reads a service record; `path` prefixes every error message.
[[nodiscard]] json::Result<ServiceSpec> read_service_spec(const json::Value& v,
                                                          std::string_view path = "config.service");

/// Params of "action.set".
[[nodiscard]] json::Result<ActionSetInput> read_action_set_input(const json::Value& params);
/// Params of "service.set".
[[nodiscard]] json::Result<ServiceSetInput> read_service_set_input(const json::Value& params);
/// Params of "service.status".
[[nodiscard]] json::Result<ServiceStatusInput> read_service_status_input(const json::Value& params);
/// Params of "service.stop".
[[nodiscard]] json::Result<ServiceStopInput> read_service_stop_input(const json::Value& params);
/// Params of "service.restart".
[[nodiscard]] json::Result<ServiceRestartInput> read_service_restart_input(const json::Value& params);

}  // namespace quon::proc_sdk
