// The TCP door's parts that need no network: the keys file and the listen address.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <quon/rpc_server/api_keys.hpp>
#include <quon/rpc_server/tcp_door.hpp>
#include <quon/testing/temp_dir.hpp>

namespace quon::rpc_server {
namespace {

using ::testing::HasSubstr;

// Both keys have 32 characters, so the near misses below are one character shorter or longer.
const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "fedcba9876543210fedcba9876543210";

TEST(ApiKeys, ParsesLinesAndMatchesWholeKeysOnly) {
  // Covers CRLF and LF endings, an indented comment, an empty line, and tabs or spaces around and
  // between the two fields.
  auto keys = ApiKeys::parse(
      "# comment\r\n  # indented comment\n\n" + kA + "\tsearch\r\n  " + kB + "   admin  \n", "keys");
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->scope_of(kA), Scope::search);
  EXPECT_EQ(keys->scope_of(kB), Scope::admin);
  // Blanks are trimmed when the file is parsed but not from a key being looked up, so kA with a
  // trailing space has no scope. Prefixes, extensions and the text of a comment line do not match
  // either.
  for (const std::string& other :
       {std::string(), kA.substr(0, 31), kA + "0", kA + " ", std::string("# comment")}) {
    EXPECT_EQ(keys->scope_of(other), std::nullopt) << "\"" << other << "\"";
  }
}

TEST(ApiKeys, RefusesMalformedFilesNamingTheLineNotTheKey) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kA + " search\n" + kA + " admin\n", "keys line 2: the same key is listed twice"},
      {kA + " none\n", "keys line 1: unknown scope \"none\""},
      {kA + " Search\n", "unknown scope \"Search\""},
      {kA + " search extra\n", "keys line 1: expected \"KEY SCOPE\", found more"},
      {"\n" + kA + "\n", "keys line 2: expected \"KEY SCOPE\""},
      {"0123456789abcde search\n", "shorter than 16"},
      {"0123456789abcdef\x01 search\n", "printable ASCII"},
      {"", "lists no key"},
  };
  for (const auto& c : cases) {
    auto keys = ApiKeys::parse(c.text, "keys");
    ASSERT_FALSE(keys) << c.text;
    EXPECT_THAT(keys.error().message, HasSubstr(c.message)) << c.text;
    // Error messages may end up in logs, so they must not quote the key.
    EXPECT_THAT(keys.error().message, ::testing::Not(HasSubstr(kA))) << c.text;
  }
}

TEST(ApiKeys, LoadRefusesFilesOthersCouldReadOrSwap) {
  testing::TempDir dir;
  const std::string path = dir.write_file("keys", kA + " admin\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Shows that the file loads with mode 0600, so the refusals below come from the link or the mode
  // and not from the content.
  ASSERT_TRUE(ApiKeys::load(path));
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto via_link = ApiKeys::load(link);
  ASSERT_FALSE(via_link);
  EXPECT_THAT(via_link.error().message, HasSubstr("symbolic link"));
  // Read or write permission for the group, or read for others, is enough to refuse an otherwise
  // valid file.
  for (mode_t mode : {0604, 0640, 0620, 0660}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto r = ApiKeys::load(path);
    ASSERT_FALSE(r) << std::oct << mode;
    EXPECT_THAT(r.error().message, HasSubstr("chmod 600"));
  }
  auto missing = ApiKeys::load(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("cannot open the keys file"));
}

TEST(TcpDoorSetup, SplitsHostAndPort) {
  struct Case {
    std::string text;
    std::string host;  // empty: an error
    std::uint16_t port;
  };
  // Brackets are required around an IPv6 host and removed from the result; without them, the last
  // colon of ::1:80 could belong to the address. Port 0 is accepted, 65535 is the highest, and
  // 65536 no longer fits 16 bits.
  const std::vector<Case> cases = {
      {"127.0.0.1:8780", "127.0.0.1", 8780},
      {"[::1]:443", "::1", 443},
      {"localhost:0", "localhost", 0},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:", "", 0},
      {":8780", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:80x", "", 0},
      {"::1:80", "", 0},
      {"[::1]80", "", 0},
      {"127.0.0.1:-1", "", 0},
  };
  for (const auto& c : cases) {
    auto r = split_host_port(c.text);
    if (c.host.empty()) {
      EXPECT_FALSE(r) << c.text;
      // There is no value to compare after an expected error.
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->first, c.host) << c.text;
    EXPECT_EQ(r->second, c.port) << c.text;
  }
}

TEST(TcpDoorSetup, RefusesToOpenWithoutKeys) {
  boost::asio::io_context ioc;
  TcpDoorOptions o;
  // The address itself is valid, so the missing keys are the reason for the refusal.
  o.listen = "127.0.0.1:0";
  auto door = TcpDoor::open(ioc.get_executor(), o);
  ASSERT_FALSE(door);
  EXPECT_THAT(door.error().message, HasSubstr("needs keys"));
}

}  // namespace
}  // namespace quon::rpc_server
