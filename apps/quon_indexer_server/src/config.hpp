#pragma once

#include <functional>
#include <optional>
#include <quon/rpc_server/server.hpp>
#include <string>
#include <string_view>

namespace quon::server {

inline constexpr std::string_view kVersion = "0.1.3";

/// Reads one environment variable; nothing when it is unset.
using EnvFn = std::function<std::optional<std::string>(const char* name)>;

/// The process environment.
[[nodiscard]] std::optional<std::string> process_env(const char* name);

/// QUON_SOCKET_DIR, else HOME + "/quon/var/sockets", else "/root/quon/var/sockets"; then
/// "/quon_indexer/rpc.sock", a value that is not UTF-8 counting as unset. The same default as the
/// CLI's --socket.
[[nodiscard]] std::string default_socket_path(const EnvFn& env = process_env);

/// QUON_DATA_DIR, else HOME + "/quon/var/data/quon_indexer", else "/root/quon/var/data/quon_indexer".
[[nodiscard]] std::string default_data_dir(const EnvFn& env = process_env);

/// "error", "warn", "info", "debug"; nothing for any other text.
[[nodiscard]] std::optional<rpc_server::LogLevel> parse_log_level(std::string_view text);

}  // namespace quon::server
