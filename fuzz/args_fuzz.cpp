// libFuzzer target for the command-line walker: the input, split at NUL bytes, is an argument
// list for a grammar shaped like the programs' own (nested commands, globals, integer values,
// optional and repeated positionals). Any list gives matches or an exit with status 0 or 2 and
// a text to print, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <quon/args/args.hpp>
#include <string>
#include <variant>
#include <vector>

using namespace quon;

namespace {

args::Program grammar() {
  args::Program p;
  p.name = "fuzzed";
  p.version = "1.0";
  p.about = "A grammar for fuzzing";
  args::Opt socket{"socket", 's', "PATH", "Socket", std::string("/tmp/x.sock"), true};
  args::Opt start{"start", 0, "", "Start it"};
  p.root.options = {socket, start};
  args::Command db{"db", "Databases"};
  db.subcommand_required = true;
  args::Command create{"create", "Create one"};
  create.positionals = {args::Positional{"name", "", "Name"}};
  args::Opt schema{"schema", 0, "FILE", "Schema"};
  create.options = {schema};
  args::Command list{"list", "List them"};
  db.subcommands = {create, list};
  args::Command search{"search", "Search"};
  search.positionals = {args::Positional{"db", "DB", "Database"}, args::Positional{"query", "", "Words"}};
  search.positionals[1].many = true;
  args::Opt limit{"limit", 'l', "N", "At most N", std::string("10")};
  limit.kind = args::ValueKind::I64;
  search.options = {limit};
  args::Command add{"add", "Add"};
  add.help_when_empty = true;
  add.positionals = {args::Positional{"doc", "", "Document", false, std::string("{}")}};
  p.root.subcommands = {db, search, add};
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const args::Program program = grammar();
  std::vector<std::string> argv{"fuzzed"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  argv.push_back(word);
  const auto r = args::parse(program, argv);
  if (const auto* exit = std::get_if<args::Exit>(&r)) {
    if (exit->status != 0 && exit->status != 2) std::abort();
    if ((exit->status == 0 ? exit->out : exit->err).empty()) std::abort();
  }
  return 0;
}
