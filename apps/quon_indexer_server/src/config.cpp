#include "config.hpp"

#include <cstdlib>

namespace quon::server {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string default_socket_path(const EnvFn& env) {
  std::string dir;
  if (auto d = env("QUON_SOCKET_DIR")) {
    dir = std::move(*d);
  } else {
    dir = env("HOME").value_or("/root") + "/quon/var/sockets";
  }
  return dir + "/quon_indexer/rpc.sock";
}

std::string default_data_dir(const EnvFn& env) {
  if (auto d = env("QUON_DATA_DIR")) return *d;
  return env("HOME").value_or("/root") + "/quon/var/data/quon_indexer";
}

std::optional<rpc_server::LogLevel> parse_log_level(std::string_view text) {
  using rpc_server::LogLevel;
  if (text == "error") return LogLevel::error;
  if (text == "warn") return LogLevel::warn;
  if (text == "info") return LogLevel::info;
  if (text == "debug") return LogLevel::debug;
  return std::nullopt;
}

}  // namespace quon::server
