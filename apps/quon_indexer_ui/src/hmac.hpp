#pragma once

#include <array>
#include <string_view>

namespace quon::ui {

/// SHA-256 of `data` (FIPS 180-4).
[[nodiscard]] std::array<unsigned char, 32> sha256(std::string_view data);

/// HMAC-SHA256 of `message` under `key` (RFC 2104). Written here because the UI links no crypto
/// library, and a session credential needs nothing more.
[[nodiscard]] std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message);

}  // namespace quon::ui
