#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "options.hpp"

namespace quon::ui {

/// Bytes of randomness in the access token and in each session id (written as twice as many hex digits).
inline constexpr std::size_t kSecretBytes = 32;

/// `n` bytes from the kernel's random source, as lower-case hex. Errors: the system's message.
[[nodiscard]] Result<std::string> random_hex(std::size_t n);

/// The access token kept in `state_dir`/token: read when it is there and well-formed, otherwise
/// made (32 random bytes). Missing directories are made with mode 0700, the file has mode 0600.
/// Two programs starting at once end up with the same token. Errors name the path and the system's
/// message. Refused: a `state_dir` that `env::unsafe_private_dir` refuses, and a token file that
/// is not a regular file (a symlink included), is owned by another user, or has any group or
/// other permission bits.
[[nodiscard]] Result<std::string> load_or_create_token(const std::string& state_dir);

/// The token file as the running UI sees it: looked at again (one stat) on every request, and read
/// again when it changed, so a token replaced or removed while the UI runs ends every session at
/// once and the link `--print-url` prints next is the one this UI takes. A removed token is made
/// anew. While the file is refused (say, a mode others may read), no token is in force: every
/// sign-in and session is refused. Errors: load_or_create_token's.
class TokenFile {
 public:
  explicit TokenFile(std::string state_dir) : dir_(std::move(state_dir)) {}

  /// The token in force, or the reason there is none.
  [[nodiscard]] Result<std::string> current();

 private:
  std::string dir_;
  std::string token_;
  struct Seen {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec ctime{};  // changes with the content, the mode and the owner
  } seen_;
};

/// Equality that takes the same time wherever the first difference is (the length is not secret).
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

/// Session credentials handed out in exchange for the access token: a random nonce and a MAC of it
/// keyed by the token. Nothing is kept, so a credential outlives a restart of the UI and ends when
/// the token changes (remove the token file to end every session).
class Sessions {
 public:
  explicit Sessions(std::string token) : token_(std::move(token)) {}

  /// A new credential (64 hex digits). Errors: the random source failed.
  [[nodiscard]] Result<std::string> create() const;
  /// Whether `id` is a credential made with this token (its MAC compared in constant time).
  [[nodiscard]] bool valid(std::string_view id) const;

 private:
  [[nodiscard]] std::string mac_of(std::string_view nonce) const;

  std::string token_;
};

}  // namespace quon::ui
