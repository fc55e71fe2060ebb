#pragma once

// The rule for a directory that holds a program's private files (databases, sockets, state): a
// directory another user controls lets that user read or replace what the program keeps there.

#include <optional>
#include <string>
#include <string_view>

namespace quon::env {

/// Why `dir` must not hold private files, or nothing when it may: it must be a directory, owned
/// by this process's user or by root, not writable by its group or others, and when it is reached
/// through a symlink, that link must be owned by this user or root too. So must every directory
/// on the way to it from /, as written and as its links lead, and one of those that its group or
/// others may write to must be sticky (/tmp/x and $HOME/x pass, /srv/shared/x with /srv/shared
/// 0777 does not). The text names the path and the reason ("/srv/x is writable by its group or
/// others (mode 0777)", "/srv/a (on the way to /srv/a/x) is owned by uid 1001, ...").
[[nodiscard]] std::optional<std::string> unsafe_private_dir(std::string_view dir);

}  // namespace quon::env
