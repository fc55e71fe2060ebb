/*
 * Checks the basic records without a server: parameters are written to text, and replies are
 * parsed from text through parse_rpc_response. Most tests are tables whose rows pair an input with
 * the exact output or error message. Together they fix which members may be absent, which order
 * names are written in, and where reading is strict: the typed health and ping records refuse a
 * repeated member, while the generic records keep everything and let the last value win.
 */
#include "quon/index_sdk/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <quon/openrpc/envelope.hpp>
#include <quon/testing/matchers.hpp>
#include <quon/testing/written.hpp>
#include <string>
#include <vector>

namespace {

namespace sdk = quon::index_sdk;
using quon::json::Value;
using quon::openrpc::ErrorKind;
using quon::openrpc::JsonRpcRequest;
using quon::openrpc::parse_rpc_response;
using quon::testing::HasError;
using quon::testing::IsOk;
using quon::testing::written_json;

// Splices raw text rather than a Value, because a Value could not carry the same member twice.
std::string reply(const std::string& result_text) {
  return R"({"jsonrpc":"2.0","result":)" + result_text + R"(,"id":1})";
}

// Compares the exact text of each parameter record, since member order and omitted members are
// part of what is checked.
TEST(IndexParams, WireForms) {
  // Names are out of order at both levels and one member is null, so it shows that sorting is
  // recursive and that nulls inside user data are kept.
  const Value zyx = Value::parse(R"({"z":1,"a":{"y":true,"b":null}})");
  // The text is already written when the table is built; the loop below only compares.
  struct Case {
    std::string label;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"rpc.health", written_json(sdk::RpcHealthInput{}), "{}"},
      {"server.ping", written_json(sdk::ServerPingInput{}), "{}"},
      {"db.list", written_json(sdk::DbListInput{}), "{}"},
      {"db.info", written_json(sdk::DbInfoInput{}), "{}"},
      {"db.select", written_json(sdk::DbSelectInput{"books"}), R"({"name":"books"})"},
      {"db.select empty name", written_json(sdk::DbSelectInput{""}), R"({"name":""})"},
      {"db.delete escaped", written_json(sdk::DbDeleteInput{"a\"b\\c\n\x01 \xC3\xA9"}),
       "{\"name\":\"a\\\"b\\\\c\\n\\u0001 \xC3\xA9\"}"},
      {"db.create sorts the schema", written_json(sdk::DbCreateInput{"n", zyx}),
       R"({"name":"n","schema":{"a":{"b":null,"y":true},"z":1}})"},
      {"db.create with shards", written_json(sdk::DbCreateInput{"n", Value::object(), 4}),
       R"({"name":"n","schema":{},"shards":4})"},
      {"doc.add number", written_json(sdk::DocAddInput{Value(42)}), R"({"document":42})"},
      {"doc.add array", written_json(sdk::DocAddInput{Value::parse(R"([1,"x",{"b":1,"a":2}])")}),
       R"({"document":[1,"x",{"a":2,"b":1}]})"},
      {"search no paging", written_json(sdk::SearchQueryInput{Value{{"match", "q"}}, {}, {}}),
       R"({"query":{"match":"q"}})"},
      {"search limit only", written_json(sdk::SearchQueryInput{Value{{"match", "q"}}, 10, {}}),
       R"({"query":{"match":"q"},"limit":10})"},
      {"search offset only", written_json(sdk::SearchQueryInput{Value{{"match", "q"}}, {}, 7}),
       R"({"query":{"match":"q"},"offset":7})"},
      {"search both, negative limit", written_json(sdk::SearchQueryInput{zyx, -1, 0}),
       R"({"query":{"a":{"b":null,"y":true},"z":1},"limit":-1,"offset":0})"},
  };
  for (const auto& c : cases) {
    // Adds the row's label to a failure message, as all rows fail on the same line.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.text, c.expected);
  }
}

