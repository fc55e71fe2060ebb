/*
 * Pins the command line of quon_indexer from argument list to outcome: a vector of strings goes
 * through the grammar and comes back either as a filled Cli or as an Exit with a status and the
 * text to print. Successful parses are flattened to one string, so a whole result is compared at
 * once, while exits are checked for status, stream and text. Some tests skip argument parsing and
 * call the help renderer or the conversion step directly. Expected defaults come from the same
 * default_socket() call the grammar gets, so they hold whatever path that returns.
 */
#include "grammar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace cli = quon::cli;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A compact picture of a parse: "start stop socket | command fields", or "exit N" with the texts.
std::string describe(const cli::ParseOutcome& p) {
  // The exit case has to go first, because std::get below throws when the variant holds an Exit.
  // Only the status is shown here; the texts are checked elsewhere.
  if (const auto* e = std::get_if<quon::args::Exit>(&p)) return "exit " + std::to_string(e->status);
  const auto& c = std::get<cli::Cli>(p);
  std::string s =
      std::string(c.start ? "start " : "") + (c.stop ? "stop " : "") + "socket=" + c.socket + " |";
  // Flags alone are a legal parse, so the command may be absent and must be tested before the
  // dereference at the end.
  if (!c.command) return s + " none";
  // One overload per command and no catch-all: a new alternative in the command variant does not
  // compile until it is described here.
  struct Show {
    std::string operator()(const cli::Health&) const { return " health"; }
    std::string operator()(const cli::Ping&) const { return " ping"; }
    std::string operator()(const cli::Search& x) const {
      return " search db=" + x.db + " query=" + x.query + " limit=" + std::to_string(x.limit);
    }
    std::string operator()(const cli::Db& d) const {
      struct Sub {
        std::string operator()(const cli::DbList&) const { return " db list"; }
        std::string operator()(const cli::DbCreate& x) const { return " db create name=" + x.name; }
        std::string operator()(const cli::DbDelete& x) const { return " db delete name=" + x.name; }
        std::string operator()(const cli::DbInfo& x) const { return " db info name=" + x.name; }
      };
      return std::visit(Sub{}, d.command);
    }
    std::string operator()(const cli::Doc& d) const {
      // Db is visited, but this takes DocAdd directly, so another Doc alternative would throw at
      // run time instead of failing to compile.
      const auto& a = std::get<cli::DocAdd>(d.command);
      return " doc add db=" + a.db + " doc=" + a.doc;
    }
  };
  return s + std::visit(Show{}, *c.command);
}

// Puts the program name in front, since the parser expects an argv-shaped list; the tables hold
// only what a user types after it. The by-value parameter keeps the table row unchanged for the
// trace.
cli::ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quon_indexer");
  return cli::parse(cli::grammar(cli::default_socket()), args);
}

