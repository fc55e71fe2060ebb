/*
 * Derives the socket paths, data directories and listen address from the Environment passed in, so
 * the results depend on that map alone; only process_environment touches the real one. The rules
 * look variables up through env_text, and the directory rules then fall back to HOME and last to a
 * fixed path. Server and UI paths are glued together, while proc_socket goes through join_path and
 * ends at /tmp, so the two families differ on trailing slashes and empty values.
 * defaults_in_shell_words restates the same defaults for a shell, so a changed rule needs its
 * expression changed too.
 */
#include "quon/env/env.hpp"

#include <cstdlib>

#include "quon/env/utf8.hpp"

namespace quon::env {

namespace {

// HOME (or `fallback`) + `tail`, by plain concatenation.
std::string home_plus(const Environment& env, const char* fallback, std::string_view tail) {
  std::string out = env_text(env, "HOME").value_or(fallback);
  out += tail;
  return out;
}

// `name` when set, else HOME (or "/root") + `tail`: the rule every data directory follows.
std::string data_dir(const Environment& env, std::string_view name, std::string_view tail) {
  if (auto d = env_text(env, name)) return std::move(*d);
  return home_plus(env, "/root", tail);
}

}  // namespace

Environment process_environment(std::initializer_list<std::string_view> names) {
  Environment env;
  for (std::string_view name : names) {
    std::string key(name);
    // getenv needs a terminated string, hence the copy in `key`. An unset name gets no entry, so
    // it stays distinct from one set to "".
    if (const char* v = std::getenv(key.c_str())) env.emplace(std::move(key), v);
  }
  return env;
}

std::optional<std::string> env_text(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  // An empty value is valid UTF-8 and is returned, so a caller's value_or does not replace it.
  if (it == env.end() || !valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

std::string join_path(std::string_view base, std::string_view part) {
  // An empty base adds no slash: "" and "b" give "b", not "/b".
  if (part.starts_with('/') || base.empty()) return std::string(part);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += part;
  return out;
}

std::string socket_dir(const Environment& env) {
  if (auto d = env_text(env, "QUON_SOCKET_DIR")) return std::move(*d);
  return home_plus(env, "/root", "/quon/var/sockets");
}

std::string server_socket(const Environment& env) {
  return socket_dir(env) + "/quon_indexer/rpc.sock";
}

std::string ui_socket(const Environment& env) {
  return socket_dir(env) + "/quon_indexer/ui.sock";
}

std::string proc_socket(const Environment& env) {
  if (auto p = env_text(env, "QUON_PROC_SOCKET")) return std::move(*p);
  std::string dir;
  if (auto d = env_text(env, "QUON_SOCKET_DIR")) {
    dir = std::move(*d);
  } else {
    // HOME "/home/ann/" gives "/home/ann/quon/var/sockets" here, where home_plus would give a
    // double slash.
    dir = join_path(env_text(env, "HOME").value_or("/tmp"), "quon/var/sockets");
  }
  return join_path(join_path(dir, "quon_proc"), "rpc.sock");
}

std::string server_data_dir(const Environment& env) {
  return data_dir(env, "QUON_DATA_DIR", "/quon/var/data/quon_indexer");
}

std::string proc_state_dir(const Environment& env) {
  return data_dir(env, "QUON_PROC_STATE_DIR", "/quon/var/data/quon_proc");
}

std::string ui_state_dir(const Environment& env) {
  return data_dir(env, "QUON_UI_STATE_DIR", "/quon/var/data/quon_indexer_ui");
}

std::string ui_listen(const Environment& env) {
  return env_text(env, "QUON_UI_LISTEN").value_or("127.0.0.1:7780");
}

Environment defaults_in_shell_words() {
  // No entry for HOME is needed: with the other variables all set, no rule reaches its HOME
  // fallback.
  return {
      {"QUON_SOCKET_DIR", "${QUON_SOCKET_DIR:-${HOME:-/root}/quon/var/sockets}"},
      {"QUON_PROC_SOCKET",
       "${QUON_PROC_SOCKET:-${QUON_SOCKET_DIR:-${HOME:-/tmp}/quon/var/sockets}/quon_proc/rpc.sock}"},
      {"QUON_DATA_DIR", "${QUON_DATA_DIR:-${HOME:-/root}/quon/var/data/quon_indexer}"},
      {"QUON_PROC_STATE_DIR", "${QUON_PROC_STATE_DIR:-${HOME:-/root}/quon/var/data/quon_proc}"},
      {"QUON_UI_STATE_DIR", "${QUON_UI_STATE_DIR:-${HOME:-/root}/quon/var/data/quon_indexer_ui}"},
      {"QUON_UI_LISTEN", "${QUON_UI_LISTEN:-127.0.0.1:7780}"},
  };
}

}  // namespace quon::env
