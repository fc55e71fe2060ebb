/*
 * Declares the command line as an args::Program and turns the parser's matches into a typed Cli.
 * grammar() builds the tree of options, subcommands and positionals; parse() runs the parser over
 * it, passes an exit through unchanged and hands a match to to_cli(). to_cli() looks values up by
 * the same strings that grammar() declared, so renaming an option, positional or subcommand means
 * changing both places. Its own errors are status 2 exits for matches that do not fit the declared
 * commands.
 */
#include "grammar.hpp"

#include <quon/env/env.hpp>
#include <string_view>
#include <utility>

namespace quon::cli {

namespace {

using args::command;
using args::positional;

// A global option may also stand after a subcommand, as in `health --start`. The --socket option
// starts here too, and grammar() then gives it a value name and a default.
args::Opt global_flag(std::string name, std::string help) {
  auto o = args::flag(std::move(name), std::move(help));
  o.global = true;
  return o;
}

args::Command with_name(std::string name, std::string help) {
  auto c = command(std::move(name), std::move(help));
  c.positionals.reserve(1);
  c.positionals.push_back(positional("name", "Database name"));
  return c;
}

// The text goes to the exit's standard error part with its line feed; the standard output part
// stays empty.
args::Exit usage_error(std::string message) {
  return args::Exit{2, {}, "error: " + message + "\n"};
}

args::Exit missing_argument(std::string_view field) {
  return usage_error("the following required argument was not provided: " + std::string(field));
}

args::Exit missing_subcommand() {
  return usage_error("a subcommand is required but one was not provided");
}

args::Exit unknown_subcommand(std::string_view name) {
  return usage_error("the subcommand '" + std::string(name) + "' wasn't recognized");
}

// Takes one declared string argument into `out`; false (with `err` set) if the parser lacks it.
bool take(const args::Matches& m, std::string_view field, std::string& out, std::optional<args::Exit>& err) {
  auto v = m.value(field);
  if (!v) {
    // `err` is set on this path alone, so callers dereference it only after a false return.
    err = missing_argument(field);
    return false;
  }
  out = std::move(*v);
  return true;
}

}  // namespace

// With QUON_SOCKET_DIR=/run/q this gives /run/q/quon_indexer/rpc.sock.
std::string default_socket() {
  return env::server_socket(env::process_environment({"QUON_SOCKET_DIR", "HOME"}));
}

args::Program grammar(const std::string& socket_default) {
  args::Program p;
  p.name = "quon_indexer";
  p.version = "0.1.3";
  p.about = "Quon Indexer CLI \u2014 interact with the search server";

  auto& root = p.root;
  root.name = "quon_indexer";
  // Every list is sized up front: each run builds the grammar, and regrowing a list moves every
  // command already in it.
  root.options.reserve(3);
  // Health, ping, db, search and doc: raise the number when adding another.
  root.subcommands.reserve(5);
  root.options.push_back(global_flag("start", "Register all components with quon_proc and start them"));
  root.options.push_back(global_flag("stop", "Stop all components via quon_proc"));
  auto socket = global_flag("socket", "Server Unix socket path");
  socket.value_name = "SOCKET";
  // Because of this default, to_cli() finds a socket value even when the option is not given.
  socket.default_value = socket_default;
  root.options.push_back(std::move(socket));

  root.subcommands.push_back(command("health", "Check server health"));
  root.subcommands.push_back(command("ping", "Ping the server"));

  auto db = command("db", "Database operations");
  db.subcommand_required = true;
  // A bare `quon_indexer db` prints the help of db on standard error and ends with status 2.
  db.help_when_empty = true;
  db.subcommands.reserve(4);
  db.subcommands.push_back(command("list", "List all databases"));
  db.subcommands.push_back(with_name("create", "Create a database"));
  db.subcommands.push_back(with_name("delete", "Delete a database"));
  db.subcommands.push_back(with_name("info", "Show database info"));
  // Moved in last, since `db` is empty afterwards and later changes to it would not reach the
  // root.
  root.subcommands.push_back(std::move(db));

  auto search = command("search", "Search documents in a database");
  search.positionals.reserve(2);
  search.positionals.push_back(positional("db", "Database name"));
  search.positionals.push_back(positional("query", "Search query string"));
  args::Opt limit;
  limit.long_name = "limit";
  limit.short_name = 'l';
  limit.value_name = "LIMIT";
  limit.help = "Maximum number of results";
  // Given as text and read like a typed value; keep it equal to the initial value of
  // Search::limit.
  limit.default_value = "10";
  // Makes `-l ten` a usage error, while --limit=-3 is accepted and sent as it is.
  limit.kind = args::ValueKind::I64;
  search.options.push_back(std::move(limit));
  root.subcommands.push_back(std::move(search));

  auto doc = command("doc", "Document operations");
  doc.subcommand_required = true;
  doc.help_when_empty = true;
  auto add = command("add", "Add a document (JSON string)");
  add.positionals.reserve(2);
  add.positionals.push_back(positional("db", "Database name"));
  add.positionals.push_back(positional("doc", "Document as JSON string"));
  doc.subcommands.push_back(std::move(add));
  root.subcommands.push_back(std::move(doc));
  return p;
}

ParseOutcome parse(const args::Program& program, const std::vector<std::string>& arguments) {
  auto r = args::parse(program, arguments);
  if (auto* exit = std::get_if<args::Exit>(&r)) return std::move(*exit);
  return to_cli(std::get<args::Matches>(r));
}

std::string top_level_help(const args::Program& program) {
  // The empty path selects the root command rather than a subcommand.
  return args::render_help(program, {}, "quon_indexer");
}

ParseOutcome to_cli(const args::Matches& m) {
  Cli cli;
  cli.start = m.flag("start");
  cli.stop = m.flag("stop");
  auto socket = m.value("socket");
  if (!socket) return missing_argument("socket");
  cli.socket = std::move(*socket);
  // `command` stays empty here, which main_task() answers with the top-level help unless --start
  // or --stop was given.
  if (m.path.empty()) return cli;

  std::optional<args::Exit> err;
  const std::string& top = m.path[0];
  // A view into `m`, empty when the path has one element.
  const std::string_view sub = m.path.size() > 1 ? std::string_view(m.path[1]) : std::string_view();
  if (top == "health") {
    cli.command = Health{};
  } else if (top == "ping") {
    cli.command = Ping{};
  } else if (top == "db") {
    // Checked before `sub` is compared, so a lone `db` is reported as lacking a subcommand, not as
    // having an unknown one with an empty name.
    if (m.path.size() < 2) return missing_subcommand();
    std::string name;
    if (sub == "list") {
      cli.command = Db{DbList{}};
    } else if (sub == "create") {
      if (!take(m, "name", name, err)) return *err;
      cli.command = Db{DbCreate{std::move(name)}};
    } else if (sub == "delete") {
      if (!take(m, "name", name, err)) return *err;
      cli.command = Db{DbDelete{std::move(name)}};
    } else if (sub == "info") {
      if (!take(m, "name", name, err)) return *err;
      cli.command = Db{DbInfo{std::move(name)}};
    } else {
      return unknown_subcommand(sub);
    }
  } else if (top == "search") {
    Search s;
    // The || stops at the first missing argument, so the error names `db` when both are absent.
    if (!take(m, "db", s.db, err) || !take(m, "query", s.query, err)) return *err;
    const auto limit = m.i64("limit");
    if (!limit) return missing_argument("limit");
    s.limit = *limit;
    cli.command = std::move(s);
  } else if (top == "doc") {
    if (m.path.size() < 2) return missing_subcommand();
    if (sub != "add") return unknown_subcommand(sub);
    DocAdd a;
    if (!take(m, "db", a.db, err) || !take(m, "doc", a.doc, err)) return *err;
    cli.command = Doc{std::move(a)};
  } else {
    return unknown_subcommand(top);
  }
  return cli;
}

}  // namespace quon::cli
