/*
 * Formats failures and JSON results for the command line and pushes them to file descriptors, with
 * write_all as the common path for both standard streams.
 */
#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quon::ctl {

std::string describe_call_error(const openrpc::OpenRpcError& e) {
  std::string text = e.display();
  if (e.kind() == openrpc::ErrorKind::Connection)
    text += "; is the server running? Start it with scripts/start.sh or quon_indexer --start";
  return text;
}

Result<void> write_all(int fd, std::string_view text, std::string_view what) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Error::with("Failed to write to " + std::string(what) + ": " + env::os_error(errno));
    }
    // write may take fewer bytes than asked: if 4 of 10 go out, the next round starts at byte 4.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> print_json(const json::Value& v) {
  auto text = json::to_pretty(v);
  if (!text) return Error::with(text.error().message);
  text->push_back('\n');
  return write_all(STDOUT_FILENO, *text, "standard output");
}

void write_stderr(std::string_view text) {
  (void)write_all(STDERR_FILENO, text, "standard error");
}

}  // namespace quon::ctl
