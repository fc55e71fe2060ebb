/*
 * Describes the server's command line as data: options with a placeholder, a help text and, for
 * some, a default. The environment is a parameter because it decides the defaults of --socket and
 * --data-dir: the server passes its own, the manual page one that gives shell words. Rules between
 * options, such as --listen needing --api-keys, are only mentioned in help texts; main enforces
 * them after parsing.
 */
#include "grammar.hpp"

#include <string>

#include "config.hpp"

namespace quon::server {

args::Program grammar(const env::Environment& env) {
  args::Program p;
  p.name = "quon_indexer_server";
  p.version = std::string(kVersion);
  p.about = "Quon Indexer search server \u2014 JSON-RPC 2.0 over HTTP on a Unix socket, Xapian storage";
  auto socket = args::valued("socket", "PATH", "Unix socket to listen on");
  socket.default_value = default_socket_path(env);
  auto data = args::valued("data-dir", "DIR", "Directory holding the databases");
  data.default_value = default_data_dir(env);
  auto timeout = args::valued("read-timeout", "SECONDS",
                              "Close a connection that takes longer than this to send a request");
  // A default is text, as if typed by the user. main reads it back with i64(), repeats the 30 as
  // its own fallback and checks the range of 1 to 86400, so a new default has to be changed in
  // both places.
  timeout.default_value = "30";
  timeout.kind = args::ValueKind::I64;
  auto listen = args::valued("listen", "HOST:PORT",
                             "Also serve JSON-RPC over HTTP on this TCP address (needs --api-keys)");
  auto keys = args::valued("api-keys", "FILE", "Keys of the TCP door, one \"KEY SCOPE\" a line (mode 0600)");
  auto cert = args::valued("tls-cert", "FILE", "TLS certificate chain (PEM) of the TCP door");
  auto key = args::valued("tls-key", "FILE", "TLS private key (PEM) of the TCP door");
  auto remote_ports =
      args::valued("remote-ports", "LO-HI",
                   "Serve each database's index to remote searchers (xapian-tcpsrv) on a port "
                   "of this range, on the --listen host");
  auto cluster = args::valued("cluster", "FILE",
                              "Be a router of the cluster this file describes (mode 0600): hold no "
                              "documents, answer through its nodes");
  // The list takes copies, so a change to one of these locals after this line would not reach the
  // program.
  p.root.options = {socket, data, timeout, listen, keys, cert, key, remote_ports, cluster};

  // A replica node: copies of a primary's databases, served read-only.
  auto replica_of = args::valued(
      "replica-of", "URL", "Be a read-only replica of the node whose TCP door is at URL (http://HOST:PORT)");
  auto replica_key =
      args::valued("replica-key-file", "FILE", "The key (search scope) shown to the primary's door");
  auto replicate_from =
      args::valued("replicate-from", "HOST:PORT", "The primary's xapian-replicate-server to copy from");
  p.root.options.insert(p.root.options.end(), {replica_of, replica_key, replicate_from});
  return p;
}

}  // namespace quon::server
