/*
 * Checks the command-line grammar by parsing argument lists and comparing a short text picture of
 * each result. A table row holds the arguments after the program name and the picture expected;
 * the loop puts the name in front, calls parse with fixed default sockets, and describe turns
 * either outcome, a command or an exit, into one string. Since the pictures are compared exactly,
 * they also pin default values, error wording and exit status. Help is tested apart, by substring,
 * because describe keeps just the first line of a report.
 */
#include "grammar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace ctl = quon::ctl;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A compact picture of a parse: "socket | command fields", or "exit N: first line of the report".
std::string describe(const ctl::ParseOutcome& p) {
  // Error text is taken when there is any, normal output otherwise, so the picture does not tell
  // which of the two a report came from.
  if (const auto* e = std::get_if<quon::args::Exit>(&p)) {
    const std::string& text = e->err.empty() ? e->out : e->err;
    // Without a newline find returns npos and substr then takes the whole text, so a one-line
    // report needs no case of its own.
    return "exit " + std::to_string(e->status) + ": " + text.substr(0, text.find('\n'));
  }
  const auto& c = std::get<ctl::Cli>(p);
  // std::visit needs an overload for every alternative of the command variant, so a command added
  // to the grammar must get a picture here before this compiles.
  struct Show {
    std::string operator()(const ctl::Import& i) const {
      // Optional parts appear when set and in this fixed order, whatever order the options were
      // typed in. The two batch limits are always printed, which lets the shortest import row test
      // their defaults.
      return "import " + i.db + " " + i.file + (i.create ? " create" : "") +
             (i.schema ? " schema=" + *i.schema : "") + (i.progress ? " progress" : "") +
             " docs=" + std::to_string(i.batch_docs) + " bytes=" + std::to_string(i.batch_bytes);
    }
    std::string operator()(const ctl::Export& e) const { return "export " + e.db + " " + e.file; }
    std::string operator()(const ctl::Get& g) const { return "get " + g.db + " " + g.id; }
    std::string operator()(const ctl::Delete& d) const {
      std::string s = "delete " + d.db;
      // The ids keep their parsed order, so a row with several ids also checks that order.
      for (const auto& id : d.ids) s += " " + id;
      return s;
    }
    std::string operator()(const ctl::Create& c) const {
      return "create " + c.db + (c.schema ? " schema=" + *c.schema : "") +
             (c.shards ? " shards=" + std::to_string(*c.shards) : "");
    }
    std::string operator()(const ctl::Compact& c) const { return "compact " + c.db; }
    std::string operator()(const ctl::Settings& s) const {
      return "settings " + s.db + (s.set ? " set=" + *s.set : "");
    }
    std::string operator()(const ctl::Snapshot& s) const { return "snapshot " + s.db + " " + s.dir; }
    std::string operator()(const ctl::Restore& r) const {
      // A missing name is drawn as *, which keeps it apart from an empty one.
      return "restore " + r.dir + " as=" + r.as.value_or("*");
    }
    std::string operator()(const ctl::Status& s) const {
      return "status proc=" + s.sockets.proc_socket + " ui=" + s.sockets.ui_socket + (s.json ? " json" : "");
    }
    std::string operator()(const ctl::Logs& l) const {
      return "logs " + l.component.value_or("*") + " n=" + std::to_string(l.lines) +
             (l.follow ? " follow" : "") + " proc=" + l.sockets.proc_socket;
    }
  };
  return c.socket + " | " + std::visit(Show{}, c.command);
}

