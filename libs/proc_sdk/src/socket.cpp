#include "quon/proc_sdk/socket.hpp"

#include <cstdlib>
#include <quon/json/json.hpp>

namespace quon::proc_sdk {

Environment process_environment(std::initializer_list<std::string_view> names) {
  Environment env;
  for (std::string_view name : names) {
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str())) env.emplace(key, v);
  }
  return env;
}

std::optional<std::string> env_text(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  if (it == env.end() || !json::utf8_error(it->second).empty()) return std::nullopt;
  return it->second;
}

std::filesystem::path default_path(const Environment& env) {
  if (auto p = env_text(env, "QUON_PROC_SOCKET")) return std::filesystem::path(*p);
  std::filesystem::path dir;
  if (auto d = env_text(env, "QUON_SOCKET_DIR")) {
    dir = *d;
  } else {
    dir = std::filesystem::path(env_text(env, "HOME").value_or("/tmp")) / "quon/var/sockets";
  }
  return dir / "quon_proc" / "rpc.sock";
}

std::filesystem::path default_path() {
  return default_path(process_environment({"QUON_PROC_SOCKET", "QUON_SOCKET_DIR", "HOME"}));
}

}  // namespace quon::proc_sdk
