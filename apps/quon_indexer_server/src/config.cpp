/*
 * Gives the server's default socket path and data directory, derived by the env library from a
 * snapshot of three environment variables.
 */
#include "config.hpp"

namespace quon::server {

env::Environment server_environment() {
  return env::process_environment({"QUON_SOCKET_DIR", "QUON_DATA_DIR", "HOME"});
}

std::string default_socket_path(const env::Environment& env) {
  return env::server_socket(env);
}

std::string default_data_dir(const env::Environment& env) {
  return env::server_data_dir(env);
}

}  // namespace quon::server
