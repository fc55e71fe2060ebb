// Writes the shell completion scripts and the manual page of quon_indexer_ctl from its grammar,
// at build time. Nothing of it is part of quon_indexer_ctl itself.

#include <quon/args/generate.hpp>
#include <quon/env/env.hpp>
#include <string>

#include "grammar.hpp"

// Builds the grammar with defaults written as shell words instead of values from the machine that
// runs the build, so the generated text does not carry the builder's own paths. The grammar and
// the hand-written page text then go together to write_generated_files, which also receives the
// command line.
int main(int argc, char** argv) {
  // The default is computed from the environment at each run; the page says how.
  const auto program = quon::ctl::grammar(std::string(quon::env::kServerSocketInShell),
                                          quon::env::proc_socket(quon::env::defaults_in_shell_words()));
  // The prose below is kept by hand, apart from the grammar, so a change in what a command does
  // has to be repeated here; the default schema's fields and the 20 lines of logs are such
  // details. Adjacent literals join into one string without a separator, so each piece must carry
  // its own trailing space, and \n\n starts a new paragraph.
  quon::args::ManPage page;
  page.description =
      "quon_indexer_ctl does for the search server quon_indexer_server what quon_indexer has no commands "
      "for: bulk "
      "import and export, getting and deleting documents by id, creating a database from a schema "
      "file and compacting one.\n\n"
      "import reads NDJSON (one document a line; blank lines are skipped) or one JSON array of documents, "
      "from FILE "
      "or standard input, without holding the whole input in memory, and sends it in doc.add_batch requests "
      "bounded "
      "by --batch-size documents and --batch-bytes bytes, several at once; a later line with the id of an "
      "earlier "
      "one always wins. Every document that fails is reported on standard error as its line number and the "
      "reason; "
      "at the end one line on standard output says how many documents were added, how many replaced a stored "
      "one "
      "and how many failed. On a terminal a progress line is redrawn on standard error a few times a "
      "second.\n\n"
      "export writes every stored document as NDJSON in id order, to FILE (which appears only once complete) "
      "or "
      "standard output; importing an export into a new database gives the same documents.\n\n"
      "get prints one document as pretty JSON, delete removes documents by id and prints how many went and "
      "which "
      "were missing, create makes a database from a schema file (or the default schema: id, title and body), "
      "with --shards N splitting its index into N parts written in parallel (else the server chooses), "
      "and compact rewrites a database's index into less disk space while it keeps serving, printing "
      "its size before and after.\n\n"
      "settings prints a database's search settings (synonyms, stop words, field weights, the typo and "
      "prefix defaults, BM25's parameters) as pretty JSON; with --set FILE (- reads standard input) it "
      "replaces them whole with the file's JSON object first, and prints what the server then holds.\n\n"
      "status shows on one screen what the supervisor quon_proc runs: each component of the service "
      "quon_indexer with its state, pid, restarts, uptime and health, and for a failed one the reason and "
      "the last lines of its log; then whether the server and the admin UI answer their health check, and "
      "the databases with their documents and size on disk. --json prints the same as one JSON object. "
      "Exit status 0 when everything that should run runs and answers, else 1.\n\n"
      "logs prints the last lines (-n, 20) of the components' logs that the supervisor keeps, all of them or "
      "one (server, ui); -f goes on printing lines as they are appended, across the log's rotation, until "
      "interrupted.";
  // Each entry is a heading and its text. Wrapping the first constant in std::string lets + append
  // the literals after it. By the rule given for the supervisor's socket, QUON_SOCKET_DIR=/run/q
  // leads to /run/q/quon_proc/rpc.sock, and HOME=/h alone to
  // /h/quon/var/sockets/quon_proc/rpc.sock. The exit statuses must agree with what the commands
  // return, such as 1 for an import with failed documents.
  page.sections = {
      {"ENVIRONMENT", std::string(quon::env::kServerSocketVariables) +
                          "\n\nQUON_PROC_SOCKET: the supervisor's socket, the default of --proc-socket; "
                          "without it, QUON_SOCKET_DIR (or HOME, or /tmp, followed by /quon/var/sockets) "
                          "followed by /quon_proc/rpc.sock. The admin UI's health socket is the server's "
                          "socket directory followed by /quon_indexer/ui.sock."},
      {"EXIT STATUS",
       "0 on success; 1 when the command fails, when import could not store a document or when status "
       "finds something that should run not running or not answering; 2 on a command-line usage error."},
      {"SEE ALSO", "quon_indexer(1)"},
  };
  // The result is the process's exit status, so a build step that runs this program sees whatever
  // status the generator returns.
  return quon::args::write_generated_files(program, page, argc, argv);
}
