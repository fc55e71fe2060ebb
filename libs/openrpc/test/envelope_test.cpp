/*
 * Checks the JSON-RPC envelope code from both ends: the exact text a request writes, and what a
 * reply body turns into on its way through parse_rpc_response. The larger tests are tables of a
 * body and its expected outcome, run in one loop with a SCOPED_TRACE that names the failing row.
 * Two local records take the place of client types: PingOutput is read from results, NameParams is
 * written as params. The failure tables pin the order of checks as well as the texts: unreadable
 * envelope first, then an error object, then a missing result, and last the shape of the typed
 * record.
 */
#include <quon/openrpc/envelope.hpp>
// (own header first, alone: it must be self-contained)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quon/testing/matchers.hpp>

namespace quon::openrpc {
namespace {

using testing::HasError;
using testing::HasErrorDisplay;
using testing::IsOk;
using ::testing::StartsWith;

// A small typed result record, read the way the clients' records are.
struct PingOutput {
  std::string message;
  std::uint64_t count = 0;

  // Turns the result member of a reply into a record; a failure returned here shows up in
  // TypedResultRecord behind the prefix "Failed to deserialize result: ". The first failing check
  // wins, in the order shape, duplicates, message, count, so the texts expected below depend on
  // this order.
  static json::Result<PingOutput> read_json(const json::Value& v, const ReadContext& ctx) {
    if (!v.is_object()) return json::Error::with(invalid_type(v, "struct PingOutput"));
    // Repeats have to be asked of ctx because a parsed json::Value holds one entry per key: in the
    // tables below {"k":1,"k":2} compares equal to {"k":2}. Only these two names are asked for, so
    // a repeat under another key does not fail the record.
    for (const char* name : {"message", "count"}) {
      if (ctx.has_duplicate(name)) return json::Error::with(std::string("duplicate field `") + name + "`");
    }
    PingOutput out;
    auto m = v.find("message");
    // A required field: its absence is an error, and a null would fail the string check that
    // follows.
    if (m == v.end()) return json::Error::with("missing field `message`");
    if (!m->is_string()) return json::Error::with(invalid_type(*m, "a string"));
    out.message = m->get<std::string>();
    // An optional field: when it is absent the default 0 stays. When present it must be a
    // non-negative integer.
    if (auto c = v.find("count"); c != v.end()) {
      // A parsed -2 is held as a signed integer, so it is refused here as an "invalid type". The
      // envelope's own id check words the same situation differently, as "invalid value: integer
      // `-1`".
      if (!c->is_number_unsigned()) return json::Error::with(invalid_type(*c, "u64"));
      out.count = c->get<std::uint64_t>();
    }
    return out;
  }
};

// Writes its JSON straight into the output text without building a json::Value, so requests are
// tested with typed params as well as generic ones.
struct NameParams {
  std::string name;
  json::Result<void> write_json(std::string& out) const {
    out += R"({"name":)";
    // write_string adds the quotes and escapes, and fails on bytes that are not UTF-8. By then
    // `{"name":` is already in out, so after a failure the caller must discard the text.
    if (auto r = json::write_string(out, name); !r) return r;
    out += '}';
    return {};
  }
};

TEST(JsonRpcRequest, WritesCompactEnvelopeInFixedOrder) {
  struct Case {
    std::string written;
    std::string expected;
  };
  // Generic over the request type, so one helper serves both kinds of params. It uses EXPECT
  // because the ASSERT macros can't be used in a function that returns a value.
  auto write = [](const auto& req) {
    std::string out;
    EXPECT_THAT(req.write_json(out), IsOk());
    return out;
  };
  // The envelope order is always jsonrpc, method, params, id, while the keys inside a json::Value
  // come out sorted: b then a is written as a then b. The id 18446744073709551615 is 2^64 - 1,
  // which would print as -1 if it passed through a signed type. The é stays as its two raw UTF-8
  // bytes, whereas quotes and the newline are escaped.
  const Case cases[] = {
      {write(JsonRpcRequest<json::Value>{"rpc.health", json::Value::object(), 1}),
       R"({"jsonrpc":"2.0","method":"rpc.health","params":{},"id":1})"},
      {write(JsonRpcRequest<NameParams>{"db.select", {"my \"db\""}, 18446744073709551615u}),
       R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"my \"db\""},"id":18446744073709551615})"},
      {write(JsonRpcRequest<json::Value>{"x", json::Value{{"b", 1}, {"a", {1, 2}}}, 2}),
       R"({"jsonrpc":"2.0","method":"x","params":{"a":[1,2],"b":1},"id":2})"},
      {write(JsonRpcRequest<NameParams>{"doc.add", {"caf\xc3\xa9\n"}, 3}),
       "{\"jsonrpc\":\"2.0\",\"method\":\"doc.add\",\"params\":{\"name\":\"caf\xc3\xa9\\n\"},\"id\":3}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(JsonRpcRequest, InvalidUtf8IsAWriterError) {
  std::string out;
  // The byte FF occurs nowhere in UTF-8. The C3 further down is the other kind of damage, a lead
  // byte whose continuation byte is absent. One goes through the typed writer, the other through
  // the generic one.
  const JsonRpcRequest<NameParams> typed{"m", {"\xff"}, 1};
  EXPECT_FALSE(typed.write_json(out));
  // The failed write may have left part of an envelope behind, so the second check starts from an
  // empty string.
  out.clear();
  const JsonRpcRequest<json::Value> req{"m", json::Value{{"k", "\xc3"}}, 1};
  EXPECT_FALSE(req.write_json(out));
}

TEST(ParseRpcResponse, AcceptsResultsAndIgnoresIdAndVersion) {
  struct Case {
    std::string body;
    json::Value expected;
  };
  // The id is not compared with anything (99 passes) and the version may be any string, even an
  // empty one, though the failure table shows that both must be present with the right type. A
  // null error counts as no error, and 0 and false are real results. Unknown members and
  // surrounding whitespace are skipped, and inside the result the last of two equal keys wins.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","result":{"a":1},"id":1})", json::Value{{"a", 1}}},
      {R"({"id":1,"result":[1,2],"jsonrpc":"2.0"})", json::Value::array({1, 2})},
      {R"({"jsonrpc":"2.0","result":"x","error":null,"id":1})", "x"},
      {R"({"jsonrpc":"2.0","result":0,"id":99})", 0},
      {R"({"jsonrpc":"1.0","result":false,"id":1})", false},
      {R"({"jsonrpc":"","result":{},"id":0})", json::Value::object()},
      {R"({"jsonrpc":"2.0","result":1,"id":18446744073709551615})", 1},
      {R"({"jsonrpc":"2.0","result":1,"id":1,"extra":{"x":[]},"more":null})", 1},
      {" \n\t{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":1} \r\n\t ", 1},
      {R"({"jsonrpc":"2.0","result":{"k":1,"k":2},"id":1})", json::Value{{"k", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_rpc_response<json::Value>(c.body);
    // Ends the test before the next line reads a value out of a failed Result.
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(ParseRpcResponse, FailuresInCheckOrder) {
  using ::testing::Matcher;
  struct Case {
    std::string body;
    // The matcher type lets a row choose between checking kind and message with HasError and
    // checking the whole display text with HasErrorDisplay.
    Matcher<const Result<json::Value>&> expected;
  };
  const std::string pr = "Failed to parse response: ";
  // Number limits explain several rows. 18446744073709551616 is 2^64, one more than a u64 holds,
  // so the parser keeps it as floating point and the complaint is about the type.
  // 9223372036854775808 is 2^63: it still fits a u64 but not the i64 of an error code, so the
  // complaint is about the value. 1.0 is refused as an id although it is whole. In step 2 a null
  // data is dropped from the display, and an empty message leaves two spaces before "(data: [])".
  const Case cases[] = {
      // Step 1: the envelope cannot be read.
      {"", HasError(ErrorKind::Deserialization, StartsWith(pr + "EOF while parsing a value at line 1"))},
      {R"({"jsonrpc":"2.0",)", HasError(ErrorKind::Deserialization, StartsWith(pr))},
      {"[1]",
       HasError(ErrorKind::Deserialization, pr + "invalid type: array, expected struct JsonRpcResponse")},
      {R"("x")", HasError(ErrorKind::Deserialization,
                          pr + "invalid type: string \"x\", expected struct JsonRpcResponse")},
      {R"({"result":1,"id":1})", HasError(ErrorKind::Deserialization, pr + "missing field `jsonrpc`")},
      {R"({"jsonrpc":2,"result":1,"id":1})",
       HasError(ErrorKind::Deserialization, pr + "invalid type: integer `2`, expected a string")},
      {R"({"jsonrpc":null,"result":1,"id":1})",
       HasError(ErrorKind::Deserialization, pr + "invalid type: null, expected a string")},
      {R"({"jsonrpc":"2.0","result":1})", HasError(ErrorKind::Deserialization, pr + "missing field `id`")},
      {R"({"jsonrpc":"2.0","result":1,"id":null})",
       HasError(ErrorKind::Deserialization, pr + "invalid type: null, expected u64")},
      {R"({"jsonrpc":"2.0","result":1,"id":"1"})",
       HasError(ErrorKind::Deserialization, pr + "invalid type: string \"1\", expected u64")},
      {R"({"jsonrpc":"2.0","result":1,"id":-1})",
       HasError(ErrorKind::Deserialization, pr + "invalid value: integer `-1`, expected u64")},
      {R"({"jsonrpc":"2.0","result":1,"id":1.5})",
       HasError(ErrorKind::Deserialization, pr + "invalid type: floating point `1.5`, expected u64")},
      {R"({"jsonrpc":"2.0","result":1,"id":1.0})",
       HasError(ErrorKind::Deserialization, pr + "invalid type: floating point `1.0`, expected u64")},
      {R"({"jsonrpc":"2.0","result":1,"id":18446744073709551616})",
       HasError(ErrorKind::Deserialization, StartsWith(pr + "invalid type: floating point"))},
      {R"({"jsonrpc":"2.0","result":1,"id":true})",
       HasError(ErrorKind::Deserialization, pr + "invalid type: boolean `true`, expected u64")},
      {R"({"jsonrpc":"2.0","result":1,"id":1}{"jsonrpc":"2.0","result":1,"id":2})",
       HasError(ErrorKind::Deserialization, StartsWith(pr + "trailing characters"))},
      {R"({"jsonrpc":"2.0","result":1,"id":1} x)", HasError(ErrorKind::Deserialization, StartsWith(pr))},
      {R"({"jsonrpc":"2.0","result":1,"id":1,"id":1})",
       HasError(ErrorKind::Deserialization, pr + "duplicate field `id`")},
      {R"({"jsonrpc":"2.0","result":1,"result":2,"id":1})",
       HasError(ErrorKind::Deserialization, pr + "duplicate field `result`")},
      {R"({"jsonrpc":"2.0","x":1,"result":1,"x":2,"id":1})",
       HasError(ErrorKind::Deserialization, pr + "duplicate field `x`")},
      // A malformed error object spoils the whole reply, even beside a good result.
      {R"({"jsonrpc":"2.0","result":1,"error":{"code":1},"id":1})",
       HasError(ErrorKind::Deserialization, pr + "missing field `message`")},
      {R"({"jsonrpc":"2.0","error":{"message":"m"},"id":1})",
       HasError(ErrorKind::Deserialization, pr + "missing field `code`")},
      {R"({"jsonrpc":"2.0","error":{"code":"1","message":"m"},"id":1})",
       HasError(ErrorKind::Deserialization, pr + "invalid type: string \"1\", expected i64")},
      {R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"},"id":1})",
       HasError(ErrorKind::Deserialization, pr + "invalid type: floating point `1.5`, expected i64")},
      {R"({"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"m"},"id":1})",
       HasError(ErrorKind::Deserialization,
                pr + "invalid value: integer `9223372036854775808`, expected i64")},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":null},"id":1})",
       HasError(ErrorKind::Deserialization, pr + "invalid type: null, expected a string")},
      {R"({"jsonrpc":"2.0","error":"bad","id":1})",
       HasError(ErrorKind::Deserialization,
                pr + "invalid type: string \"bad\", expected struct JsonRpcError")},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":"a","message":"b"},"id":1})",
       HasError(ErrorKind::Deserialization, pr + "duplicate field `message`")},
      // Step 1 before step 2: an unreadable id wins over a good error object.
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m"}})",
       HasError(ErrorKind::Deserialization, pr + "missing field `id`")},
      // Step 2: an error object, even beside a result.
      {R"({"jsonrpc":"2.0","result":1,"error":{"code":-32601,"message":"Method not found"},"id":1})",
       HasErrorDisplay("RPC error -32601: Method not found")},
      {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"M","data":null},"id":1})",
       HasErrorDisplay("RPC error -32601: M")},
      {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"M","data":{"a":1}},"id":1})",
       HasErrorDisplay(R"(RPC error -32601: M (data: {"a":1}))")},
      {R"({"jsonrpc":"2.0","error":{"data":[],"message":"","code":9223372036854775807,"x":1},"id":1})",
       HasErrorDisplay("RPC error 9223372036854775807:  (data: [])")},
      {R"({"jsonrpc":"2.0","error":{"code":-9223372036854775808,"message":"m"},"id":1})",
       HasErrorDisplay("RPC error -9223372036854775808: m")},
      // Step 3: neither.
      {R"({"jsonrpc":"2.0","result":null,"id":1})",
       HasError(ErrorKind::InvalidResponse, "Response contains neither result nor error")},
      {R"({"jsonrpc":"2.0","id":1})",
       HasError(ErrorKind::InvalidResponse, "Response contains neither result nor error")},
      {R"({"jsonrpc":"2.0","result":null,"error":null,"id":1})",
       HasError(ErrorKind::InvalidResponse, "Response contains neither result nor error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_THAT(parse_rpc_response<json::Value>(c.body), c.expected);
  }
}

