/*
 * Parses an argument list against a grammar and answers lookups on the result. Both parse
 * overloads end in detail::walk, which returns either the matches or an Exit; exit_with prints an
 * Exit's two texts and ends the process with its status. Help takes another path: render_help
 * resolves the step names to a chain of commands and leaves the text to detail::render.
 */
#include "quon/args/args.hpp"

#include <cstdio>
#include <cstdlib>

#include "render.hpp"
#include "walker.hpp"

namespace quon::args {

const MatchedValue* Matches::find(std::string_view key) const {
  for (const MatchedValue& v : values) {
    if (v.key == key) return &v;
  }
  return nullptr;
}

std::vector<std::string> Matches::all(std::string_view key) const {
  std::vector<std::string> out;
  for (const MatchedValue& v : values) {
    if (v.key == key) out.push_back(v.text);
  }
  return out;
}

// An entry can be present with its given flag unset, so value() may have a result where this is
// false.
bool Matches::given(std::string_view key) const {
  const MatchedValue* v = find(key);
  return v != nullptr && v->given;
}

std::optional<std::string> Matches::value(std::string_view key) const {
  const MatchedValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  return v->text;
}

std::optional<std::int64_t> Matches::i64(std::string_view key) const {
  const MatchedValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  return v->number;
}

std::variant<Matches, Exit> parse(const Program& program, const std::vector<std::string>& argv) {
  return detail::walk(program, argv);
}

std::variant<Matches, Exit> parse(const Program& program, int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // A null entry becomes an empty argument, because building a std::string from a null pointer is
  // undefined.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return parse(program, args);
}

std::string render_help(const Program& program, const std::vector<std::string>& path, std::string_view bin) {
  std::vector<const Command*> chain{&program.root};
  std::string name = bin.empty() ? program.name : std::string(bin);
  for (const std::string& step : path) {
    const Command* next = nullptr;
    for (const Command& sc : chain.back()->subcommands) {
      if (sc.name == step) next = &sc;
    }
    // A step that names no subcommand yields an empty string; an empty path renders the program
    // itself.
    if (next == nullptr) return {};
    chain.push_back(next);
    name += ' ';
    name += step;
  }
  return detail::render(program, chain, name);
}

std::string render_version(const Program& program) {
  return program.name + " " + program.version + "\n";
}

void exit_with(const Exit& exit) {
  if (!exit.out.empty()) std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  if (!exit.err.empty()) std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

}  // namespace quon::args
