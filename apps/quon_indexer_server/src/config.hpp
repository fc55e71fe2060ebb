#pragma once

#include <optional>
#include <quon/env/env.hpp>
#include <quon/rpc_server/server.hpp>
#include <string>
#include <string_view>

namespace quon::server {

inline constexpr std::string_view kVersion = "0.1.3";

/// The variables the server's defaults read, from the process environment.
[[nodiscard]] env::Environment server_environment();

/// The default --socket: `env::server_socket`, the same path the CLI dials.
[[nodiscard]] std::string default_socket_path(const env::Environment& env = server_environment());

/// The default --data-dir: `env::server_data_dir`.
[[nodiscard]] std::string default_data_dir(const env::Environment& env = server_environment());

using rpc_server::parse_log_level;

}  // namespace quon::server
