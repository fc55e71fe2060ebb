#pragma once

// The supervisor writes its state and its services' logs as the user it runs as (root, often):
// a file or directory there that someone else planted or may change would let them choose what
// runs or where a write lands. These are its rules for them, beside the directory rule of libs/env.

#include <sys/stat.h>

#include <optional>
#include <quon/env/error.hpp>
#include <quon/env/fd.hpp>
#include <string>

namespace quon::proc {

/// Why the file described by `st` must not be used, or nothing: it must be a regular file owned by
/// this process's user and not writable by its group or others. The text names `path`.
[[nodiscard]] std::optional<std::string> unsafe_private_file(const struct stat& st, const std::string& path);

/// Opens `name` in the directory `dir_fd` (or AT_FDCWD) with open(2)'s `flags`, never following a
/// symlink at the last step, and refuses what `unsafe_private_file` refuses. A FIFO or device
/// planted there is refused without blocking. Errors name `shown`: "X is a symbolic link; not
/// following it", "cannot open X: ...", and those of `unsafe_private_file`.
[[nodiscard]] env::Result<env::Fd> open_private_file(int dir_fd, const std::string& name,
                                                     const std::string& shown, int flags, mode_t mode = 0600);

/// Creates `dir` with its missing parents (mode 0700), then refuses it as libs/env's
/// `unsafe_private_dir` does. Errors name the directory and the reason.
[[nodiscard]] env::Result<void> make_private_dir(const std::string& dir);

}  // namespace quon::proc
