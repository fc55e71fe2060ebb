#pragma once

// Helpers over the grammar shared by the walker and the help renderer: how options and
// positionals are named, which options a command accepts, the usage line, text widths.

#include <cstddef>
#include <quon/args/args.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quon::args::detail {

inline constexpr std::string_view kHelpCommandText =
    "Print this message or the help of the given subcommand(s)";
inline constexpr std::string_view kTryHelp = "For more information, try '--help'.\n";

/// Length of the (valid) UTF-8 sequence starting at s[i].
[[nodiscard]] std::size_t char_len(std::string_view s, std::size_t i);
/// Columns a text occupies: one per code point is enough for the help texts rendered.
[[nodiscard]] std::size_t width(std::string_view s);
void append_spaces(std::string& out, std::size_t n);
/// A default as shown in "[default: ...]": quoted when it holds whitespace.
[[nodiscard]] std::string shown_default(std::string_view v);

enum class Role { User, Help, Version };

struct Found {
  const Opt* opt = nullptr;
  Role role = Role::User;
};

// The implicit -h/--help and -V/--version, built per use: no shared mutable state.
struct Builtins {
  Opt help{"help", 'h', "", "Print help", std::nullopt, false, ValueKind::String};
  Opt version{"version", 'V', "", "Print version", std::nullopt, false, ValueKind::String};
};

/// The key of an option in `Matches`: its long name, else its short letter.
[[nodiscard]] std::string key_of(const Opt& o);
[[nodiscard]] bool is_flag(const Opt& o);
[[nodiscard]] std::string value_name_of(const Positional& p);
/// "--limit <LIMIT>", "--start", "-x <X>": how an option is named in usage and errors.
[[nodiscard]] std::string display(const Opt& o);
/// "<NAME>", "[COUNT]", "<ID>...".
[[nodiscard]] std::string display(const Positional& p);
/// Options a command accepts besides the built-ins: its own, then the globals of its ancestors
/// from the top down.
[[nodiscard]] std::vector<const Opt*> user_options(const std::vector<const Command*>& chain);
[[nodiscard]] std::string usage_line(const std::vector<const Command*>& chain, std::string_view bin);

}  // namespace quon::args::detail
