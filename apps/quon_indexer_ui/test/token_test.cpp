/*
 * Checks what the UI relies on before it can serve: the token file and its permissions, the
 * comparison of secrets, the bounded set of sessions, and the reading of listen addresses and
 * options. The token tests use real files in temporary directories and look at the resulting
 * modes. The option tests pass in their own environment map, so the variables of the machine they
 * run on play no part.
 */
#include "token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <quon/testing/temp_dir.hpp>
#include <regex>
#include <string>
#include <vector>

#include "options.hpp"

namespace quon::ui {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits, so the result can be compared with the octal modes directly. A
// path that cannot be read is recorded as a test failure.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(UiToken, IsMadeOnceInPrivateFilesAndKept) {
  testing::TempDir tmp;
  // None of these directories exists yet, so the call has to create the whole chain, and the
  // checks below want the parents private as well as the last one.
  const std::string dir = tmp.file("a/b/state");
  auto t = load_or_create_token(dir);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_TRUE(std::regex_match(*t, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.file("a")), 0700u);
  EXPECT_EQ(mode_of(dir + "/token"), 0600u);
  // The second call must read the stored token back; a new one on each start would break links
  // already handed out.
  auto again = load_or_create_token(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t);

  // A token file left readable by others is made private, not rewritten.
  ::chmod((dir + "/token").c_str(), 0644);
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(load_or_create_token(dir).value(), *t);
  EXPECT_EQ(mode_of(dir + "/token"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(UiToken, AMalformedFileIsReplacedAndANonFileRefused) {
  testing::TempDir tmp;
  tmp.write_file("token", "short\n");
  auto t = load_or_create_token(tmp.path().string());
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->size(), 64u);
  // The file has to hold the very token that was returned, or the next start would come up with a
  // different one.
  std::ifstream in(tmp.file("token"));
  std::string stored;
  std::getline(in, stored);
  EXPECT_EQ(stored, *t);

  testing::TempDir other;
  fs::create_directory(other.path() / "token");
  auto bad = load_or_create_token(other.path().string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, other.file("token") + " is not a regular file; not touching it");
}

TEST(UiToken, ComparisonIsOverTheWholeText) {
  const std::string t(64, 'a');
  EXPECT_TRUE(constant_time_equal(t, t));
  // One character short, one too long, different only at the end, different only at the start, and
  // empty: a comparison that stops at a common prefix would accept one of these.
  for (const std::string& other : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "b",
                                   "b" + std::string(63, 'a'), std::string()}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(constant_time_equal(t, other));
  }
}

TEST(UiToken, SessionsAreDistinctAndBounded) {
  Sessions s;
  const std::string first = s.create().value();
  const std::string second = s.create().value();
  EXPECT_NE(first, second);
  EXPECT_TRUE(s.valid(first));
  EXPECT_FALSE(s.valid(first.substr(1)));
  EXPECT_FALSE(s.valid(""));
  // Two sessions exist already, so with a bound of N this makes N + 1 in total. Exactly one has to
  // go, the oldest, and the second survives.
  for (std::size_t i = 0; i < Sessions::kMaxSessions - 1; ++i) (void)s.create();
  EXPECT_FALSE(s.valid(first)) << "the oldest session is forgotten beyond the bound";
  EXPECT_TRUE(s.valid(second));
}

TEST(UiOptions, ListenAddresses) {
  struct Case {
    std::string text;
    bool ok;
    std::string authority;  // or the error's tail
    bool loopback = false;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7780", true, "127.0.0.1:7780", true},
      {"127.1.2.3:0", true, "127.1.2.3:0", true},
      {"[::1]:8080", true, "[::1]:8080", true},
      {"0.0.0.0:80", true, "0.0.0.0:80", false},
      {"localhost:7780", false, "ADDR must be a numeric IPv4 address or an IPv6 address in brackets"},
      {"::1:7780", false, "an IPv6 address needs brackets: [ADDR]:PORT"},
      {"127.0.0.1", false, "expected ADDR:PORT"},
      {"127.0.0.1:65536", false, "PORT must be a number from 0 to 65535"},
      {"127.0.0.1:+80", false, "PORT must be a number from 0 to 65535"},
      {"127.0.0.1:", false, "PORT must be a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_listen(c.text);
    // Has to stop the test on a mismatch, because the branches below read the value or the error
    // without checking again.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->authority(r->port), c.authority);
      EXPECT_EQ(r->loopback(), c.loopback);
    } else {
      EXPECT_EQ(r.error().message, "--listen \"" + c.text + "\": " + c.authority);
    }
  }
}

TEST(UiOptions, DefaultsComeFromTheEnvironmentAndRemoteNeedsConsent) {
  env::Environment e;
  e["QUON_SOCKET_DIR"] = "/s";
  e["HOME"] = "/h";
  e["QUON_UI_LISTEN"] = "0.0.0.0:9000";
  const auto program = grammar(e);
  auto parse = [&](std::vector<std::string> argv) {
    // The parser expects the program name first, as in main's argv.
    argv.insert(argv.begin(), "quon_indexer_ui");
    auto m = args::parse(program, argv);
    EXPECT_TRUE(std::holds_alternative<args::Matches>(m));
    return make_options(std::get<args::Matches>(m), e);
  };
  // The address comes from the environment alone here, so consent is demanded for it just as for
  // one given by flag.
  auto refused = parse({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "--listen 0.0.0.0:9000 is not a loopback address; add --allow-remote to serve other machines");
  auto o = parse({"--allow-remote"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->socket, "/s/quon_indexer/ui.sock");
  EXPECT_EQ(o->server_socket, "/s/quon_indexer/rpc.sock");
  EXPECT_EQ(o->state_dir, "/h/quon/var/data/quon_indexer_ui");
  EXPECT_EQ(o->listen.authority(o->listen.port), "0.0.0.0:9000");
  auto flags = parse({"--listen", "127.0.0.1:1", "--state-dir", "/x", "--socket", "/u.sock"});
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->state_dir, "/x");
  EXPECT_EQ(flags->socket, "/u.sock");
  EXPECT_TRUE(flags->listen.loopback());
}

}  // namespace
}  // namespace quon::ui
