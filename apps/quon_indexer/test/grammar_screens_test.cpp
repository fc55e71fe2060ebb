// The exact help, version and usage-error screens of the client and every command line it
// accepts, through the argument library over the client's real grammar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <quon/args/args.hpp>
#include <string>
#include <utility>
#include <vector>

#include "grammar.hpp"

namespace {

using quon::args::Exit;
using quon::args::Matches;
using quon::args::Program;

// The help screens below spell this path out again, so a change here must be made in them too.
constexpr const char* kSocket = "/root/quon/var/sockets/quon_indexer/rpc.sock";

// The client's own grammar, with the socket default fixed so the screens are known exactly.
Program indexer_grammar() {
  return quon::cli::grammar(kSocket);
}

// Puts the program name in front, because the parser takes the first element as the invoked name
// and shows it in usage lines. The result holds Matches when the line was accepted, or Exit when
// there is a screen or an error to print.
std::variant<Matches, Exit> run(std::vector<std::string> args) {
  std::vector<std::string> argv{"quon_indexer"};
  argv.insert(argv.end(), args.begin(), args.end());
  return quon::args::parse(indexer_grammar(), argv);
}

// The brackets keep empty arguments and inner spaces visible in failure traces: {"search", "-",
// ""} becomes "[search][-][]".
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "]";
  return s;
}

// The reference layout of the three screens.
const std::string kTopHelp =
    "Quon Indexer CLI \u2014 interact with the search server\n"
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
    "      --socket <SOCKET>  Server Unix socket path [default: "
    "/root/quon/var/sockets/quon_indexer/rpc.sock]\n"
    "  -h, --help             Print help\n"
    "  -V, --version          Print version\n";

// Differs from the top screen in two ways besides its commands: the subcommand is mandatory, so it
// reads <COMMAND> and not [COMMAND], and there is no --version line, as -V is accepted only before
// a subcommand. The options --start, --stop and --socket are repeated because they may also follow
// a subcommand.
const std::string kDbHelp =
    "Database operations\n"
    "\n"
    "Usage: quon_indexer db [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  list    List all databases\n"
    "  create  Create a database\n"
    "  delete  Delete a database\n"
    "  info    Show database info\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --start            Register all components with quon_proc and start them\n"
    "      --stop             Stop all components via quon_proc\n"
    "      --socket <SOCKET>  Server Unix socket path [default: "
    "/root/quon/var/sockets/quon_indexer/rpc.sock]\n"
    "  -h, --help             Print help\n";

// The command's own option comes before the shared ones, and options without a short form are
// indented so that the long names line up. The --socket entry is one line on the screen; it is
// split over two literals here, the first without a newline.
const std::string kSearchHelp =
    "Search documents in a database\n"
    "\n"
    "Usage: quon_indexer search [OPTIONS] <DB> <QUERY>\n"
    "\n"
    "Arguments:\n"
    "  <DB>     Database name\n"
    "  <QUERY>  Search query string\n"
    "\n"
    "Options:\n"
    "  -l, --limit <LIMIT>    Maximum number of results [default: 10]\n"
    "      --start            Register all components with quon_proc and start them\n"
    "      --stop             Stop all components via quon_proc\n"
    "      --socket <SOCKET>  Server Unix socket path [default: "
    "/root/quon/var/sockets/quon_indexer/rpc.sock]\n"
    "  -h, --help             Print help\n";

// Covers a command two levels deep: the usage line carries the full path "db create", and the
// Commands section is gone because nothing can follow but the name.
const std::string kCreateHelp =
    "Create a database\n"
    "\n"
    "Usage: quon_indexer db create [OPTIONS] <NAME>\n"
    "\n"
    "Arguments:\n"
    "  <NAME>  Database name\n"
    "\n"
    "Options:\n"
    "      --start            Register all components with quon_proc and start them\n"
    "      --stop             Stop all components via quon_proc\n"
    "      --socket <SOCKET>  Server Unix socket path [default: "
    "/root/quon/var/sockets/quon_indexer/rpc.sock]\n"
    "  -h, --help             Print help\n";

