#pragma once

#include <string>
#include <string_view>

namespace quon::env {

/// True when `bytes` is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes);

/// The first invalid UTF-8 sequence of `bytes`: "invalid utf-8 sequence of N bytes from index I"
/// or "incomplete utf-8 byte sequence from index I"; empty when `bytes` is valid UTF-8.
[[nodiscard]] std::string utf8_error(std::string_view bytes);

/// `bytes` with each invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace quon::env
