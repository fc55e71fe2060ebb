/*
 * Pins down how paths and addresses follow from environment variables, mostly by tables of small
 * Environment maps with the results written out in full. The tables cover unset, empty,
 * slash-ended and non-UTF-8 values, since those are where plain concatenation and join_path part
 * ways. One test runs the shell over the documented default expressions and compares its output
 * with the C++ rules, which ties the two together. The remaining tests check join_path, env_text
 * and the reading of the real process environment on their own.
 */
#include "quon/env/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <quon/testing/subprocess.hpp>
#include <string>
#include <vector>

namespace {

using quon::env::Environment;

// Every rule over the same environments, so the differences between the two families (plain
// concatenation and "/root" for the server's, path joining and "/tmp" for the supervisor's) show
// side by side.
TEST(Env, EachRuleFollowsTheEnvironment) {
  // Neither 0xFF nor 0xFE occurs in UTF-8 text. The readable "/x/" in front shows that the whole
  // value is dropped, not cut at the first bad byte.
  const std::string bad = "/x/\xFF\xFE";
  struct Case {
    const char* label;
    Environment env;
    std::string server;  // server_socket
    std::string ui;      // ui_socket
    std::string proc;    // proc_socket
    std::string data;    // server_data_dir
  };
  // Rows to watch when changing a rule are the empty ones. With HOME set to "", concatenation
  // gives the absolute "/quon/var/sockets", but join_path adds no slash to an empty base, so the
  // supervisor's path turns relative. An empty QUON_PROC_SOCKET is returned as it is, giving ""
  // and not a fallback. In the slash rows "/run/q/" becomes "/run/q//quon_indexer" on one side and
  // "/run/q/quon_proc" on the other.
  const std::vector<Case> cases = {
      {"nothing set",
       {},
       "/root/quon/var/sockets/quon_indexer/rpc.sock",
       "/root/quon/var/sockets/quon_indexer/ui.sock",
       "/tmp/quon/var/sockets/quon_proc/rpc.sock",
       "/root/quon/var/data/quon_indexer"},
      {"home",
       {{"HOME", "/home/ann"}},
       "/home/ann/quon/var/sockets/quon_indexer/rpc.sock",
       "/home/ann/quon/var/sockets/quon_indexer/ui.sock",
       "/home/ann/quon/var/sockets/quon_proc/rpc.sock",
       "/home/ann/quon/var/data/quon_indexer"},
      {"home with slash: concatenated doubles it, joined does not",
       {{"HOME", "/home/ann/"}},
       "/home/ann//quon/var/sockets/quon_indexer/rpc.sock",
       "/home/ann//quon/var/sockets/quon_indexer/ui.sock",
       "/home/ann/quon/var/sockets/quon_proc/rpc.sock",
       "/home/ann//quon/var/data/quon_indexer"},
      {"home empty",
       {{"HOME", ""}},
       "/quon/var/sockets/quon_indexer/rpc.sock",
       "/quon/var/sockets/quon_indexer/ui.sock",
       "quon/var/sockets/quon_proc/rpc.sock",
       "/quon/var/data/quon_indexer"},
      {"home not utf-8 counts as unset",
       {{"HOME", bad}},
       "/root/quon/var/sockets/quon_indexer/rpc.sock",
       "/root/quon/var/sockets/quon_indexer/ui.sock",
       "/tmp/quon/var/sockets/quon_proc/rpc.sock",
       "/root/quon/var/data/quon_indexer"},
      {"home with non-ascii utf-8 is used",
       {{"HOME", "/home/\xC3\xA9"}},
       "/home/\xC3\xA9/quon/var/sockets/quon_indexer/rpc.sock",
       "/home/\xC3\xA9/quon/var/sockets/quon_indexer/ui.sock",
       "/home/\xC3\xA9/quon/var/sockets/quon_proc/rpc.sock",
       "/home/\xC3\xA9/quon/var/data/quon_indexer"},
      {"socket dir",
       {{"QUON_SOCKET_DIR", "/run/q"}, {"HOME", "/h"}},
       "/run/q/quon_indexer/rpc.sock",
       "/run/q/quon_indexer/ui.sock",
       "/run/q/quon_proc/rpc.sock",
       "/h/quon/var/data/quon_indexer"},
      {"socket dir with slash",
       {{"QUON_SOCKET_DIR", "/run/q/"}},
       "/run/q//quon_indexer/rpc.sock",
       "/run/q//quon_indexer/ui.sock",
       "/run/q/quon_proc/rpc.sock",
       "/root/quon/var/data/quon_indexer"},
      {"socket dir empty is used",
       {{"QUON_SOCKET_DIR", ""}, {"HOME", "/h"}},
       "/quon_indexer/rpc.sock",
       "/quon_indexer/ui.sock",
       "quon_proc/rpc.sock",
       "/h/quon/var/data/quon_indexer"},
      {"socket dir not utf-8 counts as unset",
       {{"QUON_SOCKET_DIR", bad}, {"HOME", "/h"}},
       "/h/quon/var/sockets/quon_indexer/rpc.sock",
       "/h/quon/var/sockets/quon_indexer/ui.sock",
       "/h/quon/var/sockets/quon_proc/rpc.sock",
       "/h/quon/var/data/quon_indexer"},
      {"proc socket wins for the supervisor only",
       {{"QUON_PROC_SOCKET", "/x/p.sock"}, {"QUON_SOCKET_DIR", "/d"}, {"HOME", "/h"}},
       "/d/quon_indexer/rpc.sock",
       "/d/quon_indexer/ui.sock",
       "/x/p.sock",
       "/h/quon/var/data/quon_indexer"},
      {"proc socket empty is used",
       {{"QUON_PROC_SOCKET", ""}, {"HOME", "/h"}},
       "/h/quon/var/sockets/quon_indexer/rpc.sock",
       "/h/quon/var/sockets/quon_indexer/ui.sock",
       "",
       "/h/quon/var/data/quon_indexer"},
      {"proc socket not utf-8 counts as unset",
       {{"QUON_PROC_SOCKET", bad}, {"HOME", "/home/ann"}},
       "/home/ann/quon/var/sockets/quon_indexer/rpc.sock",
       "/home/ann/quon/var/sockets/quon_indexer/ui.sock",
       "/home/ann/quon/var/sockets/quon_proc/rpc.sock",
       "/home/ann/quon/var/data/quon_indexer"},
      {"data dir",
       {{"QUON_DATA_DIR", "/srv/d"}, {"HOME", "/h"}},
       "/h/quon/var/sockets/quon_indexer/rpc.sock",
       "/h/quon/var/sockets/quon_indexer/ui.sock",
       "/h/quon/var/sockets/quon_proc/rpc.sock",
       "/srv/d"},
      {"data dir not utf-8 counts as unset, like the socket's variables",
       {{"QUON_DATA_DIR", bad}, {"HOME", "/h"}},
       "/h/quon/var/sockets/quon_indexer/rpc.sock",
       "/h/quon/var/sockets/quon_indexer/ui.sock",
       "/h/quon/var/sockets/quon_proc/rpc.sock",
       "/h/quon/var/data/quon_indexer"},
      {"names are case-sensitive and exact",
       {{"QUON_SOCKET", "/s"}, {"home", "/h"}, {"QUON_SOCKET_DIR_", "/d"}},
       "/root/quon/var/sockets/quon_indexer/rpc.sock",
       "/root/quon/var/sockets/quon_indexer/ui.sock",
       "/tmp/quon/var/sockets/quon_proc/rpc.sock",
       "/root/quon/var/data/quon_indexer"},
  };
  for (const Case& c : cases) {
    // The label names the row in a failure, and the EXPECT checks below let the other rules and
    // rows still report.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quon::env::server_socket(c.env), c.server);
    EXPECT_EQ(quon::env::ui_socket(c.env), c.ui);
    EXPECT_EQ(quon::env::proc_socket(c.env), c.proc);
    EXPECT_EQ(quon::env::server_data_dir(c.env), c.data);
  }
}

// Covers the rules missing from the table above, each with a variable of its own that replaces the
// whole value when set, so HOME no longer matters for it.
TEST(Env, StateDirectoriesAndUiListen) {
  struct Case {
    const char* label;
    Environment env;
    std::string proc_state;
    std::string ui_state;
    std::string listen;
  };
  // The last row uses a different bad value for each variable: 0xFF and 0xFE are never valid,
  // while 0xC3 opens a two-byte sequence that the text ends inside.
  const std::vector<Case> cases = {
      {"defaults",
       {},
       "/root/quon/var/data/quon_proc",
       "/root/quon/var/data/quon_indexer_ui",
       "127.0.0.1:7780"},
      {"home",
       {{"HOME", "/h"}},
       "/h/quon/var/data/quon_proc",
       "/h/quon/var/data/quon_indexer_ui",
       "127.0.0.1:7780"},
      {"set",
       {{"HOME", "/h"},
        {"QUON_PROC_STATE_DIR", "/p"},
        {"QUON_UI_STATE_DIR", "/u"},
        {"QUON_UI_LISTEN", "[::1]:9"}},
       "/p",
       "/u",
       "[::1]:9"},
      {"not utf-8 counts as unset",
       {{"HOME", "/h"},
        {"QUON_PROC_STATE_DIR", "\xFF"},
        {"QUON_UI_STATE_DIR", "\xC3"},
        {"QUON_UI_LISTEN", "\xFE"}},
       "/h/quon/var/data/quon_proc",
       "/h/quon/var/data/quon_indexer_ui",
       "127.0.0.1:7780"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quon::env::proc_state_dir(c.env), c.proc_state);
    EXPECT_EQ(quon::env::ui_state_dir(c.env), c.ui_state);
    EXPECT_EQ(quon::env::ui_listen(c.env), c.listen);
  }
}

// A manual page shows each default as the shell expression computing it: the shell must get from it
// what the program does. (Empty values and trailing slashes are left out: there the shell's ":-" and
// plain concatenation say less than the rules, and the pages leave that to their text.)
TEST(Env, DefaultsInShellWordsExpandAsTheRulesDo) {
  // Using the expressions as values makes the rules compose longer ones: server_socket turns the
  // QUON_SOCKET_DIR entry into
  // "${QUON_SOCKET_DIR:-${HOME:-/root}/quon/var/sockets}/quon_indexer/rpc.sock". This works
  // because the rules only append text and the expressions are valid UTF-8.
  const Environment words = quon::env::defaults_in_shell_words();
  EXPECT_EQ(quon::env::server_socket(words), quon::env::kServerSocketInShell);
  // The script and the expected text both walk this list in order, so line k of the shell's output
  // belongs to rule k. A new rule added here is checked in every environment below.
  const std::vector<std::string (*)(const Environment&)> rules = {
      quon::env::server_socket,  quon::env::ui_socket,    quon::env::proc_socket, quon::env::server_data_dir,
      quon::env::proc_state_dir, quon::env::ui_state_dir, quon::env::ui_listen,
  };
  std::string script;
  // Double quotes let the shell expand the expression yet keep the result as one word, so each
  // rule prints exactly one line. The format stays in single quotes, so printf itself turns \n
  // into the line end.
  for (const auto& rule : rules) script += "printf '%s\\n' \"" + rule(words) + "\"\n";
  // The fourth row leaves HOME out, so the data directories must fall to "/root" while both socket
  // variables are set. The last row overrides the values that do not depend on the socket
  // directory.
  const std::vector<Environment> envs = {
      {},
      {{"HOME", "/home/ann"}},
      {{"HOME", "/h"}, {"QUON_SOCKET_DIR", "/run/q"}},
      {{"QUON_SOCKET_DIR", "/run/q"}, {"QUON_PROC_SOCKET", "/x/p.sock"}},
      {{"HOME", "/h"},
       {"QUON_DATA_DIR", "/srv/d"},
       {"QUON_PROC_STATE_DIR", "/p"},
       {"QUON_UI_STATE_DIR", "/u"},
       {"QUON_UI_LISTEN", "[::1]:9"}},
  };
  for (const Environment& env : envs) {
    std::string label;
    std::string expected;
    for (const auto& [name, value] : env) label += name + "=" + value + " ";
    // The same rules run directly on the row's values, giving the text the shell has to reproduce.
    for (const auto& rule : rules) expected += rule(env) + "\n";
    SCOPED_TRACE(label);
    quon::testing::ProcessOptions options;
    // The first row expects "/root" and "/tmp" paths, which holds only if the shell sees no HOME
    // beyond what the row gives.
    options.env = {env.begin(), env.end()};
    const auto run = quon::testing::run_process("/bin/sh", {"-c", script}, options);
    // A failed shell ends the test here with its error text, since comparing its output would add
    // nothing.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected);
  }
}

// Takes both branches of join_path: a part that replaces or stands alone, and a part appended with
// exactly one slash between.
TEST(Env, JoinPathFollowsTheFilesystemRule) {
  using quon::env::join_path;
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("", "b"), "b");
  // An absolute part discards the base entirely, so the result is not "/a/b".
  EXPECT_EQ(join_path("/a", "/b"), "/b");
  EXPECT_EQ(join_path("a", "b/c"), "a/b/c");
  // The root already ends in a slash, so none is added and "//b" cannot arise.
  EXPECT_EQ(join_path("/", "b"), "/b");
}

