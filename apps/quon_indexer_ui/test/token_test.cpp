/*
 * Checks the access token on disk, the session credentials derived from it, the SHA-256 and HMAC
 * functions, and the options that choose addresses and paths. The token tests work on real files
 * in temporary directories, because the outcome depends on modes, owners and links. The session
 * tests need no files: they pass fixed tokens to Sessions directly. The option tests pass in their
 * own environment, so the settings of the machine do not leak into the expected text.
 */
#include "token.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <quon/testing/temp_dir.hpp>
#include <regex>
#include <string>
#include <vector>

#include "hmac.hpp"
#include "options.hpp"

namespace quon::ui {
namespace {

namespace fs = std::filesystem;

// Follows symlinks. If stat fails, the expectation fails and the zeroed struct gives mode 0.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(UiToken, IsMadeOnceInPrivateFilesAndKept) {
  testing::TempDir tmp;
  // None of the three levels exists yet, so the call has to create the parents too, and they must
  // be as private as the last one.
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
  // The expected messages below spell this uid out, so they must change together with it.
  constexpr uid_t kOther = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    // Runs on a directory that is already private and owned by this user, so a case changes just
    // the thing it is about.
    std::function<void(const std::string& dir)> plant;
    std::string error;  // a part of the message; "DIR" stands for the state directory
    bool needs_root = false;
  };
  // Well formed, so a refusal below comes from the mode, owner or link and not from the content.
  const std::string token(64, 'a');
  // The stream is a temporary and closes at the end of its statement, so the text is on file
  // before the mode changes. The chmod is needed because the mode of a new file depends on the
  // umask.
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
         // The target stays private, valid and owned by this user, which leaves the link itself as
         // the one reason to refuse.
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
         // An ASSERT inside a lambda leaves the lambda, not the test: after a failed chown the
         // loop still goes on to load the token.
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
    // Puts the real path in place of DIR. The search resumes behind the inserted path, so a
    // temporary path that itself contains DIR is not expanded again.
    for (auto p = expected.find("DIR"); p != std::string::npos; p = expected.find("DIR", p + dir.size()))
      expected.replace(p, 3, dir);
    EXPECT_THAT(r.error().message, ::testing::HasSubstr(expected));
    // The cases about the directory plant no token, and a linked one is left out here. Had a token
    // been made in a refused directory, it would differ from the planted text and fail this check.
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
  // The file has mode 0600, so it passes the permission check and its content is what gets it
  // replaced.
  auto t = load_or_create_token(tmp.path().string());
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->size(), 64u);
  std::ifstream in(tmp.file("token"));
  std::string stored;
  std::getline(in, stored);
  // What is returned must be what was stored, or the next load would give another token.
  EXPECT_EQ(stored, *t);

  // A fresh directory, since the first one now holds a good token file.
  testing::TempDir other;
  fs::create_directory(other.path() / "token");
  auto bad = load_or_create_token(other.path().string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, other.file("token") + " is not a regular file; not touching it");
}

TEST(UiToken, ComparisonIsOverTheWholeText) {
  const std::string t(64, 'a');
  EXPECT_TRUE(constant_time_equal(t, t));
  // One character short, one too long, a difference at the very end, one at the very start, and
  // empty. Comparing just the common length would accept the first two.
  for (const std::string& other : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "b",
                                   "b" + std::string(63, 'a'), std::string()}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(constant_time_equal(t, other));
  }
}

// Nothing is kept per session: a credential is good for any process holding the same token, and
// for none holding another, and any change to it is refused.
TEST(UiToken, SessionsAreDistinctAndTiedToTheToken) {
  const std::string token(64, 'a');
  const Sessions s(token);
  const std::string first = s.create().value();
  const std::string second = s.create().value();
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(s.valid(first));
  EXPECT_TRUE(s.valid(second));
  EXPECT_TRUE(Sessions(token).valid(first)) << "a restarted UI with the same token";
  EXPECT_FALSE(Sessions(std::string(64, 'b')).valid(first)) << "a new token ends every session";
  EXPECT_FALSE(Sessions("").valid(first));

  // Swaps one hex digit for another, so the text keeps its length and alphabet and has to be
  // refused by the MAC check, not by its shape.
  std::string flipped_mac = first;
  flipped_mac.back() = flipped_mac.back() == '0' ? '1' : '0';
  std::string flipped_nonce = first;
  flipped_nonce.front() = flipped_nonce.front() == '0' ? '1' : '0';
  // The last two have the right shape as well: the first half repeated where the MAC belongs, and
  // the token itself, which is not a credential.
  for (const std::string& bad : {flipped_mac, flipped_nonce, first.substr(1), first + "0", std::string(),
                                 first.substr(0, 32) + first.substr(0, 32), token}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(s.valid(bad));
  }
}

std::string hex(const std::array<unsigned char, 32>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // High half first, so the byte 0x0b becomes "0b". The bytes are unsigned, which keeps the
  // shifted index from going negative.
  for (unsigned char b : bytes) out += {digits[b >> 4], digits[b & 0xf]};
  return out;
}

