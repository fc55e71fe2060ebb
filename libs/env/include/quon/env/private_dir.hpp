#pragma once

// The rule for a directory that holds a program's private files (databases, sockets, state): a
// directory another user controls lets that user read or replace what the program keeps there.

#include <optional>
#include <string>
#include <string_view>

namespace quon::env {

/// Why `dir` must not hold private files, or nothing when it may: it must be a directory, owned
/// by this process's user or by root, not writable by its group or others, and when it is reached
/// through a symlink, that link must be owned by this user or root too. The text names the path
/// and the reason ("/srv/x is writable by its group or others (mode 0777)").
[[nodiscard]] std::optional<std::string> unsafe_private_dir(std::string_view dir);

}  // namespace quon::env
