/*
 * Resolves the default socket path from a given environment or from three named process variables.
 */
#include "quon/proc_sdk/socket.hpp"

namespace quon::proc_sdk {

std::string default_path(const env::Environment& env) {
  return env::proc_socket(env);
}

std::string default_path() {
  return default_path(env::process_environment({"QUON_PROC_SOCKET", "QUON_SOCKET_DIR", "HOME"}));
}

}  // namespace quon::proc_sdk
