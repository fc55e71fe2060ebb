#pragma once

// Durable file operations: what a process needs so that a file it wrote survives a crash whole.
// Errors are Errc::io with the path and the system's description.

#include <cstdint>
#include <filesystem>
#include <quon/search_engine/error.hpp>
#include <string>
#include <string_view>

namespace quon::search_engine {

/// Makes `dir` and its missing parents, each with mode 0700; an existing directory is left as it is.
/// `what` names it in the error ("cannot create WHAT PATH: ...").
[[nodiscard]] Result<void> make_private_dirs(const std::filesystem::path& dir, std::string_view what);

/// Flushes `dir`'s entries (a create, rename or unlink in it) to disk.
[[nodiscard]] Result<void> fsync_dir(const std::filesystem::path& dir);

/// Flushes the regular file `path`'s data and size to disk.
[[nodiscard]] Result<void> fsync_file(const std::filesystem::path& path);

/// Replaces `path` with `content` (mode 0600): written to a temporary name, synced, renamed, and
/// the directory synced, so a reader sees the old file or the whole new one.
[[nodiscard]] Result<void> write_file_durably(const std::filesystem::path& path, std::string_view content);

/// The whole content of `path`.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

/// Total size of the regular files under `dir` (0 for what cannot be read).
[[nodiscard]] std::uint64_t disk_bytes(const std::filesystem::path& dir);

}  // namespace quon::search_engine
