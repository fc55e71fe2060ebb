/*
 * Checks the argument library from outside, through parse, the render functions and exit_with, on
 * small grammars built here. Most tests are tables: each row goes through run(), which puts the
 * program name in front and parses against the vault grammar, and the row's arguments are added to
 * the failure trace. Accepted lines are compared by subcommand path, value texts and which options
 * were given. Refused lines and help requests are compared by status and by the full text on both
 * streams, so a change in spacing or wording shows up as a failure.
 */
#include "quon/args/args.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The library over small grammars of its own; the client's exact screens are tested with the
// client's grammar in apps/quon_indexer.

namespace {

using quon::args::Command;
using quon::args::Exit;
using quon::args::Matches;
using quon::args::Opt;
using quon::args::Positional;
using quon::args::Program;
using quon::args::ValueKind;

// A key-value store's front end: two global options, a command with positionals and an integer
// option, and a group that needs a subcommand.
Program vault_grammar() {
  // Shared by `put` and `get`, so both show the same <KEY>; `name` below serves `add` and `remove`
  // in the same way.
  const Positional key{.id = "key", .help = "Entry key"};
  const Positional name{.id = "name", .help = "Key name"};
  // The root has no positionals, so a stray word there is an unrecognized subcommand and an
  // unknown option there gets no "--" tip. `keys` sets both subcommand_required and
  // help_when_empty, which lets the tests tell the bare group from one given just an option.
  return Program{
      .name = "vault",
      .version = "2.1.0",
      .about = "Vault \u2014 keeps small secrets",
      .root =
          Command{
              .options = {Opt{.long_name = "verbose", .help = "Say more", .global = true},
                          Opt{.long_name = "store",
                              .value_name = "STORE",
                              .help = "Store directory",
                              .default_value = "/var/vault",
                              .global = true}},
              .subcommands =
                  {
                      Command{.name = "put",
                              .help = "Store a value",
                              .positionals = {key, Positional{.id = "value", .help = "The value"}},
                              .options = {Opt{.long_name = "ttl",
                                              .short_name = 't',
                                              .value_name = "TTL",
                                              .help = "Lifetime in seconds",
                                              .default_value = "0",
                                              .kind = ValueKind::I64}}},
                      Command{.name = "get", .help = "Read a value", .positionals = {key}},
                      Command{.name = "keys",
                              .help = "Key management",
                              .subcommands =
                                  {Command{.name = "add", .help = "Add a key", .positionals = {name}},
                                   Command{.name = "remove", .help = "Remove a key", .positionals = {name}}},
                              .subcommand_required = true,
                              .help_when_empty = true},
                  }},
  };
}

// The arguments come without the program name, which is added here because parse takes argv[0] as
// the invoked program and does not read it as an argument. The grammar is a temporary that is gone
// on return, so the tests use results that stand on their own.
std::variant<Matches, Exit> run(std::vector<std::string> args) {
  std::vector<std::string> argv{"vault"};
  argv.insert(argv.end(), args.begin(), args.end());
  return quon::args::parse(vault_grammar(), argv);
}

// The brackets keep empty arguments and inner spaces visible in a trace: {"put", "-", ""} becomes
// "[put][-][]".
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "]";
  return s;
}

// The expected root screen. The user's options come before the built-in ones, a long-only option
// is indented to line up with those that have a short form, and the descriptions start two spaces
// after the longest entry, here `--store <STORE>`. [COMMAND] is in square brackets because the
// root can run without a subcommand.
const std::string kTopHelp =
    "Vault \u2014 keeps small secrets\n"
    "\n"
    "Usage: vault [OPTIONS] [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  put   Store a value\n"
    "  get   Read a value\n"
    "  keys  Key management\n"
    "  help  Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --verbose        Say more\n"
    "      --store <STORE>  Store directory [default: /var/vault]\n"
    "  -h, --help           Print help\n"
    "  -V, --version        Print version\n";

