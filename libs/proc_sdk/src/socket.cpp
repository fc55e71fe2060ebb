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

std::string join_path(std::string_view base, std::string_view part) {
  if (part.starts_with('/') || base.empty()) return std::string(part);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += part;
  return out;
}

std::string default_path(const Environment& env) {
  if (auto p = env_text(env, "QUON_PROC_SOCKET")) return *p;
  std::string dir;
  if (auto d = env_text(env, "QUON_SOCKET_DIR")) {
    dir = *d;
  } else {
    dir = join_path(env_text(env, "HOME").value_or("/tmp"), "quon/var/sockets");
  }
  return join_path(join_path(dir, "quon_proc"), "rpc.sock");
}

std::string default_path() {
  return default_path(process_environment({"QUON_PROC_SOCKET", "QUON_SOCKET_DIR", "HOME"}));
}

}  // namespace quon::proc_sdk
