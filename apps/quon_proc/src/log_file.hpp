#pragma once

#include <cstdint>
#include <quon/env/error.hpp>
#include <quon/env/fd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quon::proc {

/// The captured output of one action: appended to PATH, and when PATH would grow past `max_bytes`
/// it becomes PATH.1 (replacing the older one) and PATH starts afresh. So at most about twice
/// `max_bytes` are kept per action. PATH is opened as `open_private_file` opens: a symlink or a
/// file of another user there is never written to.
class LogFile {
 public:
  LogFile(std::string path, std::uint64_t max_bytes);

  /// Appends `bytes`; a write that fails is dropped (the supervisor never stops over a log).
  void write(std::string_view bytes);

  [[nodiscard]] const std::string& path() const { return path_; }
  /// Why the file could not be opened the last time it was, or empty.
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  void open();
  void rotate();

  std::string path_;
  std::uint64_t max_bytes_;
  env::Fd fd_;
  std::uint64_t size_ = 0;
  std::string error_;
};

/// The last `lines` lines of the log at `path`, reading PATH.1 too when PATH holds fewer. A file
/// that `open_private_file` refuses reads as empty.
[[nodiscard]] std::vector<std::string> tail_lines(const std::string& path, std::size_t lines);

}  // namespace quon::proc