// Checks that the records fit as params of a full request, both when empty and with an optional
// member set.
TEST(IndexParams, InsideTheEnvelope) {
  std::string body;
  const JsonRpcRequest<sdk::RpcHealthInput> health{"rpc.health", {}, 1};
  ASSERT_TRUE(health.write_json(body));
  EXPECT_EQ(body, R"({"jsonrpc":"2.0","method":"rpc.health","params":{},"id":1})");
  // Starts the second body from an empty string, so the comparison sees that request alone.
  body.clear();
  const JsonRpcRequest<sdk::SearchQueryInput> search{"search.query", {Value{{"match", "a b"}}, 10, {}}, 2};
  ASSERT_TRUE(search.write_json(body));
  EXPECT_EQ(
      body,
      R"({"jsonrpc":"2.0","method":"search.query","params":{"query":{"match":"a b"},"limit":10},"id":2})");
}

// FF can never occur in UTF-8, and C3 opens a two-byte sequence that is not finished here. The
// first goes through write_string, the second through write_compact, and both must report the
// failure.
TEST(IndexParams, InvalidUtf8FailsToWrite) {
  std::string out;
  EXPECT_FALSE(sdk::DbSelectInput{"\xFF"}.write_json(out));
  // The failed write has already appended {"name": to the string, so it is cleared before reuse.
  out.clear();
  EXPECT_FALSE(sdk::DocAddInput{Value("\xC3")}.write_json(out));
}

// Covers the strict reading of the two typed records: null or missing is absent, a string is kept,
// and another type or a repeated member is an error.
TEST(IndexResults, HealthAndPingReadingRules) {
  struct Case {
    std::string label;
    std::string body;
    std::string printed;  // compact to_json, or empty when reading fails
    std::string error;    // payload of the Deserialization error
  };
  // Repeats count only for the record's own members: "status" twice at the top fails, but twice
  // inside "x" is fine, as that member is not read.
  const Case health[] = {
      {"empty object", reply("{}"), "{}", ""},
      {"status and extra member", reply(R"({"status":"ok","uptime":5})"), R"({"status":"ok"})", ""},
      {"null status", reply(R"({"status":null})"), "{}", ""},
      {"numeric status", reply(R"({"status":5})"), "",
       "Failed to deserialize result: invalid type: integer `5`, expected a string"},
      {"object status", reply(R"({"status":{}})"), "",
       "Failed to deserialize result: invalid type: object, expected a string"},
      {"status twice", reply(R"({"status":"a","status":"b"})"), "",
       "Failed to deserialize result: duplicate field `status`"},
      {"duplicate elsewhere is fine", reply(R"({"status":"ok","x":{"status":1,"status":2}})"),
       R"({"status":"ok"})", ""},
      {"array result", reply("[]"), "",
       "Failed to deserialize result: invalid type: array, expected struct RpcHealthOutput"},
      {"string result", reply(R"("ok")"), "",
       "Failed to deserialize result: invalid type: string \"ok\", expected struct RpcHealthOutput"},
  };
  for (const auto& c : health) {
    SCOPED_TRACE(c.label);
    auto r = parse_rpc_response<sdk::RpcHealthOutput>(c.body);
    // An empty error text marks a row that must succeed, so every failing row needs its message
    // filled in.
    if (c.error.empty()) {
      // ASSERT, because r is dereferenced next; a failure here ends the test and skips the
      // remaining rows.
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->to_json().dump(), c.printed);
    } else {
      EXPECT_THAT(r, HasError(ErrorKind::Deserialization, c.error));
    }
  }

  // In the second row the reply has version first, yet the printed record has status first and
  // drops "n".
  const Case ping[] = {
      {"version only", reply(R"({"version":"0.1.3"})"), R"({"version":"0.1.3"})", ""},
      {"both, extra ignored", reply(R"({"version":"1","status":"ok","n":[1]})"),
       R"({"status":"ok","version":"1"})", ""},
      {"both null", reply(R"({"version":null,"status":null})"), "{}", ""},
      {"boolean version", reply(R"({"version":true})"), "",
       "Failed to deserialize result: invalid type: boolean `true`, expected a string"},
      {"version twice", reply(R"({"version":"1","version":"2"})"), "",
       "Failed to deserialize result: duplicate field `version`"},
      {"number result", reply("1.5"), "",
       "Failed to deserialize result: invalid type: floating point `1.5`, expected struct ServerPingOutput"},
  };
  for (const auto& c : ping) {
    SCOPED_TRACE(c.label);
    auto r = parse_rpc_response<sdk::ServerPingOutput>(c.body);
    if (c.error.empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->to_json().dump(), c.printed);
    } else {
      EXPECT_THAT(r, HasError(ErrorKind::Deserialization, c.error));
    }
  }
}

