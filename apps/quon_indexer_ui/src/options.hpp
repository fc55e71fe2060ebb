#pragma once

#include <cstdint>
#include <optional>
#include <quon/args/args.hpp>
#include <quon/env/env.hpp>
#include <quon/env/error.hpp>
#include <quon/logging/logger.hpp>
#include <string>
#include <string_view>

namespace quon::ui {

inline constexpr std::string_view kVersion = "0.1.3";

/// An address the HTTP listener binds: a numeric IPv4 or IPv6 address and a port (0: any free one).
struct ListenAddress {
  std::string host;  ///< without brackets, e.g. "127.0.0.1" or "::1"
  std::uint16_t port = 0;
  bool ipv6 = false;

  /// "127.0.0.1:7780" or "[::1]:7780" with `port` in place of the bound port.
  [[nodiscard]] std::string authority(std::uint16_t port) const;
  [[nodiscard]] bool loopback() const;
};

/// Start-up failures (bad options, unreadable state, an address that cannot be bound) are messages.
using Error = env::Error;
template <class T>
using Result = env::Result<T>;

/// Parses "ADDR:PORT" ("[V6]:PORT" for IPv6). Names are refused: a listener binds a numeric address.
[[nodiscard]] Result<ListenAddress> parse_listen(std::string_view text);

/// Everything the program runs with, after the grammar and the environment.
struct Options {
  std::string socket;         ///< the JSON-RPC socket (rpc.health)
  std::string server_socket;  ///< the search server's socket
  ListenAddress listen;
  std::string state_dir;  ///< holds the access token
  bool allow_remote = false;
  bool print_url = false;
  logging::LevelChoice log_level;  ///< from QUON_LOG
};

/// The command-line grammar; defaults shown in the help come from `env`.
[[nodiscard]] args::Program grammar(const env::Environment& env);

/// Options from a successful parse and the environment. Errors: a bad --listen, a non-loopback
/// address without --allow-remote.
[[nodiscard]] Result<Options> make_options(const args::Matches& matches, const env::Environment& env);

/// The command that prints this UI's access link, as its user would type it: `program` (the name
/// when it is found on PATH, else the executable's path) with --print-url, and the --state-dir and
/// --listen (with the bound port) this run differs in from `env`'s defaults. Arguments that need it
/// are quoted for a POSIX shell.
[[nodiscard]] std::string link_command(const Options& o, std::uint16_t bound_port,
                                       const env::Environment& env, const std::string& program);

/// "quon_indexer_ui" when that name on `path_var` (a PATH value) is the executable `exe`, else `exe`.
[[nodiscard]] std::string program_name(const std::string& exe, std::string_view path_var);

}  // namespace quon::ui
