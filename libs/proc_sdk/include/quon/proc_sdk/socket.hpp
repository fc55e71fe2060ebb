#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quon::proc_sdk {

/// A snapshot of environment variables as raw bytes (name -> value); absent names are unset.
using Environment = std::map<std::string, std::string, std::less<>>;

/// The variables among `names` that are present in the process environment.
[[nodiscard]] Environment process_environment(std::initializer_list<std::string_view> names);

/// The value of `name` when it is present and valid UTF-8; a value that is not UTF-8 counts as unset.
[[nodiscard]] std::optional<std::string> env_text(const Environment& env, std::string_view name);

/// `base` joined with `part` by the filesystem rule: one "/" between them unless `base` is empty
/// or already ends with "/"; a `part` that begins with "/" replaces `base`.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view part);

// Paths are kept as text: std::filesystem would pull iostreams and locales into every program
// that links this library, a measurable cost on each short CLI run.

/// Where the supervisor's socket is: QUON_PROC_SOCKET as is; else QUON_SOCKET_DIR, or HOME (or
/// "/tmp") joined with "quon/var/sockets", joined with "quon_proc/rpc.sock". Never fails.
[[nodiscard]] std::string default_path(const Environment& env);

/// `default_path` over the process environment.
[[nodiscard]] std::string default_path();

}  // namespace quon::proc_sdk
