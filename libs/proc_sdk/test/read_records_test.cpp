/*
 * Checks that input records survive a trip through JSON and that bad parameters are refused with
 * the path of the offending member. The first test writes filled records with write_json, parses
 * the text, reads it back and compares the records as wholes. The second feeds malformed
 * parameters to the readers and compares complete error messages. Unlike the result records read
 * from a reply, these inputs must not carry unknown members.
 */
#include "quon/proc_sdk/read_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace quon::proc_sdk;
namespace json = quon::json;

// Sets values that are easy to lose on the way: empty strings and lists, absent optionals, zero,
// false and both ends of the 64-bit range. A new field should be set here as well, because a field
// left at its default on both sides compares equal even if it is never written or read.
ActionSpec full_action() {
  ActionSpec a;
  a.depends_on = std::vector<ActionDep>{{"db", "requires"}, {"cache", std::nullopt}};
  a.description = "caf\u00e9 \u2014 server";
  a.dir = "/srv";
  a.env = EnvMap{{"QUON_LOG", "info"}, {"EMPTY", ""}};
  HealthCheck h;
  h.action = "web";
  h.health_check_policy = HealthCheckPolicy{2000, 3, 5000, 5000};
  h.openrpc_socket = "/run/web.sock";
  h.tcp_port = 8080;
  h.http_url = "http://127.0.0.1:8080/health";
  h.openrpc_http_url = "http://127.0.0.1:8080/rpc";
  // The second, empty check is written as {} and must come back as an element, so the list keeps
  // its length of two.
  a.health_checks = std::vector<HealthCheck>{h, HealthCheck{}};
  a.interpreter = "exec";
  a.is_process = true;
  // The empty list must return as an empty list and not as an absent member; the two are not
  // equal.
  a.kill_other = KillOther{"old", std::vector<std::int64_t>{-1, 8080}, std::vector<std::string>{},
                           std::vector<std::string>{"/s"}};
  a.log_level_max = std::numeric_limits<std::int64_t>::min();
  a.name = "web";
  a.retry_policy = RetryPolicy{true, 2000, 5, 60000, 1000, std::numeric_limits<std::int64_t>::max()};
  a.schedule_policy = SchedulePolicy{"* * * * *", 2, 3, 4, 5};
  a.script = "/bin/web";
  a.stop_signal = "SIGTERM";
  a.stop_timeout_ms = 10000;
  a.tags = std::vector<std::string>{};
  a.timeout_ms = 0;
  a.tty = false;
  return a;
}

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  // ASSERT macros return without a value and so cannot be used here. A parse failure is recorded,
  // and the null value returned makes the reader that follows fail as well.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(RecordRead, WrittenRecordsReadBackEqual) {
  ActionSetInput in{full_action(), "core"};
  std::string text;
  ASSERT_TRUE(in.write_json(text).has_value());
  auto back = read_action_set_input(parsed(text));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, in);

  ServiceSpec s;
  s.actions = std::vector<std::string>{"a", "b"};
  s.class_ = "user";
  s.critical = true;
  // Absent and empty lists sit side by side here, so mixing them up in either direction breaks the
  // equality below.
  s.dependencies = DependencyDef{std::vector<std::string>{"x"}, std::nullopt, std::vector<std::string>{"y"},
                                 std::vector<std::string>{}};
  s.description = "d";
  s.name = "svc";
  s.status = "start";
  ServiceSetInput set{ServiceConfig{"core", s}};
  // The string still holds the action document; it is cleared so that the parse sees only the
  // service one.
  text.clear();
  ASSERT_TRUE(set.write_json(text).has_value());
  auto sback = read_service_set_input(parsed(text));
  ASSERT_TRUE(sback.has_value()) << sback.error().message;
  EXPECT_EQ(*sback, set);

  // Null stands for an absent member.
  auto stop = read_service_stop_input(parsed(R"({"name":"svc","context":null,"remove_jobs":true})"));
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(*stop, (ServiceStopInput{"svc", std::nullopt, true}));
}

TEST(RecordRead, BadMembersAreNamedWithTheirPath) {
  struct Case {
    const char* params;
    const char* message;
  };
  // Members are joined by dots and list elements shown by a zero-based index, so a bad port in the
  // second health check is at health_checks[1]. Keys of the env map count as members too, as in
  // spec.env.A. The word "params" appears only when the outermost value itself has the wrong type.
  // 9223372036854775808 is an integer one above the signed maximum, so it gets the range message
  // and not the type message.
  const Case cases[] = {
      {R"([])", "params: expected an object, found array"},
      {R"({})", "spec: missing"},
      {R"({"spec":{"name":"a"}})", "spec.script: missing"},
      {R"({"spec":{"name":1,"script":"/x"}})", "spec.name: expected a string, found integer"},
      {R"({"spec":{"name":"a","script":"/x","stop_timeout_ms":1.5}})",
       "spec.stop_timeout_ms: expected an integer, found floating point"},
      {R"({"spec":{"name":"a","script":"/x","stop_timeout_ms":9223372036854775808}})",
       "spec.stop_timeout_ms: integer out of the signed 64-bit range"},
      {R"({"spec":{"name":"a","script":"/x","retry_policy":{"backoff":"yes"}}})",
       "spec.retry_policy.backoff: expected a boolean, found string"},
      {R"({"spec":{"name":"a","script":"/x","health_checks":[{},{"tcp_port":"80"}]}})",
       "spec.health_checks[1].tcp_port: expected an integer, found string"},
      {R"({"spec":{"name":"a","script":"/x","env":{"A":1}}})",
       "spec.env.A: expected a string, found integer"},
      {R"({"spec":{"name":"a","script":"/x","restart":true}})", "spec.restart: unknown member"},
      {R"({"spec":{"name":"a","script":"/x"},"ctx":"core"})", "ctx: unknown member"},
      {R"({"spec":{"name":"a","script":"/x","depends_on":[{"dep_type":"after"}]}})",
       "spec.depends_on[0].action: missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = read_action_set_input(parsed(c.params));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
  // The same path rules apply from a different root: the 2 is the second entry of the list and is
  // reported as actions[1].
  auto s = read_service_set_input(
      parsed(R"({"config":{"context_name":"core","service":{"name":"s","actions":["a",2]}}})"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "config.service.actions[1]: expected a string, found integer");
}

}  // namespace
