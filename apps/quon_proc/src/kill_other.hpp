#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quon::proc {

/// Socket inodes bound to the Unix socket `path`, from the text of /proc/net/unix.
[[nodiscard]] std::set<std::uint64_t> unix_socket_inodes(std::string_view proc_net_unix,
                                                         std::string_view path);

/// Inodes of TCP sockets listening on `port` and owned by `uid`, from the text of /proc/net/tcp or tcp6.
[[nodiscard]] std::set<std::uint64_t> tcp_listener_inodes(std::string_view proc_net_tcp, std::int64_t port,
                                                          uid_t uid);

/// Processes owned by `uid` (other than this one) that hold a descriptor on one of `inodes`,
/// found through /proc/PID/fd.
[[nodiscard]] std::vector<pid_t> processes_holding(const std::set<std::uint64_t>& inodes, uid_t uid);

/// The processes of this user listening on the Unix socket `path` or the TCP `ports`.
[[nodiscard]] std::vector<pid_t> find_listeners(const std::vector<std::string>& sockets,
                                                const std::vector<std::int64_t>& ports);

/// The whole of a small file such as /proc/net/unix; empty when it cannot be read.
[[nodiscard]] std::string read_proc_file(const char* path);

}  // namespace quon::proc
