// Writes the shell completion scripts and the manual page of quon_indexer from its grammar, at
// build time. Nothing of it is part of quon_indexer itself.

#include <quon/args/generate.hpp>
#include <quon/env/env.hpp>
#include <string>

#include "grammar.hpp"

int main(int argc, char** argv) {
  // The default is computed from the environment at each run; the page says how.
  const auto program = quon::cli::grammar(std::string(quon::env::kServerSocketInShell));
  quon::args::ManPage page;
  page.description =
      "quon_indexer talks to the search server quon_indexer_server over its Unix socket: a health check, a "
      "ping, "
      "database operations, adding a document and searching. Each result is printed on standard output as "
      "pretty-printed JSON.\n\n"
      "With --start it registers the search server and its admin web UI with the process supervisor "
      "quon_proc and "
      "starts them; --stop stops them.";
  page.sections = {
      {"ENVIRONMENT", std::string(quon::env::kServerSocketVariables) +
                          "\n\nQUON_PROC_SOCKET: the supervisor's socket for --start and --stop."},
      {"EXIT STATUS", "0 on success, 1 when the operation fails, 2 on a command-line usage error."},
      {"SEE ALSO", "quon_indexer_ctl(1)"},
  };
  return quon::args::write_generated_files(program, page, argc, argv);
}
