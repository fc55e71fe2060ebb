#pragma once

// Shell completion scripts and a manual page made from a grammar, so they always match what the
// parser accepts. Built and installed with the programs; nothing here runs inside them.

#include <quon/args/args.hpp>
#include <string>
#include <utility>
#include <vector>

namespace quon::args {

/// What a manual page says besides the grammar.
struct ManPage {
  std::string description;  ///< paragraphs separated by blank lines; empty: the about text
  /// Sections after COMMANDS and OPTIONS, e.g. {"ENVIRONMENT", "..."}, {"EXIT STATUS", "..."}.
  std::vector<std::pair<std::string, std::string>> sections;
};

/// A bash completion script: defines _<name> and registers it with `complete`.
[[nodiscard]] std::string bash_completion(const Program& program);

/// A zsh completion function file (#compdef), to be installed as _<name>.
[[nodiscard]] std::string zsh_completion(const Program& program);

/// fish `complete` lines.
[[nodiscard]] std::string fish_completion(const Program& program);

/// The manual page in roff (man(7) macros), section 1.
[[nodiscard]] std::string man_page(const Program& program, const ManPage& page = {});

/// For a generator executable: `argv[1]` is a directory; writes <name>.bash, _<name>,
/// <name>.fish and <name>.1 there. Returns the exit status (2 on bad usage, 1 if a write fails).
[[nodiscard]] int write_generated_files(const Program& program, const ManPage& page, int argc,
                                        const char* const* argv);

}  // namespace quon::args