// Builds the records directly, without parsing, and checks that a default record prints as an
// empty object.
TEST(IndexResults, PingWritesStatusBeforeVersion) {
  const sdk::ServerPingOutput out{"ok", "9"};
  EXPECT_EQ(out.to_json().dump(), R"({"status":"ok","version":"9"})");
  EXPECT_EQ(sdk::RpcHealthOutput{}.to_json().dump(), "{}");
}

// Reads `body` as each generic result record; returns (name, printed or error message) pairs.
template <class R>
std::string read_generic(const std::string& body) {
  // Folds success and failure into one string, so that records of different types can share one
  // signature.
  auto r = parse_rpc_response<R>(body);
  if (!r) return "error: " + r.error().display();
  return r->to_json().dump();
}

// Runs the same replies through seven record types that keep the whole result object.
TEST(IndexResults, GenericRecordsKeepEveryMember) {
  using Reader = std::function<std::string(const std::string&)>;
  // Each name is also the struct name expected in the error messages, so it must match the type
  // beside it exactly.
  const std::vector<std::pair<std::string, Reader>> records = {
      {"DbListOutput", read_generic<sdk::DbListOutput>},
      {"DbInfoOutput", read_generic<sdk::DbInfoOutput>},
      {"DbCreateOutput", read_generic<sdk::DbCreateOutput>},
      {"DbDeleteOutput", read_generic<sdk::DbDeleteOutput>},
      {"DbSelectOutput", read_generic<sdk::DbSelectOutput>},
      {"DocAddOutput", read_generic<sdk::DocAddOutput>},
      {"SearchQueryOutput", read_generic<sdk::SearchQueryOutput>},
  };
  for (const auto& [name, read] : records) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(reply("{}")), "{}");
    // Unknown members, nulls and empty arrays all survive; only the order of names changes.
    EXPECT_EQ(read(reply(R"({"b":1,"a":{"d":[],"c":null}})")), R"({"a":{"c":null,"d":[]},"b":1})");
    // The last value wins here, without an error.
    EXPECT_EQ(read(reply(R"({"x":1,"x":2})")), R"({"x":2})");
    // Even "status", which the health record would refuse when repeated, gets no special
    // treatment, and the number before it does no harm.
    EXPECT_EQ(read(reply(R"({"status":5,"status":"s"})")), R"({"status":"s"})");
    EXPECT_EQ(read(reply("[]")),
              "error: Deserialization error: Failed to deserialize result: invalid type: array, "
              "expected struct " +
                  name);
    EXPECT_EQ(read(reply("true")),
              "error: Deserialization error: Failed to deserialize result: invalid type: "
              "boolean `true`, expected struct " +
                  name);
    // The envelope rejects a null result before the record is read, so the message names no
    // struct.
    EXPECT_EQ(read(reply("null")), "error: Invalid response: Response contains neither result nor error");
  }
}

// Checks failures that come from the envelope itself rather than from the record.
TEST(IndexResults, EnvelopeErrorsPassThrough) {
  EXPECT_THAT(parse_rpc_response<sdk::DbInfoOutput>(R"({"jsonrpc":"2.0","result":null,"id":3})"),
              HasError(ErrorKind::InvalidResponse, "Response contains neither result nor error"));
  // The reply carries both an error and a valid result, and the error must win.
  auto e = parse_rpc_response<sdk::DbSelectOutput>(
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"no such db","data":{"a":1}},"result":{},"id":1})");
  EXPECT_THAT(e, quon::testing::HasErrorDisplay("RPC error -32000: no such db (data: {\"a\":1})"));
}

}  // namespace
