#include "config.hpp"

#include <cstdlib>
#include <quon/json/json.hpp>

namespace quon::server {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string default_socket_path(const EnvFn& env) {
  // The CLI ignores values that are not UTF-8; so must its server, or the two miss each other.
  auto utf8 = [&env](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !json::utf8_error(*v).empty()) return std::nullopt;
    return v;
  };
  std::string dir;
  if (auto d = utf8("QUON_SOCKET_DIR")) {
    dir = std::move(*d);
  } else {
    dir = utf8("HOME").value_or("/root") + "/quon/var/sockets";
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
