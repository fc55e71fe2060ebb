#pragma once

// A small declarative command-line grammar: the grammar is plain data, one walker parses an
// argument list against it and renders help, version, usage and error reports in the
// conventional layout (about, blank line, "Usage:", "Commands:"/"Arguments:"/"Options:").
// Parsing is pure: it never prints and never exits; `exit_with` does that for the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quon::args {

/// How an option or positional value is checked while parsing.
enum class ValueKind {
  String,  ///< any UTF-8 text, unchanged (empty allowed)
  I64,     ///< optional '+'/'-' then decimal digits, the whole text, within the signed 64-bit range
};

/// An option (`--long`, `-s`). An empty `value_name` makes it a flag (takes no value).
struct Opt {
  std::string long_name{};   ///< without "--"; may be empty when `short_name` is set
  char short_name = 0;       ///< 0: no short form
  std::string value_name{};  ///< e.g. "LIMIT"; empty: a flag
  std::string help{};
  std::optional<std::string> default_value{};  ///< shown as "[default: ...]", returned when not given
  bool global = false;  ///< accepted by every descendant command too, listed in their help
  ValueKind kind = ValueKind::String;
};

/// A positional argument, filled in declaration order.
struct Positional {
  std::string id{};          ///< key in `Matches`, e.g. "name"
  std::string value_name{};  ///< e.g. "NAME"; empty: the upper-cased id
  std::string help{};
  bool required = true;
  std::optional<std::string> default_value{};  ///< only meaningful when not required
  ValueKind kind = ValueKind::String;
  bool many = false;  ///< last positional only: takes every remaining word, shown as "<ID>..."
};

/// A command or subcommand. Every command gets -h/--help; a command with subcommands gets a
/// `help` subcommand listed last.
struct Command {
  std::string name{};
  std::string help{};  ///< one-line text in the parent's "Commands:" list and atop its own help
  std::vector<Positional> positionals{};
  std::vector<Opt> options{};
  std::vector<Command> subcommands{};
  bool subcommand_required = false;  ///< missing subcommand is a usage error (lists the choices)
  bool help_when_empty = false;      ///< invoked with nothing after it: its help on stderr, status 2
};

/// The whole grammar. `root.name` is ignored; the usage line uses the invoked file name.
struct Program {
  std::string name{};     ///< used in the version line and when argv is empty
  std::string version{};  ///< non-empty: -V/--version on the top level
  std::string about{};    ///< top-level about text
  Command root{};
};

/// Builders for the common shapes, so a grammar reads as a list of its parts.
/// A required positional `id` with its help text.
[[nodiscard]] inline Positional positional(std::string id, std::string help) {
  Positional p;
  p.id = std::move(id);
  p.help = std::move(help);
  return p;
}

/// A long-only flag.
[[nodiscard]] inline Opt flag(std::string long_name, std::string help) {
  Opt o;
  o.long_name = std::move(long_name);
  o.help = std::move(help);
  return o;
}

/// A long-only option taking a value, shown as `value_name` (e.g. "PATH"); no default.
[[nodiscard]] inline Opt valued(std::string long_name, std::string value_name, std::string help) {
  Opt o = flag(std::move(long_name), std::move(help));
  o.value_name = std::move(value_name);
  return o;
}

/// A command with its one-line help.
[[nodiscard]] inline Command command(std::string name, std::string help) {
  Command c;
  c.name = std::move(name);
  c.help = std::move(help);
  return c;
}

/// One argument value of a successful parse.
struct MatchedValue {
  std::string key{};   ///< option long name (or the short letter when it has none), positional id
  std::string text{};  ///< the value; empty for a flag
  bool given = false;  ///< false: filled from the default
  std::optional<std::int64_t> number{};  ///< set for `ValueKind::I64`
};

/// A successful parse. Globals given at several levels take the deepest (last) occurrence.
struct Matches {
  std::vector<std::string> path{};  ///< subcommand names from the top, e.g. {"db", "create"}; empty: none
  std::vector<MatchedValue> values{};

  /// True when the flag or option `key` was given on the command line.
  [[nodiscard]] bool flag(std::string_view key) const { return given(key); }
  /// True when `key` (option long name or positional id) was given on the command line.
  [[nodiscard]] bool given(std::string_view key) const;
  /// The given value, else the default, else nothing.
  [[nodiscard]] std::optional<std::string> value(std::string_view key) const;
  /// Every value given for `key` in order (a `many` positional), else the one value or default.
  [[nodiscard]] std::vector<std::string> all(std::string_view key) const;
  /// The given or default value of an I64 option or positional.
  [[nodiscard]] std::optional<std::int64_t> i64(std::string_view key) const;
  /// The entry for `key`, or null.
  [[nodiscard]] const MatchedValue* find(std::string_view key) const;
};

/// The parse ended without a result: help or version (status 0, text in `out`) or a usage
/// error / help shown for a bare command (status 2, text in `err`).
struct Exit {
  int status = 0;
  std::string out{};
  std::string err{};
};

/// Parses `argv` (argv[0] stands for the program; its file name starts every usage line).
[[nodiscard]] std::variant<Matches, Exit> parse(const Program& program, const std::vector<std::string>& argv);
/// The same over the process arguments.
[[nodiscard]] std::variant<Matches, Exit> parse(const Program& program, int argc, const char* const* argv);

/// The help screen of the command at `path` (subcommand names); empty when the path does not
/// exist. `bin_name` empty: `program.name`.
[[nodiscard]] std::string render_help(const Program& program, const std::vector<std::string>& path,
                                      std::string_view bin_name = {});

/// "<name> <version>\n".
[[nodiscard]] std::string render_version(const Program& program);

/// Writes `out` to stdout and `err` to stderr, then ends the process with `status`.
[[noreturn]] void exit_with(const Exit& exit);

}  // namespace quon::args