// Published vectors, chosen to cross the padding edges (55, 56 and 64 bytes) and a key longer
// than a block, where a home-made digest goes wrong first.
TEST(UiToken, Sha256AndHmacMatchThePublishedVectors) {
  struct Digest {
    std::string data, expected;
  };
  // SHA-256 pads with at least one byte and an 8-byte length up to a multiple of 64. With 55 bytes
  // that makes exactly one block; the 56-byte text spills into a second, and 64 bytes need a whole
  // block of padding. 1000 bytes are 15 full blocks and 40 bytes over.
  const std::vector<Digest> digests = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& d : digests) {
    // Traces the length, which tells the cases apart without printing a thousand characters.
    SCOPED_TRACE(d.data.size());
    EXPECT_EQ(hex(sha256(d.data)), d.expected);
  }
  struct Mac {
    std::string key, data, expected;
  };
  // Keys of 20 and 4 bytes are filled up with zeros to the 64-byte block. The 131-byte key is
  // hashed first and its digest used as the key.
  const std::vector<Mac> macs = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& m : macs) {
    SCOPED_TRACE(m.data);
    EXPECT_EQ(hex(hmac_sha256(m.key, m.data)), m.expected);
  }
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
      // The port is an argument because the one actually bound can differ from the one asked for,
      // as with port 0.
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
  // The parser expects the program name first, as in a real argv. Should parsing not yield
  // matches, the expectation fails and std::get then throws, which ends the test.
  auto parse = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "quon_indexer_ui");
    auto m = args::parse(program, argv);
    EXPECT_TRUE(std::holds_alternative<args::Matches>(m));
    return make_options(std::get<args::Matches>(m), e);
  };
  // No flag is given: the address that is refused comes from QUON_UI_LISTEN.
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
  // Flags win over the environment. The loopback address given here also lifts the need for
  // --allow-remote, although the one in the environment is still remote.
  auto flags = parse({"--listen", "127.0.0.1:1", "--state-dir", "/x", "--socket", "/u.sock"});
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->state_dir, "/x");
  EXPECT_EQ(flags->socket, "/u.sock");
  EXPECT_TRUE(flags->listen.loopback());
}

// The command a signed-out page shows must print a link this very UI accepts: it names what this
// run differs in, quoted for a shell, and the program by the name the shell finds.
TEST(UiOptions, TheLinkCommandNamesWhatThisRunDiffersIn) {
  const env::Environment env{{"HOME", "/home/u"}};
  // The pointers in raw point into the strings of argv, so the program name is inserted before
  // they are taken; a later insertion could move the strings.
  auto options = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "quon_indexer_ui");
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    const auto parsed = args::parse(grammar(env), static_cast<int>(raw.size()), raw.data());
    return make_options(std::get<args::Matches>(parsed), env).value();
  };
  struct Case {
    std::vector<std::string> argv;
    std::uint16_t bound;
    std::string expected;
  };
  // With port 0 the link has to carry the port that was bound, 41234, since 0 leads nowhere.
  // Brackets are a pattern to the shell and a space splits words, so both get quotes. The last row
  // spells out the default state directory under HOME, and naming a default adds nothing to the
  // command.
  const std::vector<Case> cases = {
      {{}, 7780, "quon_indexer_ui --print-url"},
      {{"--listen", "127.0.0.1:0"}, 41234, "quon_indexer_ui --print-url --listen 127.0.0.1:41234"},
      {{"--listen", "[::1]:7780"}, 7780, "quon_indexer_ui --print-url --listen '[::1]:7780'"},
      {{"--state-dir", "/home/u/my state"},
       7780,
       "quon_indexer_ui --print-url --state-dir '/home/u/my state'"},
      {{"--state-dir", "/home/u/quon/var/data/quon_indexer_ui"}, 7780, "quon_indexer_ui --print-url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(link_command(options(c.argv), c.bound, env, "quon_indexer_ui"), c.expected);
  }
  // A single quote cannot stand inside single quotes, so the text closes them, adds an escaped
  // quote and opens them again.
  EXPECT_EQ(link_command(options({}), 7780, env, "/it's/quon_indexer_ui"),
            "'/it'\\''s/quon_indexer_ui' --print-url");

  testing::TempDir dir;
  const std::string exe = dir.file("bin/quon_indexer_ui");
  fs::create_directories(dir.file("bin"));
  fs::create_directories(dir.file("other"));
  // Two different files under the same name, so that finding the name is not enough: it must lead
  // to this very program.
  std::ofstream(exe) << "x";
  std::ofstream(dir.file("other/quon_indexer_ui")) << "y";
  EXPECT_EQ(program_name(exe, dir.file("bin")), "quon_indexer_ui");
  // A directory that does not exist and an empty entry are passed over, and the search goes on to
  // the next one.
  EXPECT_EQ(program_name(exe, "/nowhere::" + dir.file("bin")), "quon_indexer_ui");
  EXPECT_EQ(program_name(exe, dir.file("other")), exe) << "another program of the same name is first";
  // With no directories to search, the short name would find nothing, so the full path is kept.
  EXPECT_EQ(program_name(exe, ""), exe);
}

}  // namespace
}  // namespace quon::ui
