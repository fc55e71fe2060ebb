#pragma once

#include <cstdint>
#include <optional>
#include <quon/args/args.hpp>
#include <string>
#include <variant>
#include <vector>

namespace quon::cli {

struct DbList {};
struct DbCreate {
  std::string name;
};
struct DbDelete {
  std::string name;
};
struct DbInfo {
  std::string name;
};
using DbCommands = std::variant<DbList, DbCreate, DbDelete, DbInfo>;

struct DocAdd {
  std::string db;
  std::string doc;  ///< unparsed: the handler reads it as JSON
};
using DocCommands = std::variant<DocAdd>;

struct Health {};
struct Ping {};
struct Db {
  DbCommands command;
};
struct Search {
  std::string db;
  std::string query;
  std::int64_t limit = 10;
};
struct Doc {
  DocCommands command;
};
using Commands = std::variant<Health, Ping, Db, Search, Doc>;

/// The parsed command line.
struct Cli {
  bool start = false;
  bool stop = false;
  std::string socket;  ///< always filled: given, or the computed default
  std::optional<Commands> command;
};

/// The default server socket, `env::server_socket` over the process environment. A run builds the
/// grammar once, so it is computed once.
[[nodiscard]] std::string default_socket();

/// The declared grammar, with `socket_default` shown as the default of --socket.
[[nodiscard]] args::Program grammar(const std::string& socket_default);

/// A filled `Cli`, or how the process ends instead (help, version, usage error).
using ParseOutcome = std::variant<Cli, args::Exit>;

/// Parses `arguments` (the first stands for the program name) against `program`.
[[nodiscard]] ParseOutcome parse(const args::Program& program, const std::vector<std::string>& arguments);

/// The top-level help screen exactly as --help shows it, with "quon_indexer" in the usage line.
[[nodiscard]] std::string top_level_help(const args::Program& program);

/// Maps the parser's result to `Cli`; a missing argument or subcommand, or an undeclared
/// subcommand, becomes the parser's usage error (status 2).
[[nodiscard]] ParseOutcome to_cli(const args::Matches& m);

}  // namespace quon::cli
