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
/// `max_bytes` are kept per action.
class LogFile {
 public:
  LogFile(std::string path, std::uint64_t max_bytes);

  /// Appends `bytes`; a write that fails is dropped (the supervisor never stops over a log).
  void write(std::string_view bytes);

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  void open();
  void rotate();

  std::string path_;
  std::uint64_t max_bytes_;
  env::Fd fd_;
  std::uint64_t size_ = 0;
};

/// The last `lines` lines of the log at `path`, reading PATH.1 too when PATH holds fewer.
[[nodiscard]] std::vector<std::string> tail_lines(const std::string& path, std::size_t lines);

}  // namespace quon::proc
