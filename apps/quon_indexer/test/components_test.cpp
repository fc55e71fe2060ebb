/*
 * Builds service definitions from chosen program paths and environments and compares them with
 * fixed text. A definition carries one service record and two action specs, server first and UI
 * second, and the tests index the specs by that order. The program path decides the script paths
 * and the environment decides the socket paths, so one test varies the environment and another the
 * path. The first test compares whole records as JSON, while the other two read single fields.
 */
#include "components.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <quon/proc_sdk/records.hpp>

namespace {

using quon::cli::build_service_definition;
using quon::cli::executable_path;
using quon::env::Environment;
using quon::proc_sdk::ActionSetInput;
using quon::proc_sdk::ServiceConfig;
using quon::proc_sdk::ServiceSetInput;

// EXPECT is needed because gtest's ASSERT macros return void and cannot be used in a function that
// returns a string. After a failed write the test goes on and compares whatever text was produced.
template <class R>
std::string written(const R& rec) {
  std::string out;
  EXPECT_TRUE(rec.write_json(out).has_value());
  return out;
}

TEST(ComponentDefinitions, WireFormOfTheServiceAndBothActions) {
  const auto def =
      build_service_definition("/opt/quon/bin/quon_indexer", Environment{{"QUON_SOCKET_DIR", "/run/q"}});
  EXPECT_EQ(def.context_name, "core");
  // The dash bytes stand in an ordinary literal between raw ones, since escapes are not processed
  // inside R"(...)".
  EXPECT_EQ(
      written(ServiceSetInput{ServiceConfig{def.context_name, def.service}}),
      R"({"config":{"context_name":"core","service":{"actions":["quon_indexer_server","quon_indexer_ui"],)"
      R"("class":"user","description":"Quon Indexer )"
      "\xE2\x80\x94"
      R"( full-text search server and admin UI","name":"quon_indexer","status":"start"}}})");
  // ASSERT stops the test before the indexing below could read past a shorter list.
  ASSERT_EQ(def.action_specs.size(), 2u);
  EXPECT_EQ(
      written(ActionSetInput{def.action_specs[0], std::nullopt}),
      R"({"spec":{"env":{"QUON_LOG":"info"},"health_checks":[{"action":"quon_indexer_server",)"
      R"("health_check_policy":{"interval_ms":2000,"retries":3,"start_period_ms":5000,"timeout_ms":5000},)"
      R"("openrpc_socket":"/run/q/quon_indexer/rpc.sock"}],"interpreter":"exec","is_process":true,)"
      R"("kill_other":{"socket":["/run/q/quon_indexer/rpc.sock"]},"name":"quon_indexer_server",)"
      R"("retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,"max_delay_ms":60000,)"
      R"("start_timeout_ms":60000},"script":"/opt/quon/bin/quon_indexer_server","stop_signal":"SIGTERM",)"
      R"("stop_timeout_ms":10000}})");
  EXPECT_EQ(
      written(ActionSetInput{def.action_specs[1], std::nullopt}),
      R"({"spec":{"env":{"QUON_LOG":"info"},"health_checks":[{"action":"quon_indexer_ui",)"
      R"("health_check_policy":{"interval_ms":2000,"retries":3,"start_period_ms":3000,"timeout_ms":5000},)"
      R"("openrpc_socket":"/run/q/quon_indexer/ui.sock"}],"interpreter":"exec","is_process":true,)"
      R"("kill_other":{"socket":["/run/q/quon_indexer/ui.sock"]},"name":"quon_indexer_ui",)"
      R"("retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,"max_delay_ms":60000,)"
      R"("start_timeout_ms":30000},"script":"/opt/quon/bin/quon_indexer_ui","stop_signal":"SIGTERM",)"
      R"("stop_timeout_ms":10000}})");
}

TEST(ComponentDefinitions, SocketDirectoryFromTheEnvironment) {
  // The rules are tested in libs/env; here that both sockets of both actions follow them.
  struct Case {
    const char* label;
    Environment env;
    const char* server_socket;
    const char* ui_socket;
  };
  // The directory is joined with a slash of its own, so "/d/" gives "/d//quon_indexer/rpc.sock",
  // and HOME is not consulted in that case. A HOME holding the byte 0xFF is passed over in favour
  // of "/root".
  const Case cases[] = {
      {"trailing slash is kept",
       {{"QUON_SOCKET_DIR", "/d/"}, {"HOME", "/h"}},
       "/d//quon_indexer/rpc.sock",
       "/d//quon_indexer/ui.sock"},
      {"home not utf-8",
       {{"HOME", "/x\xFF"}},
       "/root/quon/var/sockets/quon_indexer/rpc.sock",
       "/root/quon/var/sockets/quon_indexer/ui.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto def = build_service_definition("/b/quon_indexer", c.env);
    ASSERT_EQ(def.action_specs.size(), 2u);
    const auto& server = def.action_specs[0];
    const auto& ui = def.action_specs[1];
    EXPECT_EQ(server.health_checks->at(0).openrpc_socket, c.server_socket);
    // Comparing with a one-element vector also proves that no second socket is listed.
    EXPECT_EQ(server.kill_other->socket, std::vector<std::string>{c.server_socket});
    EXPECT_EQ(ui.health_checks->at(0).openrpc_socket, c.ui_socket);
    EXPECT_EQ(ui.kill_other->socket, std::vector<std::string>{c.ui_socket});
  }
}

TEST(ComponentDefinitions, ScriptsFollowTheExecutableNotTheWorkingDirectory) {
  // The byte 0xFF is not valid UTF-8 and comes out as EF BF BD, the encoding of U+FFFD.
  const auto def = build_service_definition("/srv/b\xFF/quon_indexer", Environment{});
  EXPECT_EQ(def.action_specs[0].script, "/srv/b\xEF\xBF\xBD/quon_indexer_server");
  EXPECT_EQ(def.action_specs[1].script, "/srv/b\xEF\xBF\xBD/quon_indexer_ui");

  // The running test binary stands in for the program here.
  auto running = build_service_definition();
  ASSERT_TRUE(running.has_value());
  // Works out the expected path separately from the code under test; /proc/self/exe exists on
  // Linux only.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(running->action_specs[0].script, (self.parent_path() / "quon_indexer_server").string());
  auto exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(*exe, self.string());

  // The parent here is "/" itself, so a plain join with another slash would give
  // "//quon_indexer_server".
  const auto in_root = build_service_definition("/quon_indexer", Environment{});
  EXPECT_EQ(in_root.action_specs[0].script, "/quon_indexer_server");
}

}  // namespace
