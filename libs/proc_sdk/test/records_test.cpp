/*
 * Pins the exact JSON text that the input records produce. Apart from the last two tests, each
 * fills records, serialises them through written_json and compares whole strings, so key order,
 * omitted members and escaping are checked together. An absent optional leaves no key, while one
 * that is present but empty is still written. The last two tests call write_json directly, once to
 * see it fail and once to see a record placed inside a request.
 */
#include "quon/proc_sdk/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <quon/openrpc/envelope.hpp>
#include <quon/testing/written.hpp>

namespace {

using namespace quon::proc_sdk;
using quon::testing::written_json;

TEST(RecordWrite, MinimalRecordsCarryOnlyRequiredKeys) {
  ActionSpec a;
  a.name = "n";
  a.script = "/bin/s";
  EXPECT_EQ(written_json(a), R"({"name":"n","script":"/bin/s"})");
  EXPECT_EQ(written_json(ActionSetInput{a, std::nullopt}), R"({"spec":{"name":"n","script":"/bin/s"}})");

  ServiceSpec s;
  s.name = "svc";
  EXPECT_EQ(written_json(ServiceSetInput{ServiceConfig{"core", s}}),
            R"({"config":{"context_name":"core","service":{"name":"svc"}}})");

  // Records made up of optional members still write an object when nothing is set, so they stay
  // valid JSON wherever they are nested.
  EXPECT_EQ(written_json(HealthCheck{}), "{}");
  EXPECT_EQ(written_json(KillOther{}), "{}");
  EXPECT_EQ(written_json(DependencyDef{}), "{}");
  EXPECT_EQ(written_json(RetryPolicy{}), "{}");
  EXPECT_EQ(written_json(SchedulePolicy{}), "{}");
  EXPECT_EQ(written_json(HealthCheckPolicy{}), "{}");
  EXPECT_EQ(written_json(ActionDep{"a", std::nullopt}), R"({"action":"a"})");
}

// The expected keys are in alphabetical order at each level, so a new member belongs at its sorted
// place and not at the end.
TEST(RecordWrite, ActionSpecKeysComeInFixedOrderWithEveryFieldSet) {
  ActionSpec a;
  // Set in reverse so the order cannot come from assignment order.
  a.tty = false;
  a.timeout_ms = -1;
  a.tags = std::vector<std::string>{"t1", "t2"};
  a.stop_timeout_ms = 10000;
  a.stop_signal = "SIGTERM";
  a.script = "/s";
  // The initialiser follows the order of the written keys: cron, end_time -5, interval_ms 1000,
  // nr_of_instances 2, start_time 0. Different numbers make swapped fields show up in the text.
  a.schedule_policy = SchedulePolicy{"* * * * *", -5, 1000, 2, 0};
  a.retry_policy = RetryPolicy{true, 2000, 5, 60000, 7, 30000};
  a.name = "act";
  a.log_level_max = std::numeric_limits<std::int64_t>::min();
  // The third value is an empty list and appears as "process_filters":[], while the absent fourth
  // one leaves no trace.
  a.kill_other =
      KillOther{"other", std::vector<std::int64_t>{-1, 8080}, std::vector<std::string>{}, std::nullopt};
  a.is_process = true;
  a.interpreter = "exec";
  a.health_checks = std::vector<HealthCheck>{
      HealthCheck{"act", HealthCheckPolicy{1, 2, 3, 4}, "http://h/", "http://r/", "/s.sock", 65535}};
  // Z is given before A, but the output has A first: the map is written in key order, not in the
  // order of insertion.
  a.env = EnvMap{{"Z", "last"}, {"A", "first"}};
  a.dir = "/work";
  a.description = "d";
  a.depends_on = std::vector<ActionDep>{{"x", "after"}, {"y", std::nullopt}};

  EXPECT_EQ(
      written_json(a),
      R"({"depends_on":[{"action":"x","dep_type":"after"},{"action":"y"}],"description":"d","dir":"/work",)"
      R"("env":{"A":"first","Z":"last"},)"
      R"("health_checks":[{"action":"act","health_check_policy":{"interval_ms":1,"retries":2,)"
      R"("start_period_ms":3,"timeout_ms":4},"http_url":"http://h/","openrpc_http_url":"http://r/",)"
      R"("openrpc_socket":"/s.sock","tcp_port":65535}],"interpreter":"exec","is_process":true,)"
      R"("kill_other":{"action":"other","port":[-1,8080],"process_filters":[]},)"
      R"("log_level_max":-9223372036854775808,"name":"act",)"
      R"("retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,"max_delay_ms":60000,)"
      R"("stability_period_ms":7,"start_timeout_ms":30000},)"
      R"("schedule_policy":{"cron":"* * * * *","end_time":-5,"interval_ms":1000,"nr_of_instances":2,)"
      R"("start_time":0},"script":"/s","stop_signal":"SIGTERM","stop_timeout_ms":10000,)"
      R"("tags":["t1","t2"],"timeout_ms":-1,"tty":false})");
}

