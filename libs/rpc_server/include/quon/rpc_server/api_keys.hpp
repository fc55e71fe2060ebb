#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <quon/env/error.hpp>
#include <quon/rpc_server/method_table.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quon::rpc_server {

/// The keys of a network door, each with its scope, kept only as SHA-256 digests.
///
/// A keys file has one key per line, `KEY SCOPE`, SCOPE one of `search`, `write`, `admin`; blank
/// lines and lines starting with `#` are skipped. A key is at least 16 characters, printable
/// ASCII without spaces (`openssl rand -hex 32` makes one).
class ApiKeys final : public KeyCheck {
 public:
  /// Reads `path`, which must be a regular file owned by this process's user that its group and
  /// others can neither read nor write (mode 0600 or stricter). Errors name the file, and the
  /// line of a malformed entry, never a key.
  [[nodiscard]] static env::Result<ApiKeys> load(const std::string& path);
  /// Parses the text of a keys file; `shown` names it in errors.
  [[nodiscard]] static env::Result<ApiKeys> parse(std::string_view text, const std::string& shown);

  /// Compares the digest of `key` with every entry's, each in constant time, so neither the
  /// length nor the place of a match shows in the time taken.
  [[nodiscard]] std::optional<Scope> scope_of(std::string_view key) const override;

  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct Entry {
    Digest digest{};
    Scope scope = Scope::none;
  };
  std::vector<Entry> entries_;
};

}  // namespace quon::rpc_server
