// Writes the shell completion scripts and the manual page of quon_indexer_server from its grammar,
// at build time. Nothing of it is part of quon_indexer_server itself.

#include <quon/args/generate.hpp>
#include <quon/env/env.hpp>
#include <quon/logging/logger.hpp>
#include <string>

#include "grammar.hpp"

// Builds its page from the same grammar the server parses its command line with, so options, help
// texts and defaults have a single source; only the prose below is written by hand. The exit
// status is whatever write_generated_files returns for the given arguments.
int main(int argc, char** argv) {
  // The defaults are computed from the environment at each start; the page says how.
  const auto program = quon::server::grammar(quon::env::defaults_in_shell_words());
  quon::args::ManPage page;
  // Adjacent literals are joined with nothing between them, so each piece that continues a
  // sentence ends in its own space; dropping one would fuse two words on the page. A paragraph
  // ends with "\n\n".
  page.description =
      "quon_indexer_server is the search server: it keeps one Xapian database per name under its data "
      "directory and serves them in JSON-RPC 2.0 over HTTP/1.1 on a Unix socket, POST /rpc for the methods "
      "and GET /metrics for the Prometheus text format. quon_indexer, quon_indexer_ctl and the admin web UI "
      "quon_indexer_ui are its clients; quon_proc usually runs it.\n\n"
      "It runs in the foreground and is ready when the socket accepts connections. Missing parent "
      "directories of the socket are made with mode 0700 and the socket has mode 0600; only peers with the "
      "server's user id, or root, are served. A socket directory another user could tamper with is "
      "refused, and so are a live server on the same socket and a path that is not a socket; a stale "
      "socket is replaced. It runs with umask 077, so everything it creates is its user's alone.\n\n"
      "With --listen HOST:PORT it also serves both over TCP, in TLS 1.2 or later with --tls-cert and "
      "--tls-key, to callers that send \"Authorization: Bearer KEY\" with a key of --api-keys: 401 without "
      "one (rpc.health needs none), JSON-RPC error -32003 for a method the key's scope (search, write or "
      "admin) does not cover.";
  // Pairs of a heading and its text. The texts repeat facts that are fixed in main.cpp and have to
  // follow them: the 1 s for searches still running is kStopGrace, status 2 is what main returns
  // for options that do not fit together, and status 1 is what serve returns when a step of the
  // start fails. The variable descriptions are taken from shared constants, turned into
  // std::string so that + can join them with the literals around them.
  page.sections = {
      {"ENVIRONMENT",
       std::string(quon::env::kServerSocketVariables) +
           "\n\nQUON_DATA_DIR: the default of --data-dir; without it, HOME (or /root) followed "
           "by /quon/var/data/quon_indexer.\n\n" +
           std::string(quon::logging::kLevelVariable) +
           " At debug, one line per request with its outcome and duration."},
      {"FILES",
       "SOCKET (--socket): the JSON-RPC socket, removed when the server stops.\n\n"
       "DATA_DIR (--data-dir): one directory per database, each with its write-ahead log in wal/. A data "
       "directory owned by another user, writable by its group or others, or inside a directory another "
       "user owns or may write to (unless sticky, as /tmp) is refused.\n\n"
       "DATA_DIR/.lock: held while the server runs; a second server on the same data directory exits 1.\n\n"
       "API_KEYS (--api-keys): one \"KEY SCOPE\" a line, # for comments; a regular file of the server's "
       "user that its group and others cannot read or write, read at start. Make a key with "
       "openssl rand -hex 32."},
      {"SIGNALS",
       "SIGTERM, SIGINT: stop accepting connections, close idle ones, finish the requests in flight "
       "(searches still running after 1 s are stopped), commit and close every database, remove the socket "
       "and exit 0."},
      {"EXIT STATUS",
       "0 after a stop by signal; 1 when the server cannot start (a refused socket or data directory, "
       "another server on either, a refused keys file, certificate or TCP address); 2 on a command-line "
       "usage error (also --listen without --api-keys)."},
      {"SEE ALSO", "quon_indexer(1), quon_indexer_ctl(1), quon_indexer_ui(1), quon_proc(1)"},
  };
  // Runs last because it takes the finished page along with the grammar; argc and argv are passed
  // through unread.
  return quon::args::write_generated_files(program, page, argc, argv);
}
