/*
 * Does the engine's file work through POSIX calls: private directories, whole-file reads, syncs,
 * and replacing a file so that a crash leaves the old or the new content. Failures return as io
 * errors with the path and the system's reason, except in disk_bytes, which just counts less.
 */
#include "quon/search_engine/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <quon/env/error.hpp>
#include <quon/env/fd.hpp>
#include <system_error>
#include <utility>

namespace quon::search_engine {

namespace fs = std::filesystem;

namespace {

EngineError os_error(const std::string& what, const fs::path& p, int err) {
  return EngineError{Errc::io, what + " " + p.string() + ": " + env::os_error(err)};
}

}  // namespace

Result<void> make_private_dirs(const fs::path& dir, std::string_view what) {
  fs::path made;
  // Grows the path one part at a time: "a/b" tries "a", then "a/b". Parts that exist are accepted
  // as they are, with their mode unchanged.
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return os_error("cannot create " + std::string(what), made, errno);
  }
  return {};
}

Result<void> fsync_dir(const fs::path& dir) {
  env::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return os_error("cannot sync", dir, errno);
  return {};
}

Result<void> fsync_file(const fs::path& path) {
  env::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return os_error("cannot sync", path, errno);
  return {};
}

Result<void> write_file_durably(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    env::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return os_error("cannot create", tmp, errno);
    // One write may take only part of the data, so the rest is tried again until none is left.
    while (!content.empty()) {
      const ssize_t n = ::write(fd.get(), content.data(), content.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error("cannot write", tmp, errno);
      }
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return os_error("cannot sync", tmp, errno);
    // Released first, so the descriptor is not closed a second time and the result of close can be
    // checked.
    if (::close(fd.release()) != 0) return os_error("cannot close", tmp, errno);
  }
  // Within one directory the rename swaps the files in one step, and only after the content is
  // synced.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error("cannot rename", tmp, errno);
  return fsync_dir(path.parent_path());
}

Result<std::string> read_file(const fs::path& path) {
  env::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error("cannot read", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A missing directory gives 0, and an error midway gives the sum so far.
std::uint64_t disk_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (it->is_regular_file(fe)) {
      auto size = it->file_size(fe);
      if (!fe) total += size;
    }
  }
  return total;
}

}  // namespace quon::search_engine
