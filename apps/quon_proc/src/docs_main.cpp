// Writes the shell completion scripts and the manual page of quon_proc from its grammar, at build
// time. Nothing of it is part of quon_proc itself.

#include <quon/args/generate.hpp>
#include <quon/env/env.hpp>
#include <quon/logging/logger.hpp>
#include <string>

#include "grammar.hpp"

// The grammar is built from defaults_in_shell_words() in place of the real environment, so the
// generated texts do not take their defaults from the variables of the machine that runs the
// build. What the grammar cannot supply is written by hand below, and the result of
// write_generated_files becomes the exit status.
int main(int argc, char** argv) {
  // The defaults are computed from the environment at each start; the page says how.
  const auto program = quon::proc::grammar(quon::env::defaults_in_shell_words());
  quon::args::ManPage page;
  // This prose is not derived from the code that enforces it: a change to how launcher.cpp starts
  // children, or to the socket checks, has to be repeated here by hand.
  page.description =
      "quon_proc is the process supervisor: it runs, watches and restarts the actions of the services "
      "defined over JSON-RPC 2.0 on HTTP/1.1 on its Unix socket (quon_indexer --start defines the search "
      "server and its admin web UI and starts them). It runs in the foreground. The definitions and "
      "whether each service should run are kept in the state directory, so the next start of the "
      "supervisor starts the same services again.\n\n"
      "Children are started without a shell, each leading its own process group, with standard input "
      "/dev/null and standard output and error captured into their log; they are killed if the supervisor "
      "dies. The socket's directories have mode 0700 and the socket mode 0600; only peers of the "
      "supervisor's user, or root, are served; a stale socket is replaced, a live one refused.";
  // Each entry is a heading with its text, where a blank line separates paragraphs. These facts
  // are copies: the limit of 1024 and the statuses 0, 1 and 2 come from main.cpp, the .1 suffix
  // from LogFile::rotate and the logs/SERVICE/ACTION.log layout from Impl::log_path. A change
  // there needs the same change here.
  page.sections = {
      {"ENVIRONMENT",
       "QUON_PROC_SOCKET: the default of --socket; without it, QUON_SOCKET_DIR (or HOME, or /tmp, followed "
       "by /quon/var/sockets) followed by /quon_proc/rpc.sock.\n\n"
       "QUON_PROC_STATE_DIR: the default of --state-dir; without it, HOME (or /root) followed by "
       "/quon/var/data/quon_proc.\n\n" +
           std::string(quon::logging::kLevelVariable) +
           "\n\nThe supervised processes get the supervisor's environment with their definition's env "
           "added."},
      {"FILES",
       "SOCKET (--socket): the JSON-RPC socket, removed when the supervisor stops.\n\n"
       "STATE_DIR/state.json (--state-dir): the definitions and desired states, replaced whole at each "
       "save.\n\n"
       "STATE_DIR/lock: one supervisor per state directory.\n\n"
       "STATE_DIR/logs/SERVICE/ACTION.log: an action's output, rotated to ACTION.log.1 past "
       "--log-max-bytes.\n\n"
       "The state directory, logs/ and every logs/SERVICE/ must be owned by the supervisor's user or root "
       "and not writable by their group or others, and the files in them regular files of that user, never "
       "reached through a symbolic link; otherwise the supervisor does not start and names the path."},
      {"SIGNALS",
       "SIGTERM, SIGINT: every supervised process gets its stop signal, then SIGKILL after its stop "
       "time-out; all are reaped, the socket is removed and quon_proc exits 0. The desired states are "
       "kept."},
      {"EXIT STATUS",
       "0 after a stop by signal; 1 when the supervisor cannot start (a refused state directory or socket, "
       "another supervisor on either); 2 on a command-line usage error, a --log-max-bytes under 1024 "
       "included."},
      {"SEE ALSO", "quon_indexer(1), quon_indexer_ctl(1), quon_indexer_server(1), quon_indexer_ui(1)"},
  };
  // argc and argv are passed on unread; this program handles no options of its own.
  return quon::args::write_generated_files(program, page, argc, argv);
}
