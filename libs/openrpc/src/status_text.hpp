#pragma once

#include <string>
#include <string_view>

namespace quon::openrpc::detail {

/// Standard reason phrase of an HTTP status code, or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(unsigned status);

/// "404 Not Found": the three-digit code, a space and its reason phrase.
[[nodiscard]] std::string status_text(unsigned status);

}  // namespace quon::openrpc::detail
