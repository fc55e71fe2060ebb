/*
 * Finds the current user's other processes that hold given Unix socket paths or listen on given
 * TCP ports, using the kernel's tables under /proc. The work has two steps: a path or port is
 * turned into socket inodes, then those inodes are looked for among the open descriptors of each
 * process. The table parsers take plain text and touch no files. What cannot be read is skipped
 * silently, so an empty result may also mean that /proc was not readable.
 */
#include "kill_other.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <quon/env/fd.hpp>

namespace quon::proc {

namespace {

// Splits one line into whitespace-separated fields; the last field keeps its inner spaces
// when `rest_from` is reached.
std::vector<std::string_view> fields(std::string_view line, std::size_t rest_from) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    // With rest_from 7, the eighth field takes the rest of the line, so a socket path with spaces
    // stays whole. A value above the number of fields, such as 100, turns this off.
    if (out.size() == rest_from) {
      out.push_back(line.substr(i));
      break;
    }
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Hands out views into text, so they are valid only as long as it is. A last line without a
// newline is still delivered, and a trailing newline adds no empty line.
template <class F>
void each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The whole text has to be a number: an empty string, "12a" or an overflow gives false. out may
// already have been changed when that happens, as "12a" leaves 12 in it.
bool parse_u64(std::string_view s, std::uint64_t& out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string read_proc_file(const char* path) {
  env::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string out;
  char buf[65536];
  // Reads in a loop until the end because files in /proc do not report their real size.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::set<std::uint64_t> unix_socket_inodes(std::string_view text, std::string_view path) {
  // "Num RefCount Protocol Flags Type St Inode Path"
  std::set<std::uint64_t> out;
  each_line(text, [&](std::string_view line) {
    auto f = fields(line, 7);
    // Sockets without a path have only seven fields and drop out here.
    if (f.size() < 8 || f[7] != path) return;
    std::uint64_t inode = 0;
    if (parse_u64(f[6], inode)) out.insert(inode);
  });
  return out;
}

std::set<std::uint64_t> tcp_listener_inodes(std::string_view text, std::int64_t port, uid_t uid) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
  std::set<std::uint64_t> out;
  each_line(text, [&](std::string_view line) {
    auto f = fields(line, 100);
    if (f.size() < 10 || f[3] != "0A") return;  // 0A: LISTEN
    const auto colon = f[1].rfind(':');
    std::uint64_t p = 0, owner = 0, inode = 0;
    // The port is hexadecimal: "0100007F:1E64" gives 1E64, which is 7780.
    if (colon == std::string_view::npos || !parse_u64(f[1].substr(colon + 1), p, 16)) return;
    if (!parse_u64(f[7], owner) || !parse_u64(f[9], inode)) return;
    if (static_cast<std::int64_t>(p) == port && owner == uid) out.insert(inode);
  });
  return out;
}

std::vector<pid_t> processes_holding(const std::set<std::uint64_t>& inodes, uid_t uid) {
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    std::uint64_t pid = 0;
    // Names that are not numbers, such as "self" or "net", are not processes. The calling process
    // is left out too, so it never finds itself.
    if (!parse_u64(e->d_name, pid) || static_cast<pid_t>(pid) == self) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    struct stat st {};
    // A process may end between the listing and this call; it is then skipped like one of another
    // user.
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
    const std::string fd_dir = base + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    bool holds = false;
    while (dirent* fe = ::readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fd_dir + "/" + fe->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view t(target, static_cast<std::size_t>(n));
      // "socket:[12345]"
      if (!t.starts_with("socket:[") || !t.ends_with(']')) continue;
      std::uint64_t inode = 0;
      // Cuts off the 8-character prefix and the closing bracket: "socket:[12345]" has 14
      // characters, and 14 - 9 leaves the 5 digits.
      if (parse_u64(t.substr(8, t.size() - 9), inode) && inodes.contains(inode)) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<pid_t> find_listeners(const std::vector<std::string>& sockets,
                                  const std::vector<std::int64_t>& ports) {
  std::set<std::uint64_t> inodes;
  const uid_t uid = ::geteuid();
  if (!sockets.empty()) {
    const std::string text = read_proc_file("/proc/net/unix");
    for (const auto& s : sockets) inodes.merge(unix_socket_inodes(text, s));
  }
  if (!ports.empty()) {
    // A socket listening on IPv6 is listed only in tcp6, even when it accepts IPv4 connections as
    // well, so both tables are needed.
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      const std::string text = read_proc_file(file);
      for (auto p : ports) inodes.merge(tcp_listener_inodes(text, p, uid));
    }
  }
  return processes_holding(inodes, uid);
}

}  // namespace quon::proc
