/*
 * Checks what the action and service builders produce, mostly by comparing the exact JSON text of
 * the built records. That makes key order and the absence of unset keys part of each expectation.
 * Between them the tests cover default values, repeated calls, the order of actions and the rules
 * for leaving fields out.
 */
#include "quon/proc_sdk/builders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quon/testing/written.hpp>

namespace {

using namespace quon::proc_sdk;
using quon::testing::written_json;

TEST(ActionBuilder, NewSetsOnlyNameAndScript) {
  ActionSpec a = ActionBuilder("a", "/bin/a").build();
  EXPECT_EQ(written_json(a), R"({"name":"a","script":"/bin/a"})");
}

// Single-valued steps are called twice with different values, so an expectation fails if the first
// call wins or both are kept.
TEST(ActionBuilder, StepsSetFieldsAndLaterCallsReplace) {
  HealthCheck first;
  first.tcp_port = 1;
  HealthCheck second;
  second.openrpc_socket = "/s";
  KillOther kill;
  kill.socket = std::vector<std::string>{"/k"};
  ActionSpec a =
      ActionBuilder("a", "/bin/a")
          .interpreter("sh")
          .interpreter("exec")
          .stop_signal("SIGKILL")
          .stop_signal("SIGTERM")
          .env("LOG", "debug")
          .env("B", "1")
          .env("LOG", "info")
          .stop_timeout_ms(10000)
          .retry_policy(RetryPolicy{false, 1, 1, 1, 1, 1})
          .retry_policy(RetryPolicy{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5})
          .is_process(true)
          .kill_other(KillOther{})
          .kill_other(kill)
          .health_check(first)
          .health_check(second)
          .build();
  EXPECT_EQ(a.interpreter, "exec");
  EXPECT_EQ(a.stop_signal, "SIGTERM");
  EXPECT_EQ(a.env, (EnvMap{{"B", "1"}, {"LOG", "info"}}));
  EXPECT_EQ(a.stop_timeout_ms, 10000);
  EXPECT_EQ(a.is_process, true);
  EXPECT_EQ(
      written_json(a),
      R"({"env":{"B":"1","LOG":"info"},"health_checks":[{"openrpc_socket":"/s"}],"interpreter":"exec",)"
      R"("is_process":true,"kill_other":{"socket":["/k"]},"name":"a",)"
      R"("retry_policy":{"backoff":true,"start_timeout_ms":5},"script":"/bin/a","stop_signal":"SIGTERM",)"
      R"("stop_timeout_ms":10000})");
}

// Pins the values a new builder starts with: context "core", class "user" and status "start".
TEST(ServiceBuilder, CreationValuesWithoutActions) {
  ServiceBuildResult r = ServiceBuilder("svc").build();
  EXPECT_EQ(r.context_name, "core");
  EXPECT_TRUE(r.action_specs.empty());
  // No actions, no description, no dependencies, not critical: none of those keys.
  EXPECT_EQ(written_json(r.service), R"({"class":"user","name":"svc","status":"start"})");
}

// The names run against their order of addition, so sorting by name would be noticed.
TEST(ServiceBuilder, ActionsKeepOrderOfAddition) {
  ServiceBuildResult r = ServiceBuilder("svc")
                             .description("d")
                             .action(ActionBuilder("second", "/2"))
                             .action(ActionBuilder("first", "/1").is_process(true))
                             .build();
  EXPECT_EQ(
      written_json(r.service),
      R"({"actions":["second","first"],"class":"user","description":"d","name":"svc","status":"start"})");
  // Asserts rather than expects, because the indexing below needs two elements.
  ASSERT_EQ(r.action_specs.size(), 2u);
  EXPECT_EQ(r.action_specs[0], ActionBuilder("second", "/2").build());
  EXPECT_EQ(r.action_specs[1], ActionBuilder("first", "/1").is_process(true).build());
}

// Status and class are set to empty text in each row, which removes their starting values and
// leaves just the field under test in the JSON.
TEST(ServiceBuilder, OptionalServiceFieldsFollowTheBuilderState) {
  struct Case {
    const char* label;
    ServiceBuildResult result;
    const char* service;
  };
  Case cases[] = {
      {"empty texts are left out", ServiceBuilder("s").description("").status("").service_class("").build(),
       R"({"name":"s"})"},
      {"critical cleared", ServiceBuilder("s").status("").service_class("").critical(false).build(),
       R"({"name":"s"})"},
      {"critical set", ServiceBuilder("s").status("").service_class("").critical(true).build(),
       R"({"critical":true,"name":"s"})"},
      {"only after", ServiceBuilder("s").status("").service_class("").after("a").after("b").build(),
       R"({"dependencies":{"after":["a","b"]},"name":"s"})"},
      {"only requires", ServiceBuilder("s").status("").service_class("").requires_service("r").build(),
       R"({"dependencies":{"requires":["r"]},"name":"s"})"},
      {"both", ServiceBuilder("s").status("").service_class("").requires_service("r").after("a").build(),
       R"({"dependencies":{"after":["a"],"requires":["r"]},"name":"s"})"},
  };
  for (const Case& c : cases) {
    // Adds the row's label to a failure message, since all rows share one expectation line.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(written_json(c.result.service), c.service);
  }
  // The context is part of the build result and not of the service record, so it is checked
  // separately from the table.
  EXPECT_EQ(ServiceBuilder("s").context("other").build().context_name, "other");
}

}  // namespace
