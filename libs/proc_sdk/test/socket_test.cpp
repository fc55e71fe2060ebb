#include "quon/proc_sdk/socket.hpp"

#include <gtest/gtest.h>

namespace {

using quon::proc_sdk::default_path;

// The rules themselves are tested with the others in libs/env; here only that the supervisor
// client's name follows them, over a given and over the process environment.
TEST(DefaultPath, IsTheSupervisorSocketRule) {
  EXPECT_EQ(default_path({{"QUON_PROC_SOCKET", "/x/p.sock"}, {"QUON_SOCKET_DIR", "/d"}}), "/x/p.sock");
  EXPECT_EQ(default_path({{"QUON_SOCKET_DIR", "/run/sock/"}}), "/run/sock/quon_proc/rpc.sock");
  EXPECT_EQ(default_path({}), "/tmp/quon/var/sockets/quon_proc/rpc.sock");
  EXPECT_EQ(default_path(), quon::env::proc_socket(quon::env::process_environment()));
}

}  // namespace