TEST(ParseRpcResponse, ErrorObjectFieldsAreCarriedUnchanged) {
  auto r = parse_rpc_response<json::Value>(
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"caf\u00e9","data":{"b":[1],"a":"x"}},"id":1})");
  // Must hold before error() is read on the next line.
  ASSERT_TRUE(r.has_error());
  const OpenRpcError e = r.error();
  EXPECT_EQ(e.kind(), ErrorKind::RpcError);
  EXPECT_EQ(e.code(), -32000);
  EXPECT_EQ(e.message(), "caf\xc3\xa9");
  // The body lists b before a. Objects compare by content, so the different order here does not
  // matter.
  EXPECT_EQ(e.data(), std::optional<json::Value>(json::Value{{"a", "x"}, {"b", {1}}}));
}

TEST(ParseRpcResponse, TypedResultRecord) {
  using ::testing::Matcher;
  // Differs from the prefix "Failed to parse response: " used for the envelope, so the text tells
  // which of the two stages failed.
  const std::string dr = "Failed to deserialize result: ";
  struct Case {
    std::string body;
    Matcher<const Result<PingOutput>&> expected;
  };
  // A null result never reaches PingOutput::read_json: it counts as absent and gives
  // InvalidResponse, not a complaint about the record's type.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","result":"pong","id":1})",
       HasError(ErrorKind::Deserialization,
                dr + "invalid type: string \"pong\", expected struct PingOutput")},
      {R"({"jsonrpc":"2.0","result":[],"id":1})",
       HasError(ErrorKind::Deserialization, dr + "invalid type: array, expected struct PingOutput")},
      {R"({"jsonrpc":"2.0","result":{},"id":1})",
       HasError(ErrorKind::Deserialization, dr + "missing field `message`")},
      {R"({"jsonrpc":"2.0","result":{"message":"a","count":-2},"id":1})",
       HasError(ErrorKind::Deserialization, dr + "invalid type: integer `-2`, expected u64")},
      {R"({"jsonrpc":"2.0","result":{"message":"a","message":"b"},"id":1})",
       HasError(ErrorKind::Deserialization, dr + "duplicate field `message`")},
      // The error check comes before the result's shape.
      {R"({"jsonrpc":"2.0","result":"pong","error":{"code":1,"message":"m"},"id":1})",
       HasErrorDisplay("RPC error 1: m")},
      {R"({"jsonrpc":"2.0","result":null,"id":1})", HasError(ErrorKind::InvalidResponse, ::testing::_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_THAT(parse_rpc_response<PingOutput>(c.body), c.expected);
  }
  // Duplicates elsewhere in the document do not concern the record.
  auto ok = parse_rpc_response<PingOutput>(
      R"({"jsonrpc":"2.0","result":{"message":"pong","count":3,"nested":{"message":1,"message":2}},"id":1})");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->message, "pong");
  EXPECT_EQ(ok->count, 3u);
}

// Works one layer below parse_rpc_response: read_response takes an already parsed document and
// reports what it holds without choosing between result and error, so both are filled here.
TEST(ReadResponse, KeepsEnvelopeFields) {
  auto doc =
      json::parse_document(R"({"jsonrpc":"x","result":{"a":1},"id":42,"error":{"code":3,"message":"m"}})");
  ASSERT_TRUE(doc);
  auto r = read_response(*doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->jsonrpc, "x");
  EXPECT_EQ(r->id, 42u);
  // Comparing against an optional checks in one step that the result is present and that it has
  // this value.
  EXPECT_EQ(r->result, std::optional<json::Value>(json::Value{{"a", 1}}));
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, 3);
  EXPECT_EQ(r->error->message, "m");
  // The error object has no data member, which must stay an empty optional.
  EXPECT_FALSE(r->error->data);
  // The copying reader leaves the document intact.
  EXPECT_EQ(doc->value["result"], json::Value({{"a", 1}}));
}

}  // namespace
}  // namespace quon::openrpc