// Renders the screens straight from the grammar, without parsing a command line. The list names
// the path to the command, and an empty list means the program itself.
TEST(CliScreens, ScreensMatchTheReferenceLayout) {
  const Program p = indexer_grammar();
  EXPECT_EQ(quon::args::render_help(p, {}), kTopHelp);
  EXPECT_EQ(quon::args::render_help(p, {"db"}), kDbHelp);
  EXPECT_EQ(quon::args::render_help(p, {"search"}), kSearchHelp);
  EXPECT_EQ(quon::args::render_help(p, {"db", "create"}), kCreateHelp);
  // A path that names no command yields an empty string, so a caller has to check for that if it
  // wants an error.
  EXPECT_EQ(quon::args::render_help(p, {"nope"}), "");
  EXPECT_EQ(quon::args::render_version(p), "quon_indexer 0.1.3\n");
}

// Help and version: the screen of the command concerned on stdout with status 0, wherever the
// flag is and whatever follows it.
TEST(CliScreens, HelpAndVersionRequests) {
  // The expected text is held by reference and must be a named string that outlives the table. A
  // literal would create a temporary, and the copies stored in the vector would be left referring
  // to it after its destruction.
  struct Case {
    std::vector<std::string> args;
    const std::string& out;
  };
  const std::string version = "quon_indexer 0.1.3\n";
  // Parsing stops at the first help or version request. So "--socket /x --help db" shows the top
  // screen, since "db" has not been reached, "-hV" shows help because h comes first, and "search d
  // -h extra args" complains neither about the missing query nor about the surplus words. The word
  // "help" works on either side of a command: "help db create" and "db help create" give the same
  // screen.
  const std::vector<Case> cases = {
      {{"--help"}, kTopHelp},
      {{"-h"}, kTopHelp},
      {{"help"}, kTopHelp},
      {{"--socket", "/x", "--help", "db"}, kTopHelp},
      {{"-V"}, version},
      {{"--version"}, version},
      {{"-hV"}, kTopHelp},
      {{"help", "db"}, kDbHelp},
      {{"db", "help"}, kDbHelp},
      {{"db", "--help"}, kDbHelp},
      {{"db", "-h"}, kDbHelp},
      {{"search", "--help"}, kSearchHelp},
      {{"search", "d", "-h", "extra", "args"}, kSearchHelp},
      {{"help", "search"}, kSearchHelp},
      {{"help", "db", "create"}, kCreateHelp},
      {{"db", "help", "create"}, kCreateHelp},
      {{"db", "create", "--help"}, kCreateHelp},
      {{"db", "create", "-h"}, kCreateHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    auto r = run(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    const Exit& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, c.out);
    EXPECT_EQ(e.err, "");
  }
}

TEST(CliScreens, HelpOfTheHelpCommand) {
  // The help command has a screen of its own, with a repeatable argument and no Options section,
  // as the shared options are not accepted there.
  auto r = run({"help", "help"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).status, 0);
  EXPECT_EQ(std::get<Exit>(r).out,
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Usage: quon_indexer help [COMMAND]...\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
}

// A bare command that needs a subcommand shows its help as an error.
TEST(CliScreens, BareCommandShowsItsHelpOnStderr) {
  // The first element spells out its type so that the element type of the list can be deduced; the
  // second braced list is then converted to it. Options placed before "db" do not change the
  // outcome, while an option after it gives the short "requires a subcommand" report.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"db"}, {"--socket", "/x", "db"}}) {
    SCOPED_TRACE(join(args));
    auto r = run(args);
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    EXPECT_EQ(std::get<Exit>(r).status, 2);
    EXPECT_EQ(std::get<Exit>(r).out, "");
    EXPECT_EQ(std::get<Exit>(r).err, kDbHelp);
  }
  auto r = run({"doc"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).status, 2);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the text begins with this prefix. The rest of the screen is left unchecked.
  EXPECT_EQ(
      std::get<Exit>(r).err.rfind("Document operations\n\nUsage: quon_indexer doc [OPTIONS] <COMMAND>\n", 0),
      0u);
}

TEST(CliScreens, UsageStartsWithTheInvokedFileName) {
  const Program p = indexer_grammar();
  // Only the last path component is shown, so "/opt/bin/qi" appears as "qi".
  auto r = quon::args::parse(p, {"/opt/bin/qi", "db", "--help"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_NE(std::get<Exit>(r).out.find("\nUsage: qi db [OPTIONS] <COMMAND>\n"), std::string::npos);
  // The version line keeps the name from the grammar, whatever name the program was started under.
  r = quon::args::parse(p, {"./qi", "--version"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).out, "quon_indexer 0.1.3\n");
  r = quon::args::parse(p, {"./qi", "--bogus"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_NE(std::get<Exit>(r).err.find("\nUsage: qi [OPTIONS] [COMMAND]\n"), std::string::npos);
  // The optional third argument replaces the program name when a screen is rendered without
  // parsing.
  EXPECT_EQ(quon::args::render_help(p, {"db"}, "qi").find("Database operations\n\nUsage: qi db [OPTIONS]"),
            0u);
}

// Successful parses: the subcommand path and every value the client reads.
TEST(CliCommandLine, AcceptedCommandLines) {
  // The table may be partial for values, since only the listed keys are compared. For flags,
  // leaving out "start" or "stop" means it must be unset, but leaving out "socket" checks nothing.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> path;
    std::vector<std::pair<std::string, std::string>> values;  // key -> text (given or default)
    std::vector<std::string> flags;                           // flags given
  };
  // An attached value may begin with a minus sign, so "--limit=-3" and "-l-3" are accepted
  // although a separate "-3" is not. One "=" after a short option is dropped, making "-l=5" the
  // same as "-l5". After "--", dashed text is positional, and a lone "-" is an ordinary value.
  // Once a command is waiting for a positional, "help" is plain text, as in "db create help". When
  // --socket is given on two levels the inner one wins, so "/a" before "db list" yields to "/b"
  // after it. "--socket=" counts as given, with an empty value.
  const std::vector<Case> cases = {
      {{}, {}, {{"socket", kSocket}}, {}},
      {{"--start", "health"}, {"health"}, {{"socket", kSocket}}, {"start"}},
      {{"health", "--start"}, {"health"}, {}, {"start"}},
      {{"--start", "--stop"}, {}, {}, {"start", "stop"}},
      {{"ping"}, {"ping"}, {}, {}},
      {{"search", "d", "q"}, {"search"}, {{"db", "d"}, {"query", "q"}, {"limit", "10"}}, {}},
      {{"search", "d", "q", "-l", "5"}, {"search"}, {{"limit", "5"}}, {}},
      {{"search", "-l5", "d", "q"}, {"search"}, {{"db", "d"}, {"query", "q"}, {"limit", "5"}}, {}},
      {{"search", "d", "-l=5", "q"}, {"search"}, {{"query", "q"}, {"limit", "5"}}, {}},
      {{"search", "d", "--limit=5", "q"}, {"search"}, {{"limit", "5"}}, {}},
      {{"search", "--limit", "5", "d", "q"}, {"search"}, {{"db", "d"}, {"limit", "5"}}, {}},
      {{"search", "d", "q", "--limit=-3"}, {"search"}, {{"limit", "-3"}}, {}},
      {{"search", "d", "q", "-l-3"}, {"search"}, {{"limit", "-3"}}, {}},
      {{"search", "d", "hello big world"}, {"search"}, {{"query", "hello big world"}}, {}},
      {{"search", "--", "-d", "--limit"}, {"search"}, {{"db", "-d"}, {"query", "--limit"}}, {}},
      {{"search", "-", ""}, {"search"}, {{"db", "-"}, {"query", ""}}, {}},
      {{"search", "db", "help"}, {"search"}, {{"db", "db"}, {"query", "help"}}, {}},
      {{"db", "list"}, {"db", "list"}, {{"socket", kSocket}}, {}},
      {{"db", "list", "--socket", "/x"}, {"db", "list"}, {{"socket", "/x"}}, {"socket"}},
      {{"--socket", "/x", "db", "list"}, {"db", "list"}, {{"socket", "/x"}}, {"socket"}},
      {{"db", "--socket=/x", "list"}, {"db", "list"}, {{"socket", "/x"}}, {"socket"}},
      {{"--socket", "/a", "db", "list", "--socket", "/b"}, {"db", "list"}, {{"socket", "/b"}}, {}},
      {{"--socket=", "health"}, {"health"}, {{"socket", ""}}, {"socket"}},
      {{"--socket", "a=b", "health"}, {"health"}, {{"socket", "a=b"}}, {}},
      {{"db", "create", "n"}, {"db", "create"}, {{"name", "n"}}, {}},
      {{"db", "create", "help"}, {"db", "create"}, {{"name", "help"}}, {}},
      {{"db", "delete", "--stop", "n"}, {"db", "delete"}, {{"name", "n"}}, {"stop"}},
      {{"db", "info", "n m"}, {"db", "info"}, {{"name", "n m"}}, {}},
      {{"doc", "add", "d", "{\"a\": 1}"}, {"doc", "add"}, {{"db", "d"}, {"doc", "{\"a\": 1}"}}, {}},
      {{"doc", "add", "d", "not json"}, {"doc", "add"}, {{"doc", "not json"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    auto r = run(c.args);
    // FAIL returns from the test, so the std::get below cannot throw. It also means that cases
    // after the first rejected one are not run.
    if (auto* e = std::get_if<Exit>(&r)) FAIL() << e->status << "\n" << e->out << e->err;
    const Matches& m = std::get<Matches>(r);
    EXPECT_EQ(m.path, c.path);
    for (const auto& [key, text] : c.values) {
      SCOPED_TRACE(key);
      // The expected text is wrapped in an optional, so a key without a value shows up as a
      // mismatch and not as an exception.
      EXPECT_EQ(m.value(key), std::optional<std::string>(text));
    }
    // Both flags are checked for each case, so one that is set without having been asked for fails
    // as well.
    for (const char* f : {"start", "stop"}) {
      const bool expected = std::find(c.flags.begin(), c.flags.end(), f) != c.flags.end();
      EXPECT_EQ(m.flag(f), expected) << f;
    }
    const bool socket_given = std::find(c.flags.begin(), c.flags.end(), "socket") != c.flags.end();
    // Checked in one direction only: a case that passes --socket without listing it, such as the
    // one with "/a" and "/b", still succeeds. The opposite direction has its own test below.
    if (socket_given) {
      EXPECT_TRUE(m.given("socket"));
    }
  }
}

// A default is returned by value() just like text from the user, so given() is the only way shown
// here to tell the two apart.
TEST(CliCommandLine, SocketDefaultIsReportedAsNotGiven) {
  auto r = run({"health"});
  ASSERT_TRUE(std::holds_alternative<Matches>(r));
  const Matches& m = std::get<Matches>(r);
  EXPECT_EQ(m.value("socket"), kSocket);
  EXPECT_FALSE(m.given("socket"));
  EXPECT_FALSE(m.flag("start"));
  EXPECT_EQ(m.value("limit"), std::nullopt);  // not an option of `health`
  // A name unknown to the whole grammar gives the same empty result as an option of another
  // command, so a misspelled key in the client would go unnoticed.
  EXPECT_EQ(m.value("nope"), std::nullopt);
}

// Covers the text to integer conversion up to both ends of the signed 64-bit range. One step
// further in either direction is rejected, as the usage error table shows.
TEST(CliCommandLine, IntegerLimits) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  // Leading zeros do not switch to octal, so "007" is 7, and an explicit plus sign is allowed.
  const std::vector<Case> cases = {
      {"5", 5},
      {"+5", 5},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The value is attached with "=" because "-3" as a separate argument would be taken for an
    // unknown option.
    auto r = run({"search", "d", "q", "--limit=" + c.text});
    ASSERT_TRUE(std::holds_alternative<Matches>(r));
    EXPECT_EQ(std::get<Matches>(r).i64("limit"), c.value);
    EXPECT_TRUE(std::get<Matches>(r).given("limit"));
  }
  auto r = run({"search", "d", "q"});
  ASSERT_TRUE(std::holds_alternative<Matches>(r));
  // The default text "10" goes through the same conversion, so i64() can be read without asking
  // first whether the option was given.
  EXPECT_EQ(std::get<Matches>(r).i64("limit"), 10);
  EXPECT_FALSE(std::get<Matches>(r).given("limit"));
}

// A tip belongs to the message, including the blank line that separates it from the first
// sentence. The usage text leaves out the "Usage: " prefix, which the helper below adds.
struct ErrorCase {
  std::vector<std::string> args;
  std::string message;  // the text after "error: ", up to the blank line
  std::string usage;    // the usage line shown
};

// Rebuilds the full report and compares it exactly, so an extra or missing newline fails. Since
// this is a separate void function, a failing ASSERT leaves only the current case and the caller
// goes on with the next.
void expect_usage_error(const ErrorCase& c) {
  SCOPED_TRACE(join(c.args));
  auto r = run(c.args);
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  const Exit& e = std::get<Exit>(r);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err,
            "error: " + c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n");
}

// Writes out four kinds of report in full, without the helper, so a mistake in the way the helper
// joins the parts cannot hide a change in layout.
TEST(CliUsageErrors, ReportLayoutIsExact) {
  auto r = run({"search", "d", "q", "--limit", "abc"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).err,
            "error: invalid value 'abc' for '--limit <LIMIT>': invalid digit found in string\n"
            "\n"
            "Usage: quon_indexer search [OPTIONS] <DB> <QUERY>\n"
            "\n"
            "For more information, try '--help'.\n");
  // Unlike "abc", "-3" is never tried as a number: its dash makes it an option, and an unknown
  // one. The report therefore concerns the argument itself and not the value of --limit.
  r = run({"search", "d", "q", "--limit", "-3"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).err,
            "error: unexpected argument '-3' found\n"
            "\n"
            "  tip: to pass '-3' as a value, use '-- -3'\n"
            "\n"
            "Usage: quon_indexer search [OPTIONS] <DB> <QUERY>\n"
            "\n"
            "For more information, try '--help'.\n");
  // When required arguments are missing, the usage line shrinks to those arguments and drops
  // "[OPTIONS]".
  r = run({"db", "create"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).err,
            "error: the following required arguments were not provided:\n"
            "  <NAME>\n"
            "\n"
            "Usage: quon_indexer db create <NAME>\n"
            "\n"
            "For more information, try '--help'.\n");
  // The option after "db" is what separates this from the bare command, which prints its complete
  // help screen on the error stream.
  r = run({"db", "--socket", "/x"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).err,
            "error: 'quon_indexer db' requires a subcommand but one was not provided\n"
            "  [subcommands: list, create, delete, info, help]\n"
            "\n"
            "Usage: quon_indexer db [OPTIONS] <COMMAND>\n"
            "\n"
            "For more information, try '--help'.\n");
}

// The usage line belongs to the command reached when the problem was found. "--limit=5 search d q"
// is therefore reported against the top level, where --limit is unknown, although "search"
// follows.
TEST(CliUsageErrors, RejectedCommandLines) {
  const std::string top = "quon_indexer [OPTIONS] [COMMAND]";
  // Cases with missing arguments cannot use this string, as their usage line has no "[OPTIONS]";
  // they spell out their own.
  const std::string search = "quon_indexer search [OPTIONS] <DB> <QUERY>";
  const std::string db = "quon_indexer db [OPTIONS] <COMMAND>";
  // After --limit, a known option or "--" means the value is missing, whereas unknown dashed text
  // is itself reported as unexpected. Digits are read from the left and the first failure is
  // reported: "5abc" has an invalid digit, but "99999999999999999999x" is too large before the x
  // is reached. Repeating an option is an error only within one command level. The rejected bytes
  // include a cut-off sequence (C3), an encoded surrogate (ED A0 80) and an overlong form (C0 AF),
  // so a check of lead bytes alone would not be enough.
  const std::vector<ErrorCase> cases = {
      // unknown things
      {{"foo"}, "unrecognized subcommand 'foo'", top},
      {{"db", "xyz"}, "unrecognized subcommand 'xyz'", db},
      {{"--bogus"}, "unexpected argument '--bogus' found", top},
      {{"--bogus=1"}, "unexpected argument '--bogus' found", top},
      {{"-x"}, "unexpected argument '-x' found", top},
      {{"db", "-V"}, "unexpected argument '-V' found", db},
      {{"search", "d", "q", "--bogus"},
       "unexpected argument '--bogus' found\n\n  tip: to pass '--bogus' as a value, use '-- --bogus'",
       search},
      {{"health", "--limit", "5"}, "unexpected argument '--limit' found", "quon_indexer health [OPTIONS]"},
      {{"--limit=5", "search", "d", "q"}, "unexpected argument '--limit' found", top},
      {{"--", "health"}, "unexpected argument 'health' found", top},
      // suggestions for likely misspellings
      {{"serch"}, "unrecognized subcommand 'serch'\n\n  tip: a similar subcommand exists: 'search'", top},
      {{"hel"},
       "unrecognized subcommand 'hel'\n\n  tip: some similar subcommands exist: 'health', 'help'",
       top},
      {{"db", "craete", "n"},
       "unrecognized subcommand 'craete'\n\n  tip: a similar subcommand exists: 'create'",
       db},
      {{"--sockt", "/x"},
       "unexpected argument '--sockt' found\n\n  tip: a similar argument exists: '--socket'",
       top},
      {{"search", "d", "q", "--limt", "5"},
       "unexpected argument '--limt' found\n\n  tip: a similar argument exists: '--limit'",
       search},
      {{"--verison"},
       "unexpected argument '--verison' found\n\n  tip: a similar argument exists: '--version'",
       top},
      {{"search", "d", "q", "--", "-x"}, "unexpected argument '-x' found", search},
      {{"search", "-x", "q"},
       "unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '-- -x'",
       search},
      {{"search", "d", "q", "-l", "-\xc3\xa9"},
       "unexpected argument '-\xc3\xa9' found\n\n  tip: to pass '-\xc3\xa9' as a value, use '-- -\xc3\xa9'",
       search},
      // a stray argument is never a second subcommand
      {{"health", "ping"}, "unexpected argument 'ping' found", "quon_indexer health [OPTIONS]"},
      {{"db", "list", "extra"}, "unexpected argument 'extra' found", "quon_indexer db list [OPTIONS]"},
      {{"search", "d", "q", "extra"}, "unexpected argument 'extra' found", search},
      {{"db", "create", "a", "b"},
       "unexpected argument 'b' found",
       "quon_indexer db create [OPTIONS] <NAME>"},
      // missing things
      {{"search"},
       "the following required arguments were not provided:\n  <DB>\n  <QUERY>",
       "quon_indexer search <DB> <QUERY>"},
      {{"search", "d"},
       "the following required arguments were not provided:\n  <QUERY>",
       "quon_indexer search <DB> <QUERY>"},
      {{"doc", "add", "d"},
       "the following required arguments were not provided:\n  <DOC>",
       "quon_indexer doc add <DB> <DOC>"},
      {{"doc", "--stop"},
       "'quon_indexer doc' requires a subcommand but one was not provided\n  [subcommands: add, help]",
       "quon_indexer doc [OPTIONS] <COMMAND>"},
      {{"search", "d", "q", "--limit"},
       "a value is required for '--limit <LIMIT>' but none was supplied",
       search},
      {{"search", "d", "q", "-l"}, "a value is required for '--limit <LIMIT>' but none was supplied", search},
      {{"search", "d", "q", "--limit", "--start"},
       "a value is required for '--limit <LIMIT>' but none was supplied",
       search},
      {{"search", "d", "q", "--limit", "--"},
       "a value is required for '--limit <LIMIT>' but none was supplied",
       search},
      {{"--socket"}, "a value is required for '--socket <SOCKET>' but none was supplied", top},
      {{"db", "list", "--socket"},
       "a value is required for '--socket <SOCKET>' but none was supplied",
       "quon_indexer db list [OPTIONS]"},
      // values that are not strict decimal signed 64-bit integers
      {{"search", "d", "q", "--limit", "0x10"},
       "invalid value '0x10' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "d", "q", "--limit", " 5"},
       "invalid value ' 5' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "d", "q", "--limit", "5 "},
       "invalid value '5 ' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "d", "q", "-l5abc"},
       "invalid value '5abc' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "d", "q", "-l", "1e3"},
       "invalid value '1e3' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "d", "q", "--limit=+"},
       "invalid value '+' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "d", "q", "--limit=-"},
       "invalid value '-' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "d", "q", "--limit=5.0"},
       "invalid value '5.0' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "d", "q", "--limit="},
       "invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string",
       search},
      {{"search", "d", "q", "-l="},
       "invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string",
       search},
      {{"search", "d", "q", "--limit=9223372036854775808"},
       "invalid value '9223372036854775808' for '--limit <LIMIT>': number too large to fit in target type",
       search},
      {{"search", "d", "q", "--limit=99999999999999999999x"},
       "invalid value '99999999999999999999x' for '--limit <LIMIT>': number too large to fit in target type",
       search},
      {{"search", "d", "q", "--limit=-9223372036854775809"},
       "invalid value '-9223372036854775809' for '--limit <LIMIT>': number too small to fit in target type",
       search},
      // the first problem wins over a later help request
      {{"search", "d", "q", "--limit", "x", "--help"},
       "invalid value 'x' for '--limit <LIMIT>': invalid digit found in string",
       search},
      // repetition on one command
      {{"--start", "--start"}, "the argument '--start' cannot be used multiple times", top},
      {{"health", "--stop", "--stop"},
       "the argument '--stop' cannot be used multiple times",
       "quon_indexer health [OPTIONS]"},
      {{"--socket", "a", "--socket=b"},
       "the argument '--socket <SOCKET>' cannot be used multiple times",
       top},
      {{"search", "d", "q", "-l", "1", "--limit", "2"},
       "the argument '--limit <LIMIT>' cannot be used multiple times",
       search},
      // a flag given a value
      {{"--start=x"}, "unexpected value 'x' for '--start' found; no more were expected", top},
      {{"db", "list", "--stop="},
       "unexpected value '' for '--stop' found; no more were expected",
       "quon_indexer db list [OPTIONS]"},
      {{"--help=x"}, "unexpected value 'x' for '--help' found; no more were expected", top},
      // text that is not UTF-8
      {{"search", "d\xff", "q"}, "invalid UTF-8 was detected in one or more arguments", search},
      {{"--socket", "/tmp/\xc3"}, "invalid UTF-8 was detected in one or more arguments", top},
      {{"db", "create", "\xed\xa0\x80"},
       "invalid UTF-8 was detected in one or more arguments",
       "quon_indexer db create [OPTIONS] <NAME>"},
      {{"\xc0\xafx"}, "invalid UTF-8 was detected in one or more arguments", top},
      // the help command names existing commands only
      {{"help", "nope"}, "unrecognized subcommand 'nope'", top},
      {{"help", "db", "nope"}, "unrecognized subcommand 'nope'", db},
      {{"help", "health", "x"}, "unrecognized subcommand 'x'", "quon_indexer health [OPTIONS]"},
      {{"help", "--socket"}, "unexpected argument '--socket' found", "quon_indexer help [COMMAND]..."},
  };
  // Each case gets a fresh parse, so the order of the table does not matter.
  for (const ErrorCase& c : cases) expect_usage_error(c);
}

TEST(CliCommandLine, NonAsciiTextPassesUnchanged) {
  // The characters take two, three and four bytes in UTF-8, one for each multi-byte length, and
  // must come back byte for byte. The space inside the query stays as well, because an argument is
  // not split again.
  auto r = run({"search", "caf\xc3\xa9", "\xe2\x80\x94 \xf0\x9f\x98\x80"});
  ASSERT_TRUE(std::holds_alternative<Matches>(r));
  EXPECT_EQ(std::get<Matches>(r).value("db"), "caf\xc3\xa9");
  EXPECT_EQ(std::get<Matches>(r).value("query"), "\xe2\x80\x94 \xf0\x9f\x98\x80");
}

}  // namespace
