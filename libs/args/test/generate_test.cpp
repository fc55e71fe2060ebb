/*
 * Checks the shell completions and the manual page generated from one sample grammar, mostly by
 * handing them to the programs that will read them. The bash and fish tests run the same table of
 * typed lines, from a temporary directory with known files so that path completion has something
 * to find. The zsh test looks for fragments of the script and then has zsh parse it, while the
 * manual page is rendered by groff and its output searched. Fish, zsh and groff are looked up
 * first and their absence skips the test; bash has to exist at /bin/bash.
 */
#include "quon/args/generate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <quon/testing/subprocess.hpp>
#include <quon/testing/temp_dir.hpp>
#include <string>
#include <vector>

namespace {

using quon::args::Command;
using quon::args::Opt;
using quon::args::Positional;
using quon::args::Program;
using ::testing::HasSubstr;
using ::testing::Not;

// Nested commands, a global option with a path value, a short option, optional and repeated
// positionals, and a text that needs quoting in every shell.
Program grammar() {
  // Shared by search, import and rm, so each of them takes the database name as its first
  // positional.
  const Positional db{.id = "db", .help = "Database name"};
  return Program{
      .name = "tool",
      .version = "1.2",
      .about = "Tool \u2014 it's [quoted] \"text\"",
      .root = Command{
          .options = {Opt{
              .long_name = "socket",
              .value_name = "SOCKET",
              .help = "Socket path",
              .default_value =
                  "${XDG_RUNTIME_DIR:-/run/user/with/a/long/path}/tool/socket-that-cannot-be-split.sock",
              .global = true}},
          .subcommands = {
              Command{.name = "db",
                      .help = "Database operations",
                      .subcommands = {Command{.name = "list", .help = "List all"},
                                      Command{.name = "create",
                                              .help = "Create one",
                                              .positionals = {Positional{.id = "name", .help = "Name"}}}},
                      .subcommand_required = true},
              Command{.name = "search",
                      .help = "Search: it's fast",
                      .positionals = {db, Positional{.id = "query", .help = "Query"}},
                      .options = {Opt{.long_name = "limit",
                                      .short_name = 'l',
                                      .value_name = "LIMIT",
                                      .help = "Most results",
                                      .default_value = "10"}}},
              Command{.name = "import",
                      .help = "Import documents",
                      .positionals = {db, Positional{.id = "file", .help = "Input", .required = false}},
                      .options = {Opt{.long_name = "create", .help = "Create first"},
                                  Opt{.long_name = "schema", .value_name = "FILE", .help = "Schema file"}}},
              Command{.name = "rm",
                      .help = "Remove",
                      .positionals = {db, Positional{.id = "id", .help = "Ids", .many = true}}},
          }}};
}

// The path of an installed program, or "" when it is not installed.
std::string which(const std::string& program) {
  // The name is pasted unquoted into the shell text, so it must be a plain word. Only the first
  // output line is kept.
  auto r = quon::testing::run_process("/bin/sh", {"-c", "command -v " + program});
  return r.exit_code == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
}

// Splits at newlines without adding an empty element for a final one: "a\n\nb\n" gives {"a", "",
// "b"}, "\n" gives {""} and an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t nl = text.find('\n', from);
    // Without a further newline `nl` is npos, and substr cuts the oversized count down to the rest
    // of the text.
    out.push_back(text.substr(from, nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

// One row of the table both shells run. A trailing space in `line` matters: it means that a new,
// still empty word is being completed.
struct Case {
  std::string line;  // what is typed so far, the last word being completed
  std::vector<std::string> expected;
};

// Completions in a directory holding the files "in.jsonl" and "x.sock".
const std::vector<Case>& cases() {
  // The order of `expected` counts for bash, which is compared as listed; the fish test sorts both
  // sides. The rows with a --socket value before the command check that "x.sock" is skipped and
  // not taken for a command. The rows expecting nothing cover free text, such as a limit or a
  // database name, where neither commands nor files may be offered.
  static const std::vector<Case> c = {
      {"tool ", {"db", "search", "import", "rm", "help"}},
      {"tool d", {"db"}},
      {"tool db ", {"list", "create", "help"}},
      {"tool --socket x.sock db c", {"create"}},
      {"tool search --l", {"--limit"}},
      {"tool import db --", {"--create", "--schema", "--socket", "--help"}},
      {"tool import db --schema i", {"in.jsonl"}},
      {"tool --socket x", {"x.sock"}},
      {"tool import db i", {"in.jsonl"}},
      {"tool search -l ", {}},
      {"tool search d", {}},
      {"tool db create --socket x.sock n", {}},
  };
  return c;
}

// GoogleTest builds a new fixture for each test, so each one gets its own directory. The generated
// scripts are written there too; their names start with "tool" or "_tool" and so never match the
// prefixes "i" and "x" that the table completes as paths.
class Generated : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write_file("in.jsonl", "");
    dir_.write_file("x.sock", "");
  }
  quon::testing::ProcessResult run(const std::string& shell, const std::vector<std::string>& args) {
    quon::testing::ProcessOptions o;
    // Relative prefixes such as "x" are completed against the working directory, so it must be the
    // one that SetUp filled.
    o.cwd = dir_.path().string();
    o.inherit_env = true;
    return quon::testing::run_process(shell, args, o);
  }
  quon::testing::TempDir dir_;
};

TEST_F(Generated, BashCompletesCommandsOptionsAndPaths) {
  const std::string script = dir_.write_file("tool.bash", quon::args::bash_completion(grammar()));
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.line);
    // COMP_WORDS as bash splits the line: the words, and an empty last word after a space.
    std::vector<std::string> words;
    std::size_t from = 0;
    // Splits at every single space: "tool db " gives "tool", "db" and then, from the line below
    // the loop, "", so COMP_CWORD becomes 2.
    for (std::size_t sp = c.line.find(' '); sp != std::string::npos; sp = c.line.find(' ', from)) {
      words.push_back(c.line.substr(from, sp - from));
      from = sp + 1;
    }
    words.push_back(c.line.substr(from));
    std::string setup = "COMP_WORDS=(";
    // The quotes keep an empty last word as an array element; unquoted it would vanish and
    // COMP_CWORD would point past the end. A word in the table must not contain a single quote
    // itself.
    for (const std::string& w : words) setup += "'" + w + "' ";
    setup += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; ";
    // Bash calls a completion function only while a line is edited interactively, so the test sets
    // the variables, calls `_tool` itself and prints COMPREPLY one entry per line.
    auto r = run("/bin/bash",
                 {"-c", "source " + script + "; " + setup + "_tool; printf '%s\\n' \"${COMPREPLY[@]}\""});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    // With an empty COMPREPLY, printf still prints its format once, which arrives as a single
    // empty line and has to count as no completions.
    if (got.size() == 1 && got[0].empty()) got.clear();
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(Generated, FishCompletesCommandsOptionsAndPaths) {
  const std::string fish = which("fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed";
  const std::string script = dir_.write_file("tool.fish", quon::args::fish_completion(grammar()));
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.line);
    // `complete -C` prints the candidates for a given command line without a terminal, and
    // --no-config keeps the user's own fish setup out of the result.
    auto r = run(fish, {"--no-config", "-c", "source " + script + "; complete -C '" + c.line + "'"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> got;
    // Fish prints a candidate, a tab and its description; only the candidate is compared. A line
    // without a tab is kept whole.
    for (const std::string& l : lines(r.out)) got.push_back(l.substr(0, l.find('\t')));
    // fish lists in its own order and shows the short form of "-l" too.
    std::vector<std::string> want = c.expected;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (c.line == "tool import db --") want = {"--create", "--help", "--schema", "--socket"};
    EXPECT_EQ(got, want);
  }
}

TEST_F(Generated, ZshFunctionParsesAndNamesEveryCommand) {
  const std::string text = quon::args::zsh_completion(grammar());
  // zsh's completion system reads this tag from the first line of the file to tie the function to
  // the command, so nothing may come before it.
  EXPECT_THAT(text, ::testing::StartsWith("#compdef tool\n"));
  for (const char* fn : {"_tool()", "_tool_db()", "_tool_db_create()", "_tool_search()", "_tool_rm()"}) {
    EXPECT_THAT(text, HasSubstr(fn));
  }
  // The braces stand outside the quotes, so zsh expands this into two specs, one for -l and one
  // for --limit=. The list in parentheses stops either from being offered once the other has been
  // typed.
  EXPECT_THAT(text, HasSubstr(R"('(-l --limit)'{-l+,--limit=}'[Most results]:LIMIT:')"));
  EXPECT_THAT(text, HasSubstr(R"('--socket=[Socket path]:SOCKET:_files')"));
  EXPECT_THAT(text, HasSubstr(R"('*:ID:')"));
  // A single quote cannot be escaped inside single quotes, so the text closes them, adds an
  // escaped quote and opens them again.
  EXPECT_THAT(text, HasSubstr(R"('search:Search: it'\''s fast')"));
  // The text checks above come first so that they run even where zsh is missing.
  const std::string zsh = which("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  const std::string file = dir_.write_file("_tool", text);
  // With -n zsh reads the script without executing it, so this proves the syntax and not the
  // completions themselves.
  auto r = run(zsh, {"-n", file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(Generated, ManPageRendersWithoutWarnings) {
  quon::args::ManPage page;
  // The second line begins with a dot, which roff would read as a request and drop from the page
  // unless the generator protects it.
  page.sections = {{"ENVIRONMENT", "TOOL_DIR\n.where it lives"}};
  const std::string file = dir_.write_file("tool.1", quon::args::man_page(grammar(), page));
  const std::string groff = which("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed";
  // -ww turns on all warnings, and -P hands -cbou to the terminal driver, which leaves out colour
  // sequences and overstriking that would break up the texts searched for below.
  auto r = run(groff, {"-man", "-Tutf8", "-ww", "-P-cbou", file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Groff can warn and still exit with 0, so its error output is checked separately.
  EXPECT_EQ(r.err, "") << "groff warnings";
  // These are matched in the rendered page, so a phrase broken across two lines would fail. That
  // is why the tail of the long socket default is looked for in one piece, closing bracket
  // included.
  for (const char* want :
       {"tool - Tool \u2014 it's [quoted] \"text\"", "tool db create [OPTIONS] <NAME>",
        "tool rm [OPTIONS] <DB> <ID>...", "--socket SOCKET", "socket-that-cannot-be-split.sock]",
        "-l, --limit LIMIT", "ENVIRONMENT", ".where it lives"}) {
    EXPECT_THAT(r.out, HasSubstr(want));
  }
  // The grammar and the extra section contain no backslash, so one in the output could only be a
  // roff escape printed as text.
  EXPECT_THAT(r.out, Not(HasSubstr("\\"))) << "every escape is understood";
}

}  // namespace
