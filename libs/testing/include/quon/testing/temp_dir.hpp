#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quon::testing {

/// A fresh directory /tmp/qXXXXXX (short, so Unix socket paths inside stay far below 107 bytes),
/// removed with everything in it when the object goes away. Throws std::runtime_error if it
/// cannot be made (tests only).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// `path() / name` as a string.
  [[nodiscard]] std::string file(std::string_view name) const;
  /// Writes `content` to `path() / name` and returns that path.
  std::string write_file(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quon::testing
