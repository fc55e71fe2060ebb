#pragma once

// Help screens and error reports in the conventional layout.

#include <quon/args/args.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quon::args::detail {

/// The help screen of the last command of `chain`, invoked as `bin`.
[[nodiscard]] std::string render(const Program& program, const std::vector<const Command*>& chain,
                                 std::string_view bin);

/// The help screen of the implicit `help` subcommand itself.
[[nodiscard]] std::string render_help_command(std::string_view bin);

/// "error: MESSAGE", the tips, the usage line and the closing hint to use --help.
[[nodiscard]] std::string error_report(std::string_view message, std::string_view usage,
                                       const std::vector<std::string>& tips = {});

}  // namespace quon::args::detail
