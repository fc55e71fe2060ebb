// Apart from the rest of env.cpp: a program that reads only named variables (the CLI) then does
// not link `environ`, whose copy relocation costs every run of it a little start-up time.
#include <string>
#include <string_view>

#include "quon/env/env.hpp"

extern char** environ;

namespace quon::env {

Environment process_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace quon::env