// The four names stand for set, invalid, empty and missing. Only the second and fourth give
// nullopt; "C" gives an engaged optional holding "", which is why an empty variable overrides a
// default.
TEST(Env, EnvTextTreatsNonUtf8AsUnset) {
  const Environment env{{"A", "ok"}, {"B", "\xC3"}, {"C", ""}};
  EXPECT_EQ(quon::env::env_text(env, "A"), "ok");
  EXPECT_EQ(quon::env::env_text(env, "B"), std::nullopt);
  EXPECT_EQ(quon::env::env_text(env, "C"), "");
  EXPECT_EQ(quon::env::env_text(env, "D"), std::nullopt);
}

// Exercises both overloads: without arguments the whole environment is read, with a list only the
// names given.
TEST(Env, ProcessEnvironmentReadsTheRealOne) {
  // PATH is set for every test run; a name that is surely absent stays absent.
  const char* path = std::getenv("PATH");
  // Must stop the test on null, because the comparisons below build strings from `path`.
  ASSERT_NE(path, nullptr);
  const Environment all = quon::env::process_environment();
  // Stops the test before at(), which throws for a missing key.
  ASSERT_TRUE(all.contains("PATH"));
  EXPECT_EQ(all.at("PATH"), path);
  const Environment some = quon::env::process_environment({"PATH", "QUON_SURELY_NOT_SET_42"});
  // Comparing whole maps shows that the unset name left no entry at all, not even an empty one,
  // and that nothing unasked for was added.
  EXPECT_EQ(some, (Environment{{"PATH", path}}));
}

}  // namespace