// Differs from the root screen in three ways: the command is required and so shown as <COMMAND>,
// the root's global options are listed though `keys` declares none, and --version is absent
// because it belongs to the root.
const std::string kKeysHelp =
    "Key management\n"
    "\n"
    "Usage: vault keys [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  add     Add a key\n"
    "  remove  Remove a key\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --verbose        Say more\n"
    "      --store <STORE>  Store directory [default: /var/vault]\n"
    "  -h, --help           Print help\n";

// The command's own option precedes the inherited global ones. With no subcommands there is no
// Commands section and so no `help` entry either.
const std::string kPutHelp =
    "Store a value\n"
    "\n"
    "Usage: vault put [OPTIONS] <KEY> <VALUE>\n"
    "\n"
    "Arguments:\n"
    "  <KEY>    Entry key\n"
    "  <VALUE>  The value\n"
    "\n"
    "Options:\n"
    "  -t, --ttl <TTL>      Lifetime in seconds [default: 0]\n"
    "      --verbose        Say more\n"
    "      --store <STORE>  Store directory [default: /var/vault]\n"
    "  -h, --help           Print help\n";

// Two levels down, the root's global options are still listed.
const std::string kKeysAddHelp =
    "Add a key\n"
    "\n"
    "Usage: vault keys add [OPTIONS] <NAME>\n"
    "\n"
    "Arguments:\n"
    "  <NAME>  Key name\n"
    "\n"
    "Options:\n"
    "      --verbose        Say more\n"
    "      --store <STORE>  Store directory [default: /var/vault]\n"
    "  -h, --help           Print help\n";

// Calls the renderers directly, without parsing a command line, to fix the four expected screens
// that later tests compare against.
TEST(ArgsHelp, ScreensFollowTheLayout) {
  const Program p = vault_grammar();
  EXPECT_EQ(quon::args::render_help(p, {}), kTopHelp);
  EXPECT_EQ(quon::args::render_help(p, {"keys"}), kKeysHelp);
  EXPECT_EQ(quon::args::render_help(p, {"put"}), kPutHelp);
  EXPECT_EQ(quon::args::render_help(p, {"keys", "add"}), kKeysAddHelp);
  // A path that names no command gives an empty string and not an error.
  EXPECT_EQ(quon::args::render_help(p, {"nope"}), "");
  // The third argument replaces the program name in the usage line. Comparing the position with 0
  // also fixes that the screen starts with the command's help text.
  EXPECT_EQ(quon::args::render_help(p, {"keys"}, "vt").find("Key management\n\nUsage: vt keys [OPTIONS]"),
            0u);
  EXPECT_EQ(quon::args::render_version(p), "vault 2.1.0\n");
}

// The screen of the command concerned on stdout with status 0, wherever the request is.
TEST(ArgsHelp, HelpAndVersionRequests) {
  // `out` is a reference, so each row must name a string that outlives the table. The screens are
  // globals, and the version text is a local variable for the same reason.
  struct Case {
    std::vector<std::string> args;
    const std::string& out;
  };
  const std::string version = "vault 2.1.0\n";
  // A request takes effect where it stands. In `--store /x -h keys` the walk ends at -h, before
  // `keys` is read, so the root screen appears. In `put k --help extra words` the absent <VALUE>
  // and the surplus words go unreported, and `keys help add` equals `help keys add`.
  const std::vector<Case> cases = {
      {{"--help"}, kTopHelp},
      {{"help"}, kTopHelp},
      {{"--store", "/x", "-h", "keys"}, kTopHelp},
      {{"-V"}, version},
      {{"--version"}, version},
      {{"help", "keys"}, kKeysHelp},
      {{"keys", "help"}, kKeysHelp},
      {{"keys", "-h"}, kKeysHelp},
      {{"put", "k", "--help", "extra", "words"}, kPutHelp},
      {{"help", "put"}, kPutHelp},
      {{"help", "keys", "add"}, kKeysAddHelp},
      {{"keys", "help", "add"}, kKeysAddHelp},
      {{"keys", "add", "-h"}, kKeysAddHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    auto r = run(c.args);
    // Must precede the std::get below, which throws on the wrong alternative. A failed ASSERT
    // leaves the test function, so the rows after it are not run.
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    const Exit& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, c.out);
    EXPECT_EQ(e.err, "");
  }
}

