/*
 * Checks how the result records of the supervisor's calls are read out of JSON-RPC replies. Each
 * test wraps a literal result in a reply envelope, passes the text to parse_rpc_response for one
 * output type, and inspects the value or the error. Accepted shapes come first, then a table of
 * rejected ones, then the two ends of the signed 64-bit range. No server is involved, and the
 * tests share only the helper that builds the envelope.
 */
#include "quon/proc_sdk/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quon/testing/matchers.hpp>

namespace {

using namespace quon::proc_sdk;
using quon::openrpc::ErrorKind;
using quon::openrpc::parse_rpc_response;
using quon::testing::HasError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The argument is spliced in as raw JSON text, so it must be a complete JSON value; a string
// result has to bring its own quotes. Working on text also lets a test send duplicate keys, which
// a built value could not hold.
std::string reply(const std::string& result) {
  return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}";
}

TEST(ProcResults, StatusMembersAreOptionalAndNullIsAbsent) {
  auto empty = parse_rpc_response<ServiceStatusOutput>(reply("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ServiceStatusOutput{});

  auto s = parse_rpc_response<ServiceStatusOutput>(reply(R"({"state":null,"pid":7})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->state, std::nullopt);
  EXPECT_EQ(s->pid, 7);

  auto full = parse_rpc_response<ServiceStatusOutput>(
      reply(R"({"current_run_id":3,"name":"q","pid":-12,"restarts":0,"state":"running","extra":[1]})"));
  ASSERT_TRUE(full.has_value());
  // The initialiser is positional: current_run_id, name, pid, restarts, state. The "extra" array
  // has no field to land in and must not make the read fail.
  EXPECT_EQ(*full, (ServiceStatusOutput{3, "q", -12, 0, "running"}));
}

TEST(ProcResults, RequiredMembersAndUnknownOnes) {
  auto restart =
      parse_rpc_response<ServiceRestartOutput>(reply(R"({"ok":true,"job_id":4,"whatever":{"x":1}})"));
  ASSERT_TRUE(restart.has_value());
  // The fields are ordered job_id, ok while the reply sends ok first, so key order in the reply
  // does not matter.
  EXPECT_EQ(*restart, (ServiceRestartOutput{4, true}));

  auto stop = parse_rpc_response<ServiceStopOutput>(reply(R"({"cancelled":-2,"ok":false})"));
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(*stop, (ServiceStopOutput{-2, false}));

  auto set = parse_rpc_response<ServiceSetOutput>(reply(R"({"ok":true})"));
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->ok);
  auto act = parse_rpc_response<ActionSetOutput>(reply(R"({"ok":false})"));
  ASSERT_TRUE(act.has_value());
  EXPECT_FALSE(act->ok);
}

TEST(ProcResults, ShapesThatDoNotFitFail) {
  struct Case {
    const char* label;
    // A plain function pointer lets one table hold readers for different output types. It works
    // only while the lambdas below capture nothing. The bool is just a success marker; the cases
    // look at the error.
    quon::openrpc::Result<bool> (*read)(const std::string&);
    std::string result;
    std::string fragment;  // part of the reader's description
  };
  auto stop = [](const std::string& t) -> quon::openrpc::Result<bool> {
    auto r = parse_rpc_response<ServiceStopOutput>(t);
    if (!r) return r.error();
    return true;
  };
  auto status = [](const std::string& t) -> quon::openrpc::Result<bool> {
    auto r = parse_rpc_response<ServiceStatusOutput>(t);
    if (!r) return r.error();
    return true;
  };
  auto restart = [](const std::string& t) -> quon::openrpc::Result<bool> {
    auto r = parse_rpc_response<ServiceRestartOutput>(t);
    if (!r) return r.error();
    return true;
  };
  auto set = [](const std::string& t) -> quon::openrpc::Result<bool> {
    auto r = parse_rpc_response<ServiceSetOutput>(t);
    if (!r) return r.error();
    return true;
  };
  // 9223372036854775808 is one above INT64_MAX and 18446744073709551615 is the unsigned 64-bit
  // maximum, so both fit an unsigned integer and must still be refused. 1e3 equals 1000 but is
  // refused for its form. When the result is not an object there is no member to blame, so the
  // last two cases look for the type name instead.
  const Case cases[] = {
      {"missing cancelled", stop, R"({"ok":true})", "cancelled"},
      {"missing ok", restart, R"({"job_id":1})", "ok"},
      {"fraction pid", status, R"({"pid":3.5})", "pid"},
      {"exponent pid", status, R"({"pid":1e3})", "pid"},
      {"pid beyond i64", status, R"({"pid":18446744073709551615})", "18446744073709551615"},
      {"pid just beyond i64", status, R"({"pid":9223372036854775808})", "pid"},
      {"string pid", status, R"({"pid":"7"})", "pid"},
      {"numeric state", status, R"({"state":1})", "state"},
      {"ok as integer", set, R"({"ok":1})", "ok"},
      {"ok null", set, R"({"ok":null})", "ok"},
      {"duplicate ok", set, R"({"ok":true,"ok":false})", "ok"},
      {"duplicate state", status, R"({"state":"ok","state":"failed"})", "state"},
      {"not an object", status, R"("running")", "ServiceStatusOutput"},
      {"array", stop, R"([1,true])", "ServiceStopOutput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(
        c.read(reply(c.result)),
        HasError(ErrorKind::Deserialization,
                 ::testing::AllOf(StartsWith("Failed to deserialize result: "), HasSubstr(c.fragment))));
  }
}

// Counterpart of the out-of-range cases: the last value on each side must be read exactly, without
// a detour through a double, which cannot hold INT64_MAX.
TEST(ProcResults, IntegerRangeEdgesAreAccepted) {
  auto s = parse_rpc_response<ServiceStatusOutput>(
      reply(R"({"pid":9223372036854775807,"restarts":-9223372036854775808})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->pid, INT64_MAX);
  EXPECT_EQ(s->restarts, INT64_MIN);
}

}  // namespace
