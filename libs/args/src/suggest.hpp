#pragma once

// Suggestions for mistyped names: Jaro similarity above 0.7, as users of the conventional
// parsers are used to.

#include <string>
#include <string_view>
#include <vector>

namespace quon::args::detail {

/// The candidates resembling `typed`, least similar first.
[[nodiscard]] std::vector<std::string> similar(std::string_view typed,
                                               const std::vector<std::string>& candidates);

}  // namespace quon::args::detail