// An option before the group does not count as content of the group: `--verbose` is counted on the
// root, and the count restarts on entering `keys`. The same screen as for `keys -h` is expected,
// but on stderr and with status 2, since nothing was asked for.
TEST(ArgsHelp, BareGroupShowsItsHelpOnStderr) {
  // The first element spells out its type because the element type of a braced list cannot be
  // deduced from a nested brace alone.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"keys"}, {"--verbose", "keys"}}) {
    SCOPED_TRACE(join(args));
    auto r = run(args);
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    EXPECT_EQ(std::get<Exit>(r).status, 2);
    EXPECT_EQ(std::get<Exit>(r).out, "");
    EXPECT_EQ(std::get<Exit>(r).err, kKeysHelp);
  }
}

// Successful parses: the subcommand path and the values read.
TEST(ArgsParse, AcceptedCommandLines) {
  // `values` lists just the keys worth checking in that row, while `given` must be complete for
  // the three options tested at the end of the loop.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> path;
    std::vector<std::pair<std::string, std::string>> values;  // key -> text (given or default)
    std::vector<std::string> given;                           // options given on the command line
  };
  // The rows cover the ways to attach a value (-t 5, -t5, -t=5, --ttl=-3), the plain words after
  // "--", the lone "-" and the empty argument. In `put help keys` the word help is an ordinary
  // value, because `put` has no subcommands. With --store on both levels the deeper "/b" wins.
  const std::vector<Case> cases = {
      {{}, {}, {{"store", "/var/vault"}}, {}},
      {{"--verbose", "get", "k"}, {"get"}, {{"key", "k"}}, {"verbose"}},
      {{"get", "k", "--verbose"}, {"get"}, {{"key", "k"}}, {"verbose"}},
      {{"put", "k", "v"}, {"put"}, {{"key", "k"}, {"value", "v"}, {"ttl", "0"}}, {}},
      {{"put", "-t", "5", "k", "v"}, {"put"}, {{"ttl", "5"}}, {"ttl"}},
      {{"put", "-t5", "k", "v"}, {"put"}, {{"ttl", "5"}}, {"ttl"}},
      {{"put", "k", "-t=5", "v"}, {"put"}, {{"key", "k"}, {"value", "v"}, {"ttl", "5"}}, {"ttl"}},
      {{"put", "k", "v", "--ttl=-3"}, {"put"}, {{"ttl", "-3"}}, {"ttl"}},
      {{"put", "--", "-k", "--ttl"}, {"put"}, {{"key", "-k"}, {"value", "--ttl"}}, {}},
      {{"put", "-", ""}, {"put"}, {{"key", "-"}, {"value", ""}}, {}},
      {{"put", "help", "keys"}, {"put"}, {{"key", "help"}, {"value", "keys"}}, {}},
      {{"keys", "add", "n"}, {"keys", "add"}, {{"name", "n"}, {"store", "/var/vault"}}, {}},
      {{"keys", "--store=/s", "remove", "n"}, {"keys", "remove"}, {{"store", "/s"}}, {"store"}},
      {{"--store", "/a", "keys", "add", "n", "--store", "/b"}, {"keys", "add"}, {{"store", "/b"}}, {"store"}},
      {{"--store=", "get", "k"}, {"get"}, {{"store", ""}}, {"store"}},
      {{"--store", "a=b", "get", "k"}, {"get"}, {{"store", "a=b"}}, {"store"}},
      {{"get", "caf\xc3\xa9 \xf0\x9f\x98\x80"}, {"get"}, {{"key", "caf\xc3\xa9 \xf0\x9f\x98\x80"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    auto r = run(c.args);
    // An unexpected Exit is printed with its status and both streams, so the failure shows the
    // message the parser produced; FAIL then leaves the test, and the std::get below can rely on
    // Matches.
    if (auto* e = std::get_if<Exit>(&r)) FAIL() << e->status << "\n" << e->out << e->err;
    const Matches& m = std::get<Matches>(r);
    EXPECT_EQ(m.path, c.path);
    for (const auto& [key, text] : c.values) {
      SCOPED_TRACE(key);
      // Comparing with an optional separates an empty text from an absent one: `--store=` must
      // give "" and not nullopt.
      EXPECT_EQ(m.value(key), std::optional<std::string>(text));
    }
    // All three options are checked in every row, those left out as well, so a default counted as
    // given fails here. `ttl` is asked for even where the command does not have it, and must then
    // be false.
    for (const char* key : {"verbose", "store", "ttl"}) {
      const bool expected = std::find(c.given.begin(), c.given.end(), key) != c.given.end();
      EXPECT_EQ(m.given(key), expected) << key;
    }
  }
}

// Covers the accepted integer syntax: an optional sign, then decimal digits, with leading zeros
// allowed and not read as octal, so "007" is 7. The last two rows are the limits of the signed
// 64-bit range; the rejected neighbours one step beyond are in ArgsErrors.
TEST(ArgsParse, IntegerValues) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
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
    // The value is attached with '=' because a separate "-3" would be taken for an option.
    auto r = run({"put", "k", "v", "--ttl=" + c.text});
    ASSERT_TRUE(std::holds_alternative<Matches>(r));
    EXPECT_EQ(std::get<Matches>(r).i64("ttl"), c.value);
  }
  // Without the option, the default text "0" must still be readable as a number.
  auto r = run({"put", "k", "v"});
  ASSERT_TRUE(std::holds_alternative<Matches>(r));
  EXPECT_EQ(std::get<Matches>(r).i64("ttl"), 0);
  EXPECT_EQ(std::get<Matches>(r).i64("key"), std::nullopt);     // not an integer argument
  EXPECT_EQ(std::get<Matches>(r).value("name"), std::nullopt);  // not an argument of `put`
}