TEST(Grammar, MapsArgumentsToCli) {
  // The part shared by rows that leave --socket out. "start " and "stop " go before it, in the
  // order describe() writes them.
  const std::string d = "socket=" + cli::default_socket() + " |";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Global options are accepted before, between and after subcommand words: "db --socket /mid
  // list" gives socket=/mid and db list. Values pass through untouched, including an empty name
  // and " x ". The limit 9223372036854775807 is the largest signed 64-bit number. After "--", "-5"
  // counts as a value and not as an option, and "not json" passes because the grammar does not
  // look inside the document.
  const Case cases[] = {
      {{}, d + " none"},
      {{"health"}, d + " health"},
      {{"ping"}, d + " ping"},
      {{"--start", "health"}, "start " + d + " health"},
      {{"--start", "--stop"}, "start stop " + d + " none"},
      {{"health", "--stop"}, "stop " + d + " health"},
      {{"--socket", "/s", "health"}, "socket=/s | health"},
      {{"--socket=rel.sock", "ping"}, "socket=rel.sock | ping"},
      {{"db", "list", "--socket", "/after"}, "socket=/after | db list"},
      {{"db", "--socket", "/mid", "list"}, "socket=/mid | db list"},
      {{"db", "create", "Books"}, d + " db create name=Books"},
      {{"db", "create", ""}, d + " db create name="},
      {{"db", "delete", " x "}, d + " db delete name= x "},
      {{"db", "info", "n"}, d + " db info name=n"},
      {{"search", "D", "Q"}, d + " search db=D query=Q limit=10"},
      {{"search", "D", "two words"}, d + " search db=D query=two words limit=10"},
      {{"search", "-l", "5", "D", "Q"}, d + " search db=D query=Q limit=5"},
      {{"search", "D", "-l5", "Q"}, d + " search db=D query=Q limit=5"},
      {{"search", "D", "Q", "--limit", "5"}, d + " search db=D query=Q limit=5"},
      {{"search", "D", "Q", "--limit=-3"}, d + " search db=D query=Q limit=-3"},
      {{"search", "D", "Q", "--limit=9223372036854775807"},
       d + " search db=D query=Q limit=9223372036854775807"},
      {{"doc", "add", "D", R"({"a": 1})"}, d + R"( doc add db=D doc={"a": 1})"},
      {{"doc", "add", "D", "--", "-5"}, d + " doc add db=D doc=-5"},
      {{"doc", "add", "D", "not json"}, d + " doc add db=D doc=not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(describe(parse(c.args)), c.expected);
  }
}

TEST(Grammar, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;      // the text goes to standard output (else standard error)
    std::string needle;  // a text the report holds
  };
  // Status 0 rows report on standard output and status 2 rows on standard error.
  // 9223372036854775808 is one above the largest signed 64-bit number, so it is refused where the
  // table above accepts its neighbour; "0x10" and "1e3" show that a limit is plain decimal. -V
  // counts only at the top level, so it wins before "health" and is an error after it. A lone \xFF
  // byte is not valid UTF-8.
  const Case cases[] = {
      {{"--help"}, 0, true, "Usage: quon_indexer [OPTIONS] [COMMAND]"},
      {{"-h"}, 0, true, "Commands:"},
      {{"help"}, 0, true, "Usage: quon_indexer [OPTIONS] [COMMAND]"},
      {{"help", "db"}, 0, true, "Database operations"},
      {{"help", "doc", "add"}, 0, true, "<DOC>"},
      {{"search", "--help"}, 0, true, "Maximum number of results [default: 10]"},
      {{"db", "create", "-h"}, 0, true, "Usage: quon_indexer db create [OPTIONS] <NAME>"},
      {{"-V"}, 0, true, "quon_indexer 0.1.3\n"},
      {{"--version"}, 0, true, "quon_indexer 0.1.3\n"},
      {{"db"}, 2, false, "Usage: quon_indexer db [OPTIONS] <COMMAND>"},
      {{"doc"}, 2, false, "Document operations"},
      {{"db", "--socket", "/x"}, 2, false, "error: "},
      {{"db", "create"}, 2, false, "<NAME>"},
      {{"search", "D"}, 2, false, "<QUERY>"},
      {{"search", "D", "Q", "--limit", "abc"}, 2, false, "error: "},
      {{"search", "D", "Q", "--limit", "0x10"}, 2, false, "error: "},
      {{"search", "D", "Q", "--limit", "1e3"}, 2, false, "error: "},
      {{"search", "D", "Q", "--limit", "9223372036854775808"}, 2, false, "error: "},
      {{"search", "D", "Q", "--limit"}, 2, false, "error: "},
      {{"search", "D", "Q", "-l", "1", "-l", "2"}, 2, false, "cannot be used multiple times"},
      {{"--socket", "a", "--socket", "b", "health"}, 2, false, "cannot be used multiple times"},
      {{"--start", "--start"}, 2, false, "cannot be used multiple times"},
      {{"--start=yes"}, 2, false, "error: "},
      {{"frobnicate"}, 2, false, "error: "},
      {{"--frob"}, 2, false, "error: "},
      {{"health", "extra"}, 2, false, "error: "},
      {{"health", "ping"}, 2, false, "error: "},
      {{"-V", "health"}, 0, true, "quon_indexer 0.1.3\n"},
      {{"health", "-V"}, 2, false, "error: "},
      {{"db", "info", "\xFF"}, 2, false, "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = parse(c.args);
    // Ends the test at the first row that parsed, since std::get below would throw; describe()
    // then tells what came out instead.
    ASSERT_TRUE(std::holds_alternative<quon::args::Exit>(p)) << describe(p);
    const auto& e = std::get<quon::args::Exit>(p);
    EXPECT_EQ(e.status, c.status);
    const std::string& text = c.on_stdout ? e.out : e.err;
    // A report uses one stream, so the other must stay empty.
    EXPECT_TRUE((c.on_stdout ? e.err : e.out).empty());
    EXPECT_THAT(text, HasSubstr(c.needle));
    // The needle "error: " doubles as a marker for rows that must begin with it, show a usage line
    // and point to --help. A bare "db" prints a help screen instead, so its row has another needle
    // and skips these checks.
    if (c.status == 2 && c.needle == "error: ") {
      EXPECT_THAT(text, StartsWith("error: "));
      EXPECT_THAT(text, HasSubstr("Usage: quon_indexer"));
      EXPECT_THAT(text, HasSubstr("--help"));
    }
  }
}

// Same text, different outcome: "db" alone is a usage error on standard error, "help db" a success
// on standard output.
TEST(Grammar, BareSubcommandShowsTheSameHelpAsTheHelpSubcommand) {
  for (const std::string name : {"db", "doc"}) {
    SCOPED_TRACE(name);
    const auto bare = std::get<quon::args::Exit>(parse({name}));
    const auto help = std::get<quon::args::Exit>(parse({"help", name}));
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(bare.err, help.out);
  }
}

TEST(Grammar, TopLevelHelp) {
  const auto e = std::get<quon::args::Exit>(parse({"--help"}));
  EXPECT_EQ(e.out,
            "Quon Indexer CLI \xE2\x80\x94 interact with the search server\n"
            "\n"
            "Usage: quon_indexer [OPTIONS] [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  health  Check server health\n"
            "  ping    Ping the server\n"
            "  db      Database operations\n"
            "  search  Search documents in a database\n"
            "  doc     Document operations\n"
            "  help    Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --start            Register all components with quon_proc and start them\n"
            "      --stop             Stop all components via quon_proc\n"
            "      --socket <SOCKET>  Server Unix socket path [default: " +
                cli::default_socket() +
                "]\n"
                "  -h, --help             Print help\n"
                "  -V, --version          Print version\n");
}

TEST(Grammar, TopLevelHelpWithoutAParseIsTheHelpScreen) {
  // A run without a subcommand prints this instead of parsing "--help" again.
  EXPECT_EQ(cli::top_level_help(cli::grammar(cli::default_socket())),
            std::get<quon::args::Exit>(parse({"--help"})).out);
  // A second default path proves that the screen follows the grammar it is given. cli::parse is
  // called directly because the helper above builds its grammar with default_socket().
  EXPECT_EQ(cli::top_level_help(cli::grammar("/s")),
            std::get<quon::args::Exit>(cli::parse(cli::grammar("/s"), {"quon_indexer", "-h"})).out);
}

TEST(Grammar, SubcommandHelpListsArgumentsAndGlobals) {
  const auto e = std::get<quon::args::Exit>(parse({"doc", "add", "--help"}));
  EXPECT_THAT(
      e.out,
      StartsWith("Add a document (JSON string)\n\nUsage: quon_indexer doc add [OPTIONS] <DB> <DOC>\n"));
  // The offsets prove the order: positional arguments, then global options, then help. npos is the
  // largest possible value, so a missing <DOC>, --start or --socket fails the comparison with the
  // text after it.
  const auto db = e.out.find("<DB>   Database name");
  const auto doc = e.out.find("<DOC>  Document as JSON string");
  const auto start = e.out.find("--start");
  const auto socket = e.out.find("--socket <SOCKET>");
  const auto help = e.out.find("-h, --help");
  EXPECT_NE(db, std::string::npos);
  EXPECT_LT(db, doc);
  EXPECT_LT(doc, start);
  EXPECT_LT(start, socket);
  EXPECT_LT(socket, help);
  EXPECT_EQ(e.out.find("--version"), std::string::npos);
}

// Feeds the conversion step matches that the parser itself would refuse, as the usage error rows
// show for "db create" without a name. The answer must still be an Exit with status 2.
TEST(Grammar, UndeclaredParserResultsBecomeUsageErrors) {
  quon::args::Matches m;
  m.values.push_back({"socket", "/s", true, std::nullopt});
  m.path = {"db", "create"};
  auto p = cli::to_cli(m);
  ASSERT_TRUE(std::holds_alternative<quon::args::Exit>(p));
  EXPECT_EQ(std::get<quon::args::Exit>(p).status, 2);
  EXPECT_THAT(std::get<quon::args::Exit>(p).err,
              HasSubstr("the following required argument was not provided: name"));

  // The same matches are used again with only the path changed: "db" stops at a group that needs a
  // further word, "tea" names no command.
  m.path = {"db"};
  EXPECT_THAT(std::get<quon::args::Exit>(cli::to_cli(m)).err,
              HasSubstr("a subcommand is required but one was not provided"));
  m.path = {"tea"};
  EXPECT_THAT(std::get<quon::args::Exit>(cli::to_cli(m)).err,
              HasSubstr("the subcommand 'tea' wasn't recognized"));
}

}  // namespace
