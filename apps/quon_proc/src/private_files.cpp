/*
 * Vets files and directories that hold private data before the caller uses them.
 * unsafe_private_file judges a stat result alone; open_private_file opens first and then passes it
 * the fstat of the open descriptor, so the verdict is on the very file returned. make_private_dir
 * creates the path and then inspects it, because a directory that already existed counts as
 * success.
 */
#include "private_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <quon/env/private_dir.hpp>

#include "state_store.hpp"

namespace quon::proc {

namespace {

// The mask drops the file type bits, so st_mode 0100664 gives "0664".
std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

std::optional<std::string> unsafe_private_file(const struct stat& st, const std::string& path) {
  // Tested first for the clearer message; it can match only if `st` was taken without following
  // links.
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link; not following it";
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (st.st_uid != ::geteuid())
    return path + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
           std::to_string(::geteuid()) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return path + " is writable by its group or others (mode " + mode_text(st.st_mode) + ")";
  return std::nullopt;
}

env::Result<env::Fd> open_private_file(int dir_fd, const std::string& name, const std::string& shown,
                                       int flags, mode_t mode) {
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
  env::Fd fd(::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd.valid()) {
    // Saved before fstatat can overwrite errno.
    const int err = errno;
    struct stat st {};
    // O_NOFOLLOW makes openat fail on a symlink with a bare errno, so the name is inspected again
    // to give the real reason.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      if (auto problem = unsafe_private_file(st, shown)) return env::Error::with(*problem);
    }
    return env::Error::with("cannot open " + shown + ": " + env::os_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return env::Error::with("cannot stat " + shown + ": " + env::os_error(errno));
  if (auto problem = unsafe_private_file(st, shown)) return env::Error::with(*problem);
  // O_NONBLOCK was for the open alone; the caller gets a blocking descriptor.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return env::Error::with("cannot set up " + shown + ": " + env::os_error(errno));
  return fd;
}

env::Result<void> make_private_dir(const std::string& dir) {
  if (auto r = make_dirs(dir); !r) return r.error();
  if (auto problem = env::unsafe_private_dir(dir)) return env::Error::with(*problem);
  return {};
}

}  // namespace quon::proc
