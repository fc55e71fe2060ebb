#include "quon/proc_sdk/socket.hpp"

#include <gtest/gtest.h>

namespace {

using quon::proc_sdk::default_path;
using quon::proc_sdk::env_text;
using quon::proc_sdk::Environment;

TEST(DefaultPath, FollowsTheEnvironment) {
  const std::string bad = "/x/\xFF\xFE.sock";
  struct Case {
    const char* label;
    Environment env;
    const char* path;
  };
  const Case cases[] = {
      {"proc socket wins",
       {{"QUON_PROC_SOCKET", "/x/p.sock"}, {"QUON_SOCKET_DIR", "/d"}, {"HOME", "/h"}},
       "/x/p.sock"},
      {"proc socket empty is used", {{"QUON_PROC_SOCKET", ""}, {"HOME", "/h"}}, ""},
      {"proc socket not utf-8 is unset",
       {{"QUON_PROC_SOCKET", bad}, {"HOME", "/home/ann"}},
       "/home/ann/quon/var/sockets/quon_proc/rpc.sock"},
      {"socket dir", {{"QUON_SOCKET_DIR", "/run/sock"}, {"HOME", "/h"}}, "/run/sock/quon_proc/rpc.sock"},
      {"socket dir with slash", {{"QUON_SOCKET_DIR", "/run/sock/"}}, "/run/sock/quon_proc/rpc.sock"},
      {"socket dir empty", {{"QUON_SOCKET_DIR", ""}, {"HOME", "/h"}}, "quon_proc/rpc.sock"},
      {"socket dir not utf-8",
       {{"QUON_SOCKET_DIR", bad}, {"HOME", "/h"}},
       "/h/quon/var/sockets/quon_proc/rpc.sock"},
      {"home", {{"HOME", "/home/ann"}}, "/home/ann/quon/var/sockets/quon_proc/rpc.sock"},
      {"home with slash", {{"HOME", "/home/ann/"}}, "/home/ann/quon/var/sockets/quon_proc/rpc.sock"},
      {"home empty", {{"HOME", ""}}, "quon/var/sockets/quon_proc/rpc.sock"},
      {"home not utf-8", {{"HOME", bad}}, "/tmp/quon/var/sockets/quon_proc/rpc.sock"},
      {"nothing set", {}, "/tmp/quon/var/sockets/quon_proc/rpc.sock"},
      {"other names ignored",
       {{"QUON_SOCKET", "/s"}, {"home", "/h"}},
       "/tmp/quon/var/sockets/quon_proc/rpc.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(default_path(c.env), c.path);
  }
}

TEST(DefaultPath, JoinFollowsTheFilesystemRule) {
  using quon::proc_sdk::join_path;
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("", "b"), "b");
  EXPECT_EQ(join_path("/a", "/b"), "/b");
  EXPECT_EQ(join_path("a", "b/c"), "a/b/c");
  EXPECT_EQ(join_path("/", "b"), "/b");
}

TEST(DefaultPath, EnvTextTreatsNonUtf8AsUnset) {
  const Environment env{{"A", "ok"}, {"B", "\xC3"}, {"C", ""}};
  EXPECT_EQ(env_text(env, "A"), "ok");
  EXPECT_EQ(env_text(env, "B"), std::nullopt);
  EXPECT_EQ(env_text(env, "C"), "");
  EXPECT_EQ(env_text(env, "D"), std::nullopt);
}

}  // namespace
