#pragma once

// Short constructors for the engine's error values, and the quoting used in their messages.

#include <string>
#include <string_view>
#include <utility>

#include "quon/search_engine/error.hpp"

namespace quon::search_engine::detail {

inline EngineError invalid(std::string message) {
  return EngineError{Errc::invalid_argument, std::move(message)};
}
inline EngineError storage(std::string message) {
  return EngineError{Errc::storage, std::move(message)};
}

/// `s` as a JSON string literal (invalid UTF-8 replaced), so names with quotes or control characters
/// stay readable in messages.
[[nodiscard]] std::string quote(std::string_view s);

/// "parameter \"NAME\" must be an object, found T": one wording for a parameter of the wrong type.
[[nodiscard]] EngineError wrong_type(std::string_view name, std::string_view expected,
                                     std::string_view found);

}  // namespace quon::search_engine::detail
