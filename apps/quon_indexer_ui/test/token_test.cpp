#include "token.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <quon/testing/temp_dir.hpp>
#include <regex>
#include <string>
#include <vector>

#include "options.hpp"

namespace quon::ui {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(UiToken, IsMadeOnceInPrivateFilesAndKept) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("a/b/state");
  auto t = load_or_create_token(dir);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_TRUE(std::regex_match(*t, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.file("a")), 0700u);
  EXPECT_EQ(mode_of(dir + "/token"), 0600u);
  auto again = load_or_create_token(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t);

  // A directory others may list but not change is made private.
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(load_or_create_token(dir).value(), *t);
  EXPECT_EQ(mode_of(dir), 0700u);
}

// What another user could have planted or read is refused, and left as it was.
TEST(UiToken, AStateOthersControlIsRefused) {
  constexpr uid_t kOther = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> plant;
    std::string error;  // a part of the message; "DIR" stands for the state directory
    bool needs_root = false;
  };
  const std::string token(64, 'a');
  const auto write_token = [&](const std::string& dir, mode_t mode) {
    std::ofstream(dir + "/token") << token << "\n";
    ::chmod((dir + "/token").c_str(), mode);
  };
  const std::vector<Case> cases = {
      {"directory writable by others", [](const std::string& d) { ::chmod(d.c_str(), 0777); },
       "refusing the state directory: DIR is writable by its group or others (mode 0777)"},
      {"directory writable by its group", [](const std::string& d) { ::chmod(d.c_str(), 0770); },
       "refusing the state directory: DIR is writable by its group or others (mode 0770)"},
      {"token readable by others", [&](const std::string& d) { write_token(d, 0644); },
       "DIR/token is readable or writable by its group or others (mode 0644); remove it to make a new token"},
      {"token writable by its group", [&](const std::string& d) { write_token(d, 0620); },
       "DIR/token is readable or writable by its group or others (mode 0620)"},
      {"token a symlink to a private file",
       [&](const std::string& d) {
         write_token(d, 0600);
         fs::rename(d + "/token", d + "/elsewhere");
         fs::create_symlink(d + "/elsewhere", d + "/token");
       },
       "DIR/token is a symlink; not following it"},
      {"directory owned by another user",
       [](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), kOther, kOther), 0); },
       "refusing the state directory: DIR is owned by uid 65534", true},
      {"token owned by another user",
       [&](const std::string& d) {
         write_token(d, 0600);
         ASSERT_EQ(::chown((d + "/token").c_str(), kOther, kOther), 0);
       },
       "DIR/token is owned by uid 65534, not by this user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;  // only root can hand a file to another user
    testing::TempDir tmp;
    const std::string dir = tmp.file("state");
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    c.plant(dir);
    auto r = load_or_create_token(dir);
    ASSERT_FALSE(r) << "used " << *r;
    std::string expected = c.error;
    for (auto p = expected.find("DIR"); p != std::string::npos; p = expected.find("DIR", p + dir.size()))
      expected.replace(p, 3, dir);
    EXPECT_THAT(r.error().message, ::testing::HasSubstr(expected));
    if (fs::exists(dir + "/token") && !fs::is_symlink(dir + "/token")) {
      std::ifstream in(dir + "/token");
      std::string stored;
      std::getline(in, stored);
      EXPECT_EQ(stored, token) << "a refused token is left as it was";
    }
  }
}

TEST(UiToken, AMalformedFileIsReplacedAndANonFileRefused) {
  testing::TempDir tmp;
  ::chmod(tmp.write_file("token", "short\n").c_str(), 0600);
  auto t = load_or_create_token(tmp.path().string());
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->size(), 64u);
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
    argv.insert(argv.begin(), "quon_indexer_ui");
    auto m = args::parse(program, argv);
    EXPECT_TRUE(std::holds_alternative<args::Matches>(m));
    return make_options(std::get<args::Matches>(m), e);
  };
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
