/*
 * Builds the command-line grammar that the supervisor parses with and the documentation generator
 * prints. The environment passed in decides the socket and state directory defaults, so the two
 * callers can show different ones.
 */
#include "grammar.hpp"

#include <string>

#include "supervisor.hpp"

namespace quon::proc {

args::Program grammar(const env::Environment& env) {
  args::Program p;
  p.name = "quon_proc";
  p.version = std::string(kVersion);
  p.about =
      "Quon process supervisor \u2014 runs, watches and restarts services; JSON-RPC 2.0 on a Unix socket";
  auto socket = args::valued("socket", "PATH", "Unix socket to listen on");
  socket.default_value = env::proc_socket(env);
  auto state =
      args::valued("state-dir", "DIR", "Directory for definitions, desired states and the services' logs");
  state.default_value = env::proc_state_dir(env);
  auto log_max = args::valued("log-max-bytes", "BYTES",
                              "Size at which an action's log is rotated (one older file is kept)");
  // 8 * 1024 * 1024 bytes, as text; main.cpp repeats the number as its fallback.
  log_max.default_value = "8388608";
  log_max.kind = args::ValueKind::I64;
  p.root.options = {socket, state, log_max};
  return p;
}

}  // namespace quon::proc
