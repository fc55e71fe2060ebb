// Writes the shell completion scripts and the manual page of quon_indexer_ui from its grammar, at
// build time. Nothing of it is part of quon_indexer_ui itself.

#include <quon/args/generate.hpp>
#include <quon/env/env.hpp>
#include <quon/logging/logger.hpp>
#include <string>

#include "options.hpp"

// Pairs the option grammar, which comes from quon::ui::grammar, with prose written by hand here,
// and hands both to the generator along with the untouched command line. The prose is not derived
// from the program: a change to an exit status, a file mode, a default address or the signal
// handling has to be repeated in these strings. The generator's return value becomes the exit
// status, so the build step sees what it reports.
int main(int argc, char** argv) {
  // The defaults are computed from the environment at each start; the page says how.
  const auto program = quon::ui::grammar(quon::env::defaults_in_shell_words());
  quon::args::ManPage page;
  page.description =
      "quon_indexer_ui serves the admin web page of the search server quon_indexer_server: an HTTP/1.1 "
      "server on a loopback address (--listen) with the page and the JSON API it calls, which reaches the "
      "search server only on its socket (--server-socket). On its own Unix socket (--socket) it answers "
      "rpc.health in JSON-RPC while the page is served, whether or not the search server is up.\n\n"
      "The page needs the access token: --print-url prints the page's address with it "
      "(http://ADDR:PORT/?token=TOKEN), making the token if there is none, and exits. The log line "
      "\"listening on http://ADDR:PORT/\" says where the page is. A --listen address that is not loopback "
      "needs --allow-remote. A second copy on the same --socket exits 1 before it takes the port.";
  // Each entry is a heading and its text, with a blank line between paragraphs. The defaults
  // described here build on one another: QUON_SOCKET_DIR=/run/q puts the health socket at
  // /run/q/quon_indexer/ui.sock, and with neither that nor HOME set it is
  // /root/quon/var/sockets/quon_indexer/ui.sock. The log level paragraph is taken from the logging
  // library's own constant, so its wording is changed there.
  page.sections = {
      {"ENVIRONMENT",
       "QUON_SOCKET_DIR: the directory of the sockets; the default of --socket is this directory followed "
       "by /quon_indexer/ui.sock, that of --server-socket this directory followed by "
       "/quon_indexer/rpc.sock.\n\n"
       "HOME: without QUON_SOCKET_DIR, the socket directory is HOME (or /root) followed by "
       "/quon/var/sockets; without QUON_UI_STATE_DIR, the state directory is HOME (or /root) followed by "
       "/quon/var/data/quon_indexer_ui.\n\n"
       "QUON_UI_LISTEN: the default of --listen; without it, 127.0.0.1:7780.\n\n"
       "QUON_UI_STATE_DIR: the default of --state-dir.\n\n" +
           std::string(quon::logging::kLevelVariable)},
      {"FILES",
       "SOCKET (--socket): the health socket, removed when the program stops.\n\n"
       "STATE_DIR/token (--state-dir): the access token, 64 hex digits, mode 0600 in directories of mode "
       "0700, made on the first start and kept. A state directory owned by another user or writable by its "
       "group or others is refused, and so is a token that is a symbolic link, belongs to another user or "
       "has any group or other permission; remove such a token and a new one is made."},
      {"SIGNALS",
       "SIGTERM, SIGINT: stop accepting connections, finish the requests in flight, remove the socket and "
       "exit 0."},
      {"EXIT STATUS",
       "0 after a stop by signal and after --print-url; 1 when it cannot start (a refused state directory "
       "or token, another copy on the socket, an address that cannot be bound); 2 on a command-line usage "
       "error, a bad --listen included."},
      {"SEE ALSO", "quon_indexer_server(1), quon_indexer(1), quon_proc(1)"},
  };
  return quon::args::write_generated_files(program, page, argc, argv);
}
