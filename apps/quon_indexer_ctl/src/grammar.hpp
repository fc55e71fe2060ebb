#pragma once

#include <cstdint>
#include <optional>
#include <quon/args/args.hpp>
#include <quon/search_engine/limits.hpp>
#include <string>
#include <variant>
#include <vector>

namespace quon::ctl {

/// Most documents per doc.add_batch request unless --batch-size says otherwise.
inline constexpr std::int64_t kDefaultBatchDocs = 1000;
/// Most bytes of documents per request unless --batch-bytes says otherwise (the server takes 32 MiB).
inline constexpr std::int64_t kDefaultBatchBytes = 4 << 20;
/// Largest --batch-bytes: a request must stay under the server's 32 MiB body limit.
inline constexpr std::int64_t kMaxBatchBytes = 30 << 20;
/// Largest --batch-size: the server takes at most 100000 documents per batch.
inline constexpr std::int64_t kMaxBatchDocs = 100000;

/// Most shards a database can have: the engine's limit.
inline constexpr std::int64_t kMaxShards = search_engine::kMaxShards;

struct Import {
  std::string db;
  std::string file;  ///< "-": standard input
  bool create = false;
  std::optional<std::string> schema;  ///< schema file for --create
  bool progress = false;              ///< --progress: even when stderr is not a terminal
  std::int64_t batch_docs = kDefaultBatchDocs;
  std::int64_t batch_bytes = kDefaultBatchBytes;
};
struct Export {
  std::string db;
  std::string file;  ///< "-": standard output
};
struct Get {
  std::string db;
  std::string id;
};
struct Delete {
  std::string db;
  std::vector<std::string> ids;
};
struct Create {
  std::string db;
  std::optional<std::string> schema;                  ///< absent: the default schema
  std::optional<std::int64_t> shards = std::nullopt;  ///< absent: the server's default
};
struct Compact {
  std::string db;
};
/// Prints a database's search settings, or with `set` replaces them with the file's first.
struct Settings {
  std::string db;
  std::optional<std::string> set;  ///< settings file (JSON); "-": standard input
};
/// A directory as the server takes it: a plain name (under its data directory's snapshots/) or
/// an absolute path (a relative path with a '/' is made absolute here).
struct Snapshot {
  std::string db;
  std::string dir;
};
struct Restore {
  std::string dir;
  std::optional<std::string> as;  ///< absent: the name the snapshot was taken from
};
/// Lines `logs` shows unless -n says otherwise.
inline constexpr std::int64_t kDefaultLogLines = 20;
/// Most lines `logs -n` asks the supervisor for.
inline constexpr std::int64_t kMaxLogLines = 10000;

/// Where `status` and `logs` find the supervisor and the admin UI.
struct SupervisorSockets {
  std::string proc_socket;
  std::string ui_socket;
};

struct Status {
  bool json = false;  ///< --json: the report as one JSON object
  SupervisorSockets sockets;
};
struct Logs {
  std::optional<std::string> component;  ///< absent: every component
  std::int64_t lines = kDefaultLogLines;
  bool follow = false;  ///< -f: go on printing what is appended
  SupervisorSockets sockets;
};
using Command =
    std::variant<Import, Export, Get, Delete, Create, Compact, Settings, Snapshot, Restore, Status, Logs>;

/// The parsed command line.
struct Cli {
  std::string socket;
  Command command;
};

/// The defaults the environment gives: the server's socket (--socket), the supervisor's
/// (--proc-socket) and the admin UI's.
struct Defaults {
  std::string socket;
  SupervisorSockets supervisor;
};

/// The grammar, with `socket_default` shown as the default of --socket and `proc_socket_default`
/// as that of --proc-socket.
[[nodiscard]] args::Program grammar(const std::string& socket_default,
                                    const std::string& proc_socket_default = {});

/// A filled `Cli`, or how the process ends instead (help, version, usage error).
using ParseOutcome = std::variant<Cli, args::Exit>;

/// Parses `argv` (argv[0] stands for the program) against `grammar(socket_default)`.
[[nodiscard]] ParseOutcome parse(const std::vector<std::string>& argv, const std::string& socket_default);
/// The same with every default given.
[[nodiscard]] ParseOutcome parse(const std::vector<std::string>& argv, const Defaults& defaults);

}  // namespace quon::ctl