// A row with a tip carries it inside `message`, after a blank line of its own, so that the loop
// can build the whole report from the two strings.
struct ErrorCase {
  std::vector<std::string> args;
  std::string message;  // the text after "error: ", up to the blank line
  std::string usage;    // the usage line shown
};

// Every row must end with status 2 and nothing on stdout. The usage column also shows how far the
// walk had got: `--ttl=5 put k v` fails at the root, where ttl is unknown, so the root's usage is
// shown and not that of `put`.
TEST(ArgsErrors, RejectedCommandLines) {
  const std::string top = "vault [OPTIONS] [COMMAND]";
  const std::string put = "vault put [OPTIONS] <KEY> <VALUE>";
  const std::string keys = "vault keys [OPTIONS] <COMMAND>";
  // The tips depend on a similarity above 0.7: "putt" against "put" scores (3/4 + 3/3 + 1) / 3 =
  // 0.92 and is suggested, "pt" scores 0.61 and is not. A suggestion replaces the "--" tip, as the
  // `--tll` row shows. Rows for absent positionals expect a shorter usage without [OPTIONS], and
  // `keys --verbose` gets an error where the bare `keys` gets help.
  const std::vector<ErrorCase> cases = {
      {{"fetch"}, "unrecognized subcommand 'fetch'", top},
      {{"keys", "drop"}, "unrecognized subcommand 'drop'", keys},
      {{"--bogus=1"}, "unexpected argument '--bogus' found", top},
      {{"keys", "-V"}, "unexpected argument '-V' found", keys},
      {{"get", "k", "--ttl", "5"},
       "unexpected argument '--ttl' found\n\n  tip: to pass '--ttl' as a value, use '-- --ttl'",
       "vault get [OPTIONS] <KEY>"},
      {{"--ttl=5", "put", "k", "v"}, "unexpected argument '--ttl' found", top},
      {{"put", "k", "v", "--bogus"},
       "unexpected argument '--bogus' found\n\n  tip: to pass '--bogus' as a value, use '-- --bogus'",
       put},
      // suggestions for likely misspellings
      {{"putt"}, "unrecognized subcommand 'putt'\n\n  tip: a similar subcommand exists: 'put'", top},
      {{"pt"}, "unrecognized subcommand 'pt'", top},  // too far from anything
      {{"keys", "remve", "n"},
       "unrecognized subcommand 'remve'\n\n  tip: a similar subcommand exists: 'remove'",
       keys},
      {{"--stor", "/x"},
       "unexpected argument '--stor' found\n\n  tip: a similar argument exists: '--store'",
       top},
      {{"put", "k", "v", "--tll", "5"},
       "unexpected argument '--tll' found\n\n  tip: a similar argument exists: '--ttl'",
       put},
      // a stray word is never a second subcommand
      {{"get", "k", "put"}, "unexpected argument 'put' found", "vault get [OPTIONS] <KEY>"},
      // missing things
      {{"put"},
       "the following required arguments were not provided:\n  <KEY>\n  <VALUE>",
       "vault put <KEY> <VALUE>"},
      {{"keys", "add"},
       "the following required arguments were not provided:\n  <NAME>",
       "vault keys add <NAME>"},
      {{"keys", "--verbose"},
       "'vault keys' requires a subcommand but one was not provided\n  [subcommands: add, remove, help]",
       keys},
      {{"put", "k", "v", "-t"}, "a value is required for '--ttl <TTL>' but none was supplied", put},
      {{"put", "k", "v", "--ttl", "--verbose"},
       "a value is required for '--ttl <TTL>' but none was supplied",
       put},
      {{"--store"}, "a value is required for '--store <STORE>' but none was supplied", top},
      // integers: strict decimal within the signed 64-bit range
      {{"put", "k", "v", "-t", "0x10"},
       "invalid value '0x10' for '--ttl <TTL>': invalid digit found in string",
       put},
      {{"put", "k", "v", "--ttl= 5"},
       "invalid value ' 5' for '--ttl <TTL>': invalid digit found in string",
       put},
      {{"put", "k", "v", "--ttl="},
       "invalid value '' for '--ttl <TTL>': cannot parse integer from empty string",
       put},
      {{"put", "k", "v", "--ttl=9223372036854775808"},
       "invalid value '9223372036854775808' for '--ttl <TTL>': number too large to fit in target type",
       put},
      {{"put", "k", "v", "--ttl=-9223372036854775809"},
       "invalid value '-9223372036854775809' for '--ttl <TTL>': number too small to fit in target type",
       put},
      // the first problem wins over a later help request
      {{"put", "k", "v", "-t", "x", "--help"},
       "invalid value 'x' for '--ttl <TTL>': invalid digit found in string",
       put},
      // repetition on one command; a flag given a value
      {{"--verbose", "--verbose"}, "the argument '--verbose' cannot be used multiple times", top},
      {{"put", "k", "v", "-t", "1", "--ttl", "2"},
       "the argument '--ttl <TTL>' cannot be used multiple times",
       put},
      {{"--verbose=x"}, "unexpected value 'x' for '--verbose' found; no more were expected", top},
      // text that is not UTF-8
      {{"get", "k\xff"}, "invalid UTF-8 was detected in one or more arguments", "vault get [OPTIONS] <KEY>"},
      {{"--store", "/tmp/\xc3"}, "invalid UTF-8 was detected in one or more arguments", top},
      // the help command names existing commands only
      {{"help", "nope"}, "unrecognized subcommand 'nope'", top},
      {{"help", "keys", "nope"}, "unrecognized subcommand 'nope'", keys},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(join(c.args));
    auto r = run(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    const Exit& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    // The report is compared as a whole, so the blank lines between its parts, the closing hint
    // and the final newline are fixed too.
    EXPECT_EQ(e.err,
              "error: " + c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n");
  }
}

// Uses "vt" as the file name, unlike the program name "vault", to tell which of the two is
// printed.
TEST(ArgsErrors, UsageStartsWithTheInvokedFileName) {
  const Program p = vault_grammar();
  auto r = quon::args::parse(p, {"/opt/bin/vt", "--bogus"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  // The newlines on both sides make the match cover the full line, so a usage that kept the
  // directory "/opt/bin/" would fail.
  EXPECT_NE(std::get<Exit>(r).err.find("\nUsage: vt [OPTIONS] [COMMAND]\n"), std::string::npos);
  r = quon::args::parse(p, {"./vt", "--version"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  // The version line carries the grammar's name, whatever the file is called.
  EXPECT_EQ(std::get<Exit>(r).out, "vault 2.1.0\n");
}

// Short-only options, optional positionals with defaults, quoted defaults.
TEST(ArgsGrammar, ShortOnlyOptionsOptionalPositionalsAndQuotedDefaults) {
  // No version and no about text are set, so the screen starts directly with the usage line.
  Program p;
  p.name = "tool";
  Command& root = p.root;
  // An optional positional is shown as [COUNT] in square brackets. Its default is text that must
  // parse as an integer for i64() to return it.
  root.positionals = {Positional{
      .id = "count", .help = "How many", .required = false, .default_value = "3", .kind = ValueKind::I64}};
  root.options = {Opt{.short_name = 'v', .help = "Verbose"}, Opt{.long_name = "dir",
                                                                 .short_name = 'd',
                                                                 .value_name = "DIR",
                                                                 .help = "Data directory",
                                                                 .default_value = "/var/my data"}};
  const std::string help = quon::args::render_help(p, {});
  // The default with a space in it is shown in quotes, while the plain 3 is not. The short-only -v
  // sits in the short column, and the longest entry, `-d, --dir <DIR>`, sets the width.
  EXPECT_EQ(help,
            "Usage: tool [OPTIONS] [COUNT]\n"
            "\n"
            "Arguments:\n"
            "  [COUNT]  How many [default: 3]\n"
            "\n"
            "Options:\n"
            "  -v               Verbose\n"
            "  -d, --dir <DIR>  Data directory [default: \"/var/my data\"]\n"
            "  -h, --help       Print help\n");
  EXPECT_EQ(help.find("--version"), std::string::npos);

  auto r = quon::args::parse(p, {"tool"});
  ASSERT_TRUE(std::holds_alternative<Matches>(r));
  // The default is available as a number, yet given() stays false, so a caller can tell it from a
  // typed 3.
  EXPECT_EQ(std::get<Matches>(r).i64("count"), 3);
  EXPECT_FALSE(std::get<Matches>(r).given("count"));
  EXPECT_EQ(std::get<Matches>(r).value("dir"), "/var/my data");

  // One cluster holds a flag and an option with its value: v is recorded, then d takes the
  // remaining "/x". An option with no long name is looked up by its letter, here "v".
  r = quon::args::parse(p, {"tool", "-vd/x", "7"});
  ASSERT_TRUE(std::holds_alternative<Matches>(r));
  EXPECT_TRUE(std::get<Matches>(r).flag("v"));
  EXPECT_EQ(std::get<Matches>(r).value("dir"), "/x");
  EXPECT_EQ(std::get<Matches>(r).i64("count"), 7);

  // With no subcommands on the root, the word goes to the positional and fails there on its first
  // character; the message names the argument as the help shows it.
  r = quon::args::parse(p, {"tool", "x7"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  // The first 65 characters end inside "string", so the tail of the report is left to the tables
  // above.
  EXPECT_EQ(std::get<Exit>(r).err.substr(0, 65),
            "error: invalid value 'x7' for '[COUNT]': invalid digit found in s");

  // Repetition inside a single cluster is caught in the same way as across separate arguments.
  r = quon::args::parse(p, {"tool", "-vv"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).err.substr(0, 54), "error: the argument '-v' cannot be used multiple times");
}

// EXPECT_EXIT runs the call in a child process, because exit_with ends the process it runs in. The
// last argument is a pattern matched against what the child wrote to stderr.
TEST(ArgsExit, WritesStreamsAndEndsWithTheStatus) {
  EXPECT_EXIT(quon::args::exit_with(Exit{2, "", "error: boom\n"}), testing::ExitedWithCode(2), "error: boom");
}

}  // namespace
