/*
 * Tests a directory in a fixed order and returns the first objection found. The path is examined
 * twice: lstat describes a link itself, stat what it leads to.
 */
#include "quon/env/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "quon/env/error.hpp"

namespace quon::env {

namespace {

// Compares the effective user, the one the kernel uses for file access.
bool trusted(uid_t owner) {
  return owner == ::geteuid() || owner == 0;
}

std::string mode_text(mode_t mode) {
  char buf[8];
  // The mask drops the file type bits, so 040777 prints as "0777" and four digits always suffice.
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

std::optional<std::string> unsafe_private_dir(std::string_view dir) {
  const std::string path(dir);
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return path + ": " + os_error(errno);
  if (S_ISLNK(link.st_mode) && !trusted(link.st_uid))
    return path + " is a symlink owned by uid " + std::to_string(link.st_uid) + ", not by this user (uid " +
           std::to_string(::geteuid()) + ") or root";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + ": " + os_error(errno);
  if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
  if (!trusted(st.st_uid))
    return path + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
           std::to_string(::geteuid()) + ") or root";
  // Either bit is enough, and the sticky bit makes no exception: mode 1777 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return path + " is writable by its group or others (mode " + mode_text(st.st_mode) + ")";
  return std::nullopt;
}

}  // namespace quon::env