TEST(CtlGrammar, ParsesEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // 4194304 is 4 * 1024 * 1024, and an import or export without a file gets "-". After "--" an
  // argument is positional even with a leading dash, so -z becomes an id. Expected absolute paths
  // are built from current_path() to hold in whichever directory the test runs: b/../n/ loses b
  // with the "..", but keeps its trailing slash. A number out of range is reported with the bare
  // option, '--shards', while text that is no number is reported with the placeholder too,
  // '--shards <N>'.
  const std::vector<Case> cases = {
      {{"import", "db"}, "/d.sock | import db - docs=1000 bytes=4194304"},
      {{"import", "db", "in.jsonl", "--create", "--schema", "s.json", "--progress", "--batch-size", "50",
        "--batch-bytes=4096"},
       "/d.sock | import db in.jsonl create schema=s.json progress docs=50 bytes=4096"},
      {{"--socket", "/x.sock", "export", "db"}, "/x.sock | export db -"},
      {{"export", "db", "out.jsonl", "--socket", "/y.sock"}, "/y.sock | export db out.jsonl"},
      {{"get", "db", "a b"}, "/d.sock | get db a b"},
      {{"delete", "db", "x"}, "/d.sock | delete db x"},
      {{"delete", "db", "x", "y", "--", "-z"}, "/d.sock | delete db x y -z"},
      {{"create", "db"}, "/d.sock | create db"},
      {{"create", "db", "--schema", "s.json"}, "/d.sock | create db schema=s.json"},
      {{"create", "db", "--shards", "1"}, "/d.sock | create db shards=1"},
      {{"create", "db", "--shards=8", "--schema", "s.json"}, "/d.sock | create db schema=s.json shards=8"},
      {{"compact", "db"}, "/d.sock | compact db"},
      {{"settings", "db"}, "/d.sock | settings db"},
      {{"settings", "db", "--set", "s.json"}, "/d.sock | settings db set=s.json"},
      {{"settings", "db", "--set=-"}, "/d.sock | settings db set=-"},
      {{"settings"}, "exit 2: error: the following required arguments were not provided:"},
      {{"settings", "db", "--set"},
       "exit 2: error: a value is required for '--set <FILE>' but none was supplied"},
      // A name goes to the server as it is; a relative path is made absolute here.
      {{"snapshot", "db", "nightly"}, "/d.sock | snapshot db nightly"},
      {{"snapshot", "db", "/b/n"}, "/d.sock | snapshot db /b/n"},
      {{"snapshot", "db", "b/../n/"}, "/d.sock | snapshot db " + (fs::current_path() / "n/").string()},
      {{"restore", "nightly"}, "/d.sock | restore nightly as=*"},
      {{"restore", "./b", "--as", "copy"},
       "/d.sock | restore " + (fs::current_path() / "b").string() + " as=copy"},
      {{"snapshot", "db"}, "exit 2: error: the following required arguments were not provided:"},
      {{"restore"}, "exit 2: error: the following required arguments were not provided:"},
      {{"restore", "a", "b"}, "exit 2: error: unexpected argument 'b' found"},
      // Usage errors: status 2.
      {{},
       "exit 2: Quon Indexer control \u2014 import, export, get and delete documents, create and compact "
       "databases"},
      {{"compact"}, "exit 2: error: the following required arguments were not provided:"},
      {{"compact", "a", "b"}, "exit 2: error: unexpected argument 'b' found"},
      {{"create", "db", "--shards", "0"}, "exit 2: error: invalid value '0' for '--shards': must be 1 to 8"},
      {{"create", "db", "--shards", "9"}, "exit 2: error: invalid value '9' for '--shards': must be 1 to 8"},
      {{"create", "db", "--shards", "two"},
       "exit 2: error: invalid value 'two' for '--shards <N>': invalid digit found in string"},
      {{"delete", "db"}, "exit 2: error: the following required arguments were not provided:"},
      {{"get", "db"}, "exit 2: error: the following required arguments were not provided:"},
      {{"import", "db", "--schema", "s.json"}, "exit 2: error: '--schema' is used only with '--create'"},
      {{"import", "db", "--batch-size", "0"},
       "exit 2: error: invalid value '0' for '--batch-size': must be 1 to 100000"},
      {{"import", "db", "--batch-bytes", "40000000"},
       "exit 2: error: invalid value '40000000' for '--batch-bytes': must be 1 to 31457280"},
      {{"import", "db", "--batch-size", "ten"},
       "exit 2: error: invalid value 'ten' for '--batch-size <DOCS>': invalid digit found in string"},
      {{"import", "db", "a", "b"}, "exit 2: error: unexpected argument 'b' found"},
      {{"frobnicate"}, "exit 2: error: unrecognized subcommand 'frobnicate'"},
      {{"--version"}, "exit 0: quon_indexer_ctl 0.1.3"},
  };
  for (const Case& c : cases) {
    // Index 0 is the program name, as in main's argv; a row's own arguments start at index 1.
    std::vector<std::string> argv{"quon_indexer_ctl"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The rows share one assertion, so the trace is what tells which arguments failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(describe(ctl::parse(argv, "/d.sock")), c.expected);
  }
}

// status and logs take the supervisor's socket from the environment's default or --proc-socket.
TEST(CtlGrammar, ParsesStatusAndLogs) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // In -fn3 the f is a flag and n takes the rest of the word, 3, as its value. The line count is
  // tried on both sides of its limits: 10000 passes, 0 and 10001 fail, and the message says
  // --lines even when -n was typed.
  const std::vector<Case> cases = {
      {{"status"}, "/d.sock | status proc=/p.sock ui=/u.sock"},
      {{"status", "--json", "--proc-socket", "/q.sock"}, "/d.sock | status proc=/q.sock ui=/u.sock json"},
      {{"logs"}, "/d.sock | logs * n=20 proc=/p.sock"},
      {{"logs", "ui", "-n", "5", "-f"}, "/d.sock | logs ui n=5 follow proc=/p.sock"},
      {{"logs", "-fn3", "quon_indexer_server"}, "/d.sock | logs quon_indexer_server n=3 follow proc=/p.sock"},
      {{"logs", "--lines=10000", "--follow"}, "/d.sock | logs * n=10000 follow proc=/p.sock"},
      {{"logs", "-n", "0"}, "exit 2: error: invalid value '0' for '--lines': must be 1 to 10000"},
      {{"logs", "-n", "10001"}, "exit 2: error: invalid value '10001' for '--lines': must be 1 to 10000"},
      {{"logs", "a", "b"}, "exit 2: error: unexpected argument 'b' found"},
      {{"status", "db"}, "exit 2: error: unexpected argument 'db' found"},
  };
  // The three paths differ so that a mix-up shows in the picture. With --proc-socket /q.sock the
  // supervisor's path changes while the ui's stays /u.sock.
  const ctl::Defaults defaults{"/d.sock", {"/p.sock", "/u.sock"}};
  for (const Case& c : cases) {
    std::vector<std::string> argv{"quon_indexer_ctl"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(describe(ctl::parse(argv, defaults)), c.expected);
  }
}

TEST(CtlGrammar, HelpShowsTheSocketDefaultAndTheManyIds) {
  // Help is an Exit as well; had parse returned a command, std::get would throw and fail the test.
  const auto help =
      std::get<quon::args::Exit>(ctl::parse({"quon_indexer_ctl", "delete", "--help"}, "/d.sock"));
  EXPECT_EQ(help.status, 0);
  // The dots after <ID> show that delete takes one id or more.
  EXPECT_THAT(help.out, HasSubstr("Usage: quon_indexer_ctl delete [OPTIONS] <DB> <ID>..."));
  // The default shown is the path handed to parse above, so help has to report the value in force
  // and not a fixed text.
  EXPECT_THAT(help.out, HasSubstr("--socket <SOCKET>  Server Unix socket path [default: /d.sock]"));
}

}  // namespace
