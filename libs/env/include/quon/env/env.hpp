#pragma once

// Every rule that turns the environment into a path or an address, in one place. Two families
// live here and differ on purpose:
//  - the search server's family (socket_dir, server_socket, ui_socket and the data directories)
//    appends by plain concatenation, so a directory ending in "/" gives a doubled slash, and
//    falls back to "/root" when HOME is unset;
//  - the supervisor's family (proc_socket) joins by the filesystem rule (join_path) and falls
//    back to "/tmp".
// In both, a variable whose value is not valid UTF-8 counts as unset, and a set but empty value
// is used as it is.
// Paths are kept as text: std::filesystem would pull iostreams and locales into every program,
// a measurable cost on each short CLI run.

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quon::env {

/// A snapshot of environment variables as raw bytes (name -> value); absent names are unset.
using Environment = std::map<std::string, std::string, std::less<>>;

/// The whole process environment.
[[nodiscard]] Environment process_environment();

/// The variables among `names` that are present in the process environment.
[[nodiscard]] Environment process_environment(std::initializer_list<std::string_view> names);

/// The value of `name` when it is present and valid UTF-8; a value that is not UTF-8 counts as unset.
[[nodiscard]] std::optional<std::string> env_text(const Environment& env, std::string_view name);

/// `base` joined with `part` by the filesystem rule: one "/" between them unless `base` is empty
/// or already ends with "/"; a `part` that begins with "/" replaces `base`.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view part);

/// The search server's socket directory: QUON_SOCKET_DIR as is, else HOME (or "/root") +
/// "/quon/var/sockets".
[[nodiscard]] std::string socket_dir(const Environment& env);

/// `socket_dir` + "/quon_indexer/rpc.sock": the search server's socket, the CLI's --socket default.
[[nodiscard]] std::string server_socket(const Environment& env);

/// `server_socket` as a manual page shows the --socket default: the same rule in shell words.
inline constexpr std::string_view kServerSocketInShell =
    "${QUON_SOCKET_DIR:-${HOME:-/root}/quon/var/sockets}/quon_indexer/rpc.sock";

/// `server_socket`'s variables as a manual page's ENVIRONMENT section describes them.
inline constexpr std::string_view kServerSocketVariables =
    "QUON_SOCKET_DIR: the directory of the server socket; the default of --socket is this directory "
    "followed by /quon_indexer/rpc.sock.\n\n"
    "HOME: without QUON_SOCKET_DIR, the socket directory is HOME (or /root) followed by /quon/var/sockets.";

/// `socket_dir` + "/quon_indexer/ui.sock": the admin UI's socket.
[[nodiscard]] std::string ui_socket(const Environment& env);

/// The supervisor's socket: QUON_PROC_SOCKET as is; else QUON_SOCKET_DIR, or HOME (or "/tmp")
/// joined with "quon/var/sockets"; then joined with "quon_proc" and "rpc.sock".
[[nodiscard]] std::string proc_socket(const Environment& env);

/// The search server's data directory: QUON_DATA_DIR, else HOME (or "/root") +
/// "/quon/var/data/quon_indexer".
[[nodiscard]] std::string server_data_dir(const Environment& env);

/// The supervisor's state directory: QUON_PROC_STATE_DIR, else HOME (or "/root") +
/// "/quon/var/data/quon_proc".
[[nodiscard]] std::string proc_state_dir(const Environment& env);

/// The admin UI's state directory: QUON_UI_STATE_DIR, else HOME (or "/root") +
/// "/quon/var/data/quon_indexer_ui".
[[nodiscard]] std::string ui_state_dir(const Environment& env);

/// Where the admin UI listens for browsers: QUON_UI_LISTEN, else "127.0.0.1:7780".
[[nodiscard]] std::string ui_listen(const Environment& env);

/// Each variable the rules above read first, bound to its own rule in shell words, e.g.
/// QUON_DATA_DIR = "${QUON_DATA_DIR:-${HOME:-/root}/quon/var/data/quon_indexer}": given it, every
/// rule above returns the shell expression of its default, which is how a manual page shows it.
/// (The shell's ":-" also takes an empty value for unset; the rules use an empty value as it is.)
[[nodiscard]] Environment defaults_in_shell_words();

}  // namespace quon::env
