/*
 * Pins down how a positional marked `many` is parsed and displayed, using one small grammar. The
 * first test reads accepted command lines back through Matches; the second leaves the repeated
 * value out and compares the error text, then checks the same notation in the help.
 */
#include <gtest/gtest.h>

#include <quon/args/args.hpp>
#include <string>
#include <variant>
#include <vector>

namespace {

using quon::args::Command;
using quon::args::Exit;
using quon::args::Matches;
using quon::args::Opt;
using quon::args::Positional;
using quon::args::Program;

// `tool rm [--force] <DB> <ID>...`: a positional that takes every remaining word.
Program rm_grammar() {
  // The repeated positional comes last: `db` takes the first word and `id` gets what remains.
  return Program{.name = "tool",
                 .root = Command{.subcommands = {Command{
                                     .name = "rm",
                                     .help = "Remove",
                                     .positionals = {Positional{.id = "db", .help = "Database"},
                                                     Positional{.id = "id", .help = "Ids", .many = true}},
                                     .options = {Opt{.long_name = "force", .help = "Force"}}}}}};
}

TEST(ArgsMany, TakesEveryRemainingWordInOrder) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> ids;
    bool force;
  };
  // The second row shows that an option between values is picked out without ending the list. In
  // the third, everything after "--" is a value, even "--force" and the command's own name, so the
  // flag stays false.
  const std::vector<Case> cases = {
      {{"tool", "rm", "d", "a"}, {"a"}, false},
      {{"tool", "rm", "d", "a", "--force", "b", "c"}, {"a", "b", "c"}, true},
      {{"tool", "rm", "d", "a", "--", "--force", "rm"}, {"a", "--force", "rm"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.size());
    auto r = quon::args::parse(rm_grammar(), c.argv);
    // Must stop the test on failure, because std::get<Matches> below would throw. The streamed
    // error text is evaluated only in that case.
    ASSERT_TRUE(std::holds_alternative<Matches>(r)) << std::get<Exit>(r).err;
    const auto& m = std::get<Matches>(r);
    EXPECT_EQ(m.all("id"), c.ids);
    EXPECT_EQ(m.value("db"), "d");
    EXPECT_EQ(m.flag("force"), c.force);
  }
}

TEST(ArgsMany, NeedsOneValueAndShowsTheEllipsis) {
  // "d" fills `db`, so `id` alone is reported as missing.
  auto r = quon::args::parse(rm_grammar(), {"tool", "rm", "d"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  const Exit& e = std::get<Exit>(r);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.err,
            "error: the following required arguments were not provided:\n  <ID>...\n\n"
            "Usage: tool rm <DB> <ID>...\n\nFor more information, try '--help'.\n");
  // Unlike the usage line in the error, the one in the help includes [OPTIONS].
  const std::string help = quon::args::render_help(rm_grammar(), {"rm"});
  EXPECT_NE(help.find("Usage: tool rm [OPTIONS] <DB> <ID>...\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  <ID>...  Ids\n"), std::string::npos) << help;
}

}  // namespace
