/*
 * Declares the tool's command line and turns an argv into a typed `Cli` or an early exit. Both
 * `parse` overloads end in the same path: `grammar` builds the program description, `args::parse`
 * matches argv against it, and the first path element picks which `Command` alternative is filled.
 * The two halves are tied only by strings, so an option, operand or subcommand renamed in
 * `grammar` must be renamed in `parse` too. Ranges and rules between options are checked after
 * matching, and break off with exit code 2.
 */
#include "grammar.hpp"

#include <filesystem>
#include <utility>

namespace quon::ctl {

namespace {

using args::flag;
using args::positional;
using args::valued;

// Leaves an omitted operand absent instead of giving it a default here; `parse` then fills in "-",
// so omitting the file and typing "-" come out the same.
args::Positional optional_file(std::string help) {
  auto p = positional("file", std::move(help));
  p.required = false;
  return p;
}

// The default is kept as text for the grammar, while `parse` falls back to the same constant
// through `value_or`; change both together. No range is attached here: `check_bound` does that
// once the value is parsed.
args::Opt number(std::string name, std::string value_name, std::string help, std::int64_t def) {
  auto o = valued(std::move(name), std::move(value_name), std::move(help));
  o.kind = args::ValueKind::I64;
  o.default_value = std::to_string(def);
  return o;
}

// `db` goes in first, so operands added later follow it, as in `get <db> <id>`. Commands without a
// database operand build `args::Command` directly.
args::Command command(std::string name, std::string help) {
  args::Command c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.positionals.push_back(positional("db", "Database name"));
  return c;
}

args::Exit usage_error(const std::string& message, const std::string& command) {
  return args::Exit{
      2,
      {},
      "error: " + message + "\n\nFor more information, try 'quon_indexer_ctl " + command + " --help'.\n"};
}

// A bound must be at least 1 and within what the server takes.
std::optional<args::Exit> check_bound(std::int64_t v, std::int64_t max, const std::string& option,
                                      const std::string& command) {
  // Both ends are inclusive and nullopt means accepted, so callers return early when they get a
  // value. For `--batch-size`, 1 and 100000 pass, while 0 gives "must be 1 to 100000".
  if (v >= 1 && v <= max) return std::nullopt;
  return usage_error(
      "invalid value '" + std::to_string(v) + "' for '--" + option + "': must be 1 to " + std::to_string(max),
      command);
}

// The server resolves a plain name itself; a path is made absolute here, against the caller's
// working directory, as a shell user means it.
std::string server_dir(const std::string& dir) {
  // "snap" and "/data/snap" pass unchanged, as does an empty string; only something like "./snap"
  // goes on to be resolved.
  if (dir.find('/') == std::string::npos || dir.starts_with('/')) return dir;
  std::error_code ec;
  // The `error_code` overload keeps a failed lookup of the working directory from throwing; the
  // path then goes out as typed.
  const auto abs = std::filesystem::absolute(dir, ec);
  // Normalising works on the text alone, so the target need not exist and symlinks are not
  // followed: from /a/x, "../b/./c" becomes /a/b/c.
  return ec ? dir : abs.lexically_normal().string();
}

}  // namespace

args::Program grammar(const std::string& socket_default, const std::string& proc_socket_default) {
  args::Program p;
  p.name = "quon_indexer_ctl";
  p.version = "0.1.3";
  p.about =
      "Quon Indexer control \u2014 import, export, get and delete documents, create and compact databases";

  auto& root = p.root;
  root.name = p.name;
  root.subcommand_required = true;
  root.help_when_empty = true;
  auto socket = valued("socket", "SOCKET", "Server Unix socket path");
  // Declared once on the root because `parse` reads it whatever the subcommand is.
  socket.global = true;
  socket.default_value = socket_default;
  root.options.push_back(std::move(socket));

  auto import = command("import", "Import documents (NDJSON, or one JSON array) into a database");
  import.positionals.push_back(optional_file("Input file; - or none reads standard input"));
  import.options.push_back(
      flag("create", "Create the database first; one already there with the same schema is used"));
  import.options.push_back(
      valued("schema", "FILE", "Schema (JSON) of the database --create makes; else the default schema"));
  import.options.push_back(flag("progress", "Show progress even when standard error is not a terminal"));
  import.options.push_back(number("batch-size", "DOCS", "Most documents per request", kDefaultBatchDocs));
  import.options.push_back(
      number("batch-bytes", "BYTES", "Most bytes of documents per request", kDefaultBatchBytes));
  root.subcommands.push_back(std::move(import));

  auto exp = command("export", "Write every document of a database as NDJSON");
  exp.positionals.push_back(optional_file("Output file; - or none writes standard output"));
  root.subcommands.push_back(std::move(exp));

  auto get = command("get", "Show one document");
  get.positionals.push_back(positional("id", "Document id"));
  root.subcommands.push_back(std::move(get));

  auto del = command("delete", "Delete documents by id");
  auto ids = positional("id", "Document ids");
  // Several ids may follow, so `parse` collects them with `all("id")`, where `get` reads a single
  // `value("id")`.
  ids.many = true;
  del.positionals.push_back(std::move(ids));
  root.subcommands.push_back(std::move(del));

  auto create = command("create", "Create a database");
  create.options.push_back(valued("schema", "FILE", "Schema (JSON); else the default schema"));
  // Not built with `number`, which would always set a default: absence has to reach
  // `Create::shards` as nullopt for the server to choose.
  auto shards = valued("shards", "N", "Shards of the index (1 to 8); else the server chooses");
  shards.kind = args::ValueKind::I64;
  create.options.push_back(std::move(shards));
  root.subcommands.push_back(std::move(create));

  root.subcommands.push_back(command("compact", "Compact the index of a database into less disk space"));

  auto settings = command("settings", "Show a database's search settings, or replace them with --set");
  settings.options.push_back(valued(
      "set", "FILE", "Settings (JSON; - reads standard input) to replace them with, whole; then shown"));
  root.subcommands.push_back(std::move(settings));

  auto snapshot = command("snapshot", "Write a consistent copy of a database while it serves");
  snapshot.positionals.push_back(positional(
      "dir", "A name (under the server's data directory's snapshots/) or a path that does not exist yet"));
  root.subcommands.push_back(std::move(snapshot));

  // Starts from a bare command since there is no database operand: the new name comes from `--as`
  // or from the snapshot.
  args::Command restore;
  restore.name = "restore";
  restore.help = "Copy a snapshot into the server as a new database and open it";
  restore.positionals.push_back(positional("dir", "The snapshot: a name under snapshots/, or its path"));
  restore.options.push_back(valued("as", "NAME", "Name of the new database; else the one it was taken from"));
  root.subcommands.push_back(std::move(restore));

  // The supervisor's side: no database, a socket of its own.
  auto proc_socket = [&] {
    // Makes a fresh option per call, as `status` and `logs` each take their own. An empty default
    // is not declared at all.
    auto o = valued("proc-socket", "SOCKET", "Supervisor (quon_proc) Unix socket path");
    if (!proc_socket_default.empty()) o.default_value = proc_socket_default;
    return o;
  };
  args::Command status;
  status.name = "status";
  status.help =
      "Show the supervised components (state, pid, restarts, uptime, failure reason), the server's "
      "and the UI's health and the databases";
  status.options.push_back(flag("json", "Print the report as one JSON object"));
  status.options.push_back(proc_socket());
  root.subcommands.push_back(std::move(status));

  args::Command logs;
  logs.name = "logs";
  logs.help = "Show the last lines of the components' logs, kept by the supervisor";
  auto component = positional("component", "server, ui, or a component's full name; else every component");
  component.required = false;
  logs.positionals.push_back(std::move(component));
  auto lines = number("lines", "N", "Lines to show from the end of each log", kDefaultLogLines);
  lines.short_name = 'n';
  logs.options.push_back(std::move(lines));
  auto follow = flag("follow", "Go on printing lines as they are appended (until interrupted)");
  follow.short_name = 'f';
  logs.options.push_back(std::move(follow));
  logs.options.push_back(proc_socket());
  root.subcommands.push_back(std::move(logs));
  return p;
}

// Leaves both supervisor sockets empty, so `status` and `logs` have a supervisor path only if
// `--proc-socket` is given.
ParseOutcome parse(const std::vector<std::string>& argv, const std::string& socket_default) {
  return parse(argv, Defaults{socket_default, {}});
}

ParseOutcome parse(const std::vector<std::string>& argv, const Defaults& defaults) {
  const std::string& socket_default = defaults.socket;
  auto r = args::parse(grammar(socket_default, defaults.supervisor.proc_socket), argv);
  if (auto* exit = std::get_if<args::Exit>(&r)) return std::move(*exit);
  const args::Matches& m = std::get<args::Matches>(r);
  Cli cli;
  cli.socket = m.value("socket").value_or(socket_default);
  // `m` and `name` refer into `r`, which must outlive them. `at(0)` counts on the root requiring a
  // subcommand.
  const std::string& name = m.path.at(0);
  std::string db = m.value("db").value_or("");
  // Starting from the defaults carries `ui_socket` through, which has no option of its own; only
  // `proc_socket` can be overridden.
  SupervisorSockets sockets = defaults.supervisor;
  if (auto s = m.value("proc-socket")) sockets.proc_socket = *s;
  if (name == "status") {
    cli.command = Status{m.flag("json"), std::move(sockets)};
  } else if (name == "logs") {
    Logs l;
    l.component = m.value("component");
    l.lines = m.i64("lines").value_or(kDefaultLogLines);
    l.follow = m.flag("follow");
    l.sockets = std::move(sockets);
    if (auto e = check_bound(l.lines, kMaxLogLines, "lines", name)) return *e;
    cli.command = std::move(l);
  } else if (name == "import") {
    Import i;
    i.db = std::move(db);
    i.file = m.value("file").value_or("-");
    i.create = m.flag("create");
    i.schema = m.value("schema");
    i.progress = m.flag("progress");
    i.batch_docs = m.i64("batch-size").value_or(kDefaultBatchDocs);
    i.batch_bytes = m.i64("batch-bytes").value_or(kDefaultBatchBytes);
    // Checked before the bounds, so with both mistakes on one command line this is the one
    // reported.
    if (i.schema && !i.create) return usage_error("'--schema' is used only with '--create'", name);
    if (auto e = check_bound(i.batch_docs, kMaxBatchDocs, "batch-size", name)) return *e;
    // The limit is 30 MiB, so 31457280 passes and 31457281 is refused, leaving 2 MiB below the
    // server's body limit for the rest of the request.
    if (auto e = check_bound(i.batch_bytes, kMaxBatchBytes, "batch-bytes", name)) return *e;
    cli.command = std::move(i);
  } else if (name == "export") {
    cli.command = Export{std::move(db), m.value("file").value_or("-")};
  } else if (name == "get") {
    cli.command = Get{std::move(db), m.value("id").value_or("")};
  } else if (name == "delete") {
    cli.command = Delete{std::move(db), m.all("id")};
  } else if (name == "compact") {
    cli.command = Compact{std::move(db)};
  } else if (name == "settings") {
    cli.command = Settings{std::move(db), m.value("set")};
  } else if (name == "snapshot") {
    cli.command = Snapshot{std::move(db), server_dir(m.value("dir").value_or(""))};
  } else if (name == "restore") {
    cli.command = Restore{server_dir(m.value("dir").value_or("")), m.value("as")};
  } else {
    // `create` is handled as the remaining case, so a subcommand added to `grammar` without its
    // own branch above would end up here.
    Create c{std::move(db), m.value("schema"), m.i64("shards")};
    // Checked only when given: an explicit 0 is an error, not another way to ask for the server's
    // choice.
    if (c.shards) {
      if (auto e = check_bound(*c.shards, kMaxShards, "shards", name)) return *e;
    }
    cli.command = std::move(c);
  }
  return cli;
}

}  // namespace quon::ctl