// Each optional here holds an empty value, so a writer that tested for emptiness instead of
// presence would drop the keys.
TEST(RecordWrite, PresentButEmptyValuesAreWrittenNotDropped) {
  ActionSpec a;
  a.name = "n";
  a.script = "s";
  a.env = EnvMap{};
  a.tags = std::vector<std::string>{};
  // Only the policy is present, and it has nothing set. The check becomes
  // {"health_check_policy":{}}, which tells a present empty record apart from the absent members
  // around it.
  a.health_checks = std::vector<HealthCheck>{
      HealthCheck{std::nullopt, HealthCheckPolicy{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  a.kill_other = KillOther{};
  a.retry_policy = RetryPolicy{};
  a.schedule_policy = SchedulePolicy{};
  a.depends_on = std::vector<ActionDep>{};
  EXPECT_EQ(written_json(a),
            R"({"depends_on":[],"env":{},"health_checks":[{"health_check_policy":{}}],"kill_other":{},)"
            R"("name":"n","retry_policy":{},"schedule_policy":{},"script":"s","tags":[]})");
}

TEST(RecordWrite, ServiceSpecAndDependencyOrder) {
  ServiceSpec s;
  s.status = "start";
  s.name = "quon_indexer";
  s.description = "Quon Indexer \u2014 full-text search server and admin UI";
  s.dependencies = DependencyDef{std::vector<std::string>{"a"}, std::vector<std::string>{},
                                 std::vector<std::string>{"r1", "r2"}, std::vector<std::string>{"w"}};
  s.critical = false;
  // The field has a trailing underscore because class is a C++ keyword; the key is written as
  // plain "class".
  s.class_ = "user";
  s.actions = std::vector<std::string>{"x", "y"};
  const std::string text = written_json(s);
  // Escapes are not processed in raw strings, so the three UTF-8 bytes of the dash U+2014 sit in
  // an ordinary literal between two raw ones.
  EXPECT_EQ(text, R"({"actions":["x","y"],"class":"user","critical":false,)"
                  R"("dependencies":{"after":["a"],"conflicts":[],"requires":["r1","r2"],"wants":["w"]},)"
                  R"("description":"Quon Indexer )"
                  "\xE2\x80\x94"
                  R"( full-text search server and admin UI","name":"quon_indexer","status":"start"})");
}

// These records are not sorted: name or spec comes before context, and remove_jobs is last.
// Sorting them like the specs would break these texts.
TEST(RecordWrite, SelectorRecordsFollowParameterOrder) {
  EXPECT_EQ(written_json(ServiceStatusInput{"s", std::nullopt}), R"({"name":"s"})");
  EXPECT_EQ(written_json(ServiceStatusInput{"s", "core"}), R"({"name":"s","context":"core"})");
  EXPECT_EQ(written_json(ServiceRestartInput{"s", "core"}), R"({"name":"s","context":"core"})");
  // False is a value of its own here and must be written; only an absent remove_jobs leaves the
  // key out.
  EXPECT_EQ(written_json(ServiceStopInput{"s", "c", false}),
            R"({"name":"s","context":"c","remove_jobs":false})");
  EXPECT_EQ(written_json(ServiceStopInput{"s", std::nullopt, true}), R"({"name":"s","remove_jobs":true})");
  ActionSpec a;
  a.name = "n";
  a.script = "s";
  EXPECT_EQ(written_json(ActionSetInput{a, "ctx"}), R"({"spec":{"name":"n","script":"s"},"context":"ctx"})");
}

TEST(RecordWrite, StringsAreEscapedAndNonAsciiKeptAsUtf8) {
  ActionSpec a;
  a.name = "q\"b\\c\n\x01";
  a.script = "caf\xC3\xA9";
  EXPECT_EQ(written_json(a), "{\"name\":\"q\\\"b\\\\c\\n\\u0001\",\"script\":\"caf\xC3\xA9\"}");
}

TEST(RecordWrite, InvalidUtf8FailsInsteadOfWritingBrokenText) {
  ActionSpec a;
  a.name = "n";
  // The byte FF cannot occur in UTF-8. Only the failure is checked, so callers should not count on
  // what the output string holds afterwards.
  a.script = "bad\xFF";
  std::string out;
  EXPECT_FALSE(a.write_json(out).has_value());
}

TEST(RecordWrite, GoesIntoTheRequestEnvelopeAsParams) {
  // The record's own object becomes the params member, and the absent context leaves no key there
  // either. The id is written last, after params, although the protocol itself does not fix the
  // order.
  quon::openrpc::JsonRpcRequest<ServiceStatusInput> req{"service.status", {"quon_indexer", std::nullopt}, 3};
  std::string out;
  ASSERT_TRUE(req.write_json(out).has_value());
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"quon_indexer"},"id":3})");
}

}  // namespace
