#pragma once

// The walker: one pass over the arguments against the grammar.

#include <quon/args/args.hpp>
#include <string>
#include <variant>
#include <vector>

namespace quon::args::detail {

/// Parses `argv` (argv[0] the invoked program) against `program`.
[[nodiscard]] std::variant<Matches, Exit> walk(const Program& program, const std::vector<std::string>& argv);

}  // namespace quon::args::detail
