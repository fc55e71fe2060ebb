#include "quon/env/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

std::string not_ours(uid_t owner) {
  return "owned by uid " + std::to_string(owner) + ", not by this user (uid " + std::to_string(::geteuid()) +
         ") or root";
}

// Whoever may rename an entry of a directory on the way can swap everything below it: every one
// must be this user's or root's, and one others may write to must be sticky (as /tmp), so that
// only an entry's owner may rename it. A symbolic link on the way must be ours or root's too.
std::optional<std::string> unsafe_parents(const std::string& path, const std::string& shown) {
  std::size_t pos = 0;
  while ((pos = path.find('/', pos + 1)) != std::string::npos) {
    if (path.find_first_not_of('/', pos) == std::string::npos) break;  // the directory itself
    const std::string parent = path.substr(0, pos);
    const std::string where = parent + " (on the way to " + shown + ")";
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0) return where + ": " + os_error(errno);
    if (S_ISLNK(st.st_mode)) {
      if (!trusted(st.st_uid)) return where + " is a symlink " + not_ours(st.st_uid);
      if (::stat(parent.c_str(), &st) != 0) return where + ": " + os_error(errno);
    }
    if (!trusted(st.st_uid)) return where + " is " + not_ours(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
      return where + " is writable by its group or others and not sticky (mode " + mode_text(st.st_mode) +
             ")";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unsafe_private_dir(std::string_view dir) {
  const std::string path(dir);
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return path + ": " + os_error(errno);
  if (S_ISLNK(link.st_mode) && !trusted(link.st_uid)) return path + " is a symlink " + not_ours(link.st_uid);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + ": " + os_error(errno);
  if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
  if (!trusted(st.st_uid)) return path + " is " + not_ours(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return path + " is writable by its group or others (mode " + mode_text(st.st_mode) + ")";

  // The way as written (its links included), then the way the links lead to.
  std::string absolute = path;
  if (!absolute.starts_with('/')) {
    const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return path + ": cannot tell the current directory: " + os_error(errno);
    absolute = std::string(cwd.get()) + "/" + absolute;
  }
  if (auto problem = unsafe_parents(absolute, path)) return problem;
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return path + ": " + os_error(errno);
  return unsafe_parents(real.get(), path);
}

}  // namespace quon::env
