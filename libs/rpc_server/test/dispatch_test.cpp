/*
 * Checks request handling at two levels by comparing the bytes that come back. The lower level
 * hands a JSON-RPC body straight to dispatch through call() and looks at the reply text, or at its
 * absence. The upper level builds raw HTTP requests, replays them through a whole connection with
 * serve(), and looks at what the server would have written. Both levels use the handlers of
 * sample_table(), so expected results such as {} for echo without params depend on that table.
 * Most tests walk a list of cases and trace the input, so that a failure shows which case broke.
 */
#include "quon/rpc_server/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quon/rpc_server/replay.hpp>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quon::rpc_server {
namespace {

using test::run;
using test::sample_table;
using ::testing::HasSubstr;

// Runs one body through dispatch and blocks until the reply is there. The two ways to have no text
// are kept apart: nullopt means dispatch finished and chose not to reply, while "<no run>" means
// the coroutine gave no result. Without that marker, the tests that expect nullopt for
// notifications would also pass when nothing ran.
std::optional<std::string> call(std::string_view body) {
  const MethodTable table = sample_table();
  auto r = run(dispatch(table, body, RequestContext{42, 1000, 1000}));
  return r ? *r : std::optional<std::string>("<no run>");
}

TEST(Dispatch, AnswersWithTheCompactEnvelopeInFixedOrder) {
  // The params go in as b, a and come out as a, b, so this result shows the member order of the
  // JSON value and not that of the request.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"echo","params":{"b":1,"a":[true,null]},"id":7})"),
            R"({"jsonrpc":"2.0","result":{"a":[true,null],"b":1},"id":7})");
  // Envelope members may come in any order, and missing params reach echo as an empty object.
  EXPECT_EQ(call(R"({"id":"x","method":"echo","jsonrpc":"2.0"})"),
            R"({"jsonrpc":"2.0","result":{},"id":"x"})");
  // An id of null still counts as an id: the request is answered, unlike one with no id member.
  // The pid and uid come from the context that call() passes in.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"whoami","id":null})"),
            R"({"jsonrpc":"2.0","result":{"pid":42,"uid":1000},"id":null})");
}

TEST(Dispatch, ReportsEveryMalformedRequestWithItsStandardError) {
  struct Case {
    std::string body;
    // Matched as a substring: a case gives the whole reply where the exact envelope matters, or
    // just a code or message tail where the rest is covered by another case.
    std::string reply;
  };
  // A usable id is echoed even when another member is wrong (id 3 with a bad "jsonrpc"), but an id
  // of a wrong type is answered with null. Handler failures differ: "fail" keeps its own code and
  // data, while a thrown exception becomes -32603 with its text after "Internal error: ". In the
  // bad_utf8 case the bytes EF BF BD are U+FFFD, put in place of the invalid byte so that the
  // reply stays valid UTF-8. An empty batch gets a single error object, not an array.
  const std::vector<Case> cases = {
      {"",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: EOF while parsing a value at line 1 column 0"},"id":null})"},
      {R"({"jsonrpc":"2.0",)", "-32700"},
      {R"({"jsonrpc":"2.0","method":"echo","id":1} x)", "-32700"},
      {"42",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: expected a request object, found integer"},"id":null})"},
      {R"({"method":"echo","id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""},"id":3})"},
      {R"({"jsonrpc":"1.0","method":"echo","id":3})",
       R"("message":"Invalid Request: \"jsonrpc\" must be \"2.0\""},"id":3})"},
      {R"({"jsonrpc":"2.0","method":5,"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: \"method\" must be a string"},"id":3})"},
      {R"({"jsonrpc":"2.0","id":3})", R"("message":"Invalid Request: \"method\" must be a string"},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"echo","id":{"a":1}})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: \"id\" must be a string, a number or null"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"echo","id":true})",
       R"("id\" must be a string, a number or null"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"echo","params":"x","id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: \"params\" must be an object or an array"},"id":4})"},
      {R"({"jsonrpc":"2.0","method":"nope","id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"},"id":5})"},
      {R"({"jsonrpc":"2.0","method":"fail","id":6})",
       R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"no such thing","data":{"name":"x"}},"id":6})"},
      {R"({"jsonrpc":"2.0","method":"throw","id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: boom"},"id":8})"},
      {R"({"jsonrpc":"2.0","method":"bad_utf8","id":9})",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"bad \xEF\xBF\xBD byte\"},\"id\":9}"},
      {"[]",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: empty batch"},"id":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = call(c.body);
    // Must stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(reply.has_value());
    EXPECT_THAT(*reply, HasSubstr(c.reply));
  }
}

TEST(Dispatch, TextHandlersAnswerInTheSameEnvelope) {
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"text","params":{"json":"{\"a\":[1,\"\u00e9\"]}"},"id":"k"})"),
            "{\"jsonrpc\":\"2.0\",\"result\":{\"a\":[1,\"\xc3\xa9\"]},\"id\":\"k\"}");
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"text","params":{},"id":2})"),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing json"},"id":2})");
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"text_throw","id":3})"),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: text boom"},"id":3})");
  // A text result is dropped for a notification just like a value result.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"text","params":{"json":"1"}})"), std::nullopt);
  // Both kinds of handler can answer within one batch, and the replies keep the order of the
  // requests.
  EXPECT_EQ(call(R"([{"jsonrpc":"2.0","method":"text","params":{"json":"[]"},"id":1},)"
                 R"({"jsonrpc":"2.0","method":"echo","params":[2],"id":2}])"),
            R"([{"jsonrpc":"2.0","result":[],"id":1},{"jsonrpc":"2.0","result":[2],"id":2}])");

  // One name, one handler: registering either kind replaces the other.
  MethodTable t = sample_table();
  t.add_text("echo",
             [](const json::Value&, const RequestContext&) -> boost::asio::awaitable<TextHandlerResult> {
               // The text is inserted as JSON, so it must carry its own quotes; the json::Value
               // handler below gets them when it is serialized.
               co_return JsonText{"\"replaced\""};
             });
  t.add("text", [](const json::Value&, const RequestContext&) -> boost::asio::awaitable<HandlerResult> {
    co_return json::Value("value");
  });
  // The old entry has to be gone from its own lookup, not merely shadowed. The batch below then
  // shows that the new handlers are the ones called.
  EXPECT_EQ(t.find("echo"), nullptr);
  EXPECT_EQ(t.find_text("text"), nullptr);
  auto r = run(
      dispatch(t, R"([{"jsonrpc":"2.0","method":"echo","id":1},{"jsonrpc":"2.0","method":"text","id":2}])",
               RequestContext{}));
  // Two layers to check before **r: the run gave a result, and that result holds a reply.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r,
            R"([{"jsonrpc":"2.0","result":"replaced","id":1},{"jsonrpc":"2.0","result":"value","id":2}])");
}

TEST(Dispatch, NotificationsGetNoReplyEvenWhenTheyFail) {
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"echo"})"), std::nullopt);
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"nope"})"), std::nullopt);
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"throw"})"), std::nullopt);
  // A batch made up of notifications yields no reply at all, not an empty array.
  EXPECT_EQ(call(R"([{"jsonrpc":"2.0","method":"echo"},{"jsonrpc":"2.0","method":"fail"}])"), std::nullopt);
}

TEST(Dispatch, BatchAnswersEachRequestInOrderAndSkipsNotifications) {
  // Four elements give three replies: the second has no id and is skipped. The bare 17 is no
  // notification but an invalid request, so it is answered in its place with a null id.
  EXPECT_EQ(
      call(R"([{"jsonrpc":"2.0","method":"echo","params":[1],"id":1},)"
           R"({"jsonrpc":"2.0","method":"echo","params":[2]},)"
           R"(17,)"
           R"({"jsonrpc":"2.0","method":"nope","id":"z"}])"),
      R"([{"jsonrpc":"2.0","result":[1],"id":1},)"
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: expected a request object, found integer"},"id":null},)"
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"},"id":"z"}])");
}

TEST(Dispatch, RejectsARepeatedMemberInTheEnvelopeOrParamsAndEchoesIdsExactlyAsSent) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // A repeat in the envelope is -32600, one inside params is -32602 with the path to the object,
  // such as d[0].k. A repeated "id" leaves no single id to echo, hence null. An unknown method is
  // reported ahead of a repeat in its params. Ids come back as the text that was sent: 1.50e1 does
  // not become 15, and a 30-digit number keeps its digits. The last case puts "id" and a brace
  // inside params and strings, which must not be taken for the envelope's own id.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"nope","method":"echo","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: repeated member \"method\""},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"echo","id":1,"id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: repeated member \"id\""},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"echo","params":{"a":1,"a":2},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"repeated member \"a\""},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"echo","params":{"d":[{"k":{"id":1,"id":2}}]},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"d[0].k: repeated member \"id\""},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"echo","params":[1,{"a":1,"a":2}],"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"[1]: repeated member \"a\""},"id":3})"},
      // Each element of a batch answers for its own params only.
      {R"([{"jsonrpc":"2.0","method":"echo","params":{"a":1},"id":1},)"
       R"({"jsonrpc":"2.0","method":"echo","params":{"a":1,"a":1},"id":2}])",
       R"([{"jsonrpc":"2.0","result":{"a":1},"id":1},)"
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"repeated member \"a\""},"id":2}])"},
      {R"({"jsonrpc":"2.0","method":"nope","params":{"a":1,"a":2},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"},"id":3})"},
      {R"([{"jsonrpc":"2.0","method":"echo","id":1},{"jsonrpc":"2.0","jsonrpc":"2.0","method":"echo","id":2}])",
       R"([{"jsonrpc":"2.0","result":{},"id":1},{"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: repeated member \"jsonrpc\""},"id":2}])"},
      {R"({"jsonrpc":"2.0","method":"echo","id":123456789012345678901234567890})",
       R"({"jsonrpc":"2.0","result":{},"id":123456789012345678901234567890})"},
      {R"({"id" : 1.50e1 , "jsonrpc":"2.0","method":"nope"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"},"id":1.50e1})"},
      {R"([{"jsonrpc":"2.0","method":"echo","params":{"id":[1,{"x":"}"}]},"id":7},)"
       R"({"params":["\"id\""],"jsonrpc":"2.0","method":"echo","id":-0.000000000000000000001}])",
       R"([{"jsonrpc":"2.0","result":{"id":[1,{"x":"}"}]},"id":7},{"jsonrpc":"2.0","result":["\"id\""],"id":-0.000000000000000000001}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Compares the whole reply; a missing one is simply unequal, so no check for a value is needed
    // first.
    EXPECT_EQ(call(c.body), c.reply);
  }
}

TEST(Dispatch, TellsTheObserverEachRequestsMethodAndOutcome) {
  MethodTable table = sample_table();
  std::vector<std::string> seen;
  table.observe(
      [&](std::string_view method, bool known, std::int64_t code, std::chrono::steady_clock::duration) {
        // One entry per call, with "?" after a method the table does not know: "echo 0", "nope?
        // -32601".
        seen.push_back(std::string(method) + (known ? "" : "?") + " " + std::to_string(code));
      });
  auto r = run(dispatch(table,
                        R"([{"jsonrpc":"2.0","method":"echo","id":1},{"jsonrpc":"2.0","method":"fail"},)"
                        R"({"jsonrpc":"2.0","method":"nope","id":2},7])",
                        RequestContext{}));
  ASSERT_TRUE(r);
  (void)run(dispatch(table, "{", RequestContext{}));
  // The failing notification is observed although it gets no reply. The element 7 and the
  // unparsable "{" have no method name, so their entries start with the bare "?"; the parse
  // failure is reported once for the whole body.
  EXPECT_THAT(seen, ::testing::ElementsAre("echo 0", "fail -32001", "nope? -32601", "? -32600", "? -32700"));
}

// What the server writes to a peer that sends `bytes` and then waits.
std::string serve(std::string_view bytes, Limits limits = {}) {
  const MethodTable table = sample_table();
  ConnectionOptions options;
  options.limits = limits;
  auto r = run(replay(table, options, {PeerEvent::send(std::string(bytes))}));
  // An empty string is a real outcome here (the server wrote nothing), so a run without a result
  // needs its own marker.
  return r ? r->written : "<no run>";
}

// Builds a complete request whose content-length matches the body. Each line in extra_headers must
// end with its own CRLF, because the next header is appended directly after it.
std::string post(std::string_view body, std::string_view extra_headers = "") {
  std::string req = "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n";
  req += extra_headers;
  req += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

TEST(HttpLayer, RoutesPostRpcAndRejectsOtherTargetsAndMethods) {
  struct Case {
    std::string request;
    std::vector<std::string> expected;
  };
  // Every listed piece must occur in the output. The JSON-RPC outcome does not change the HTTP
  // status: a parse error is still 200, and only a missing reply turns into 204. The target is
  // compared with its query, so /rpc?x=1 is not found. The 413 follows from the declared length
  // alone, as no body byte is sent. Content-Length 36 is the byte count of the echo reply shown
  // below it.
  const std::vector<Case> cases = {
      {post(R"({"jsonrpc":"2.0","method":"echo","id":1})"),
       {"HTTP/1.1 200 OK\r\n", "Content-Type: application/json\r\n", "Content-Length: 36\r\n",
        "\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}"}},
      {post(R"({"jsonrpc":"2.0","method":"echo"})"), {"HTTP/1.1 204 No Content\r\n"}},
      {"GET /rpc HTTP/1.1\r\nhost: x\r\n\r\n", {"HTTP/1.1 405 Method Not Allowed\r\n", "Allow: POST\r\n"}},
      {"POST /other HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}", {"HTTP/1.1 404 Not Found\r\n"}},
      {"POST /rpc?x=1 HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}", {"HTTP/1.1 404 Not Found\r\n"}},
      {post("{not json"), {"HTTP/1.1 200 OK\r\n", "\"code\":-32700"}},
      {"BLAH\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n", "Connection: close\r\n"}},
      {"POST /rpc HTTP/1.1\r\ncontent-length: 9999999999999\r\n\r\n",
       {"HTTP/1.1 413 Payload Too Large\r\n", "request body too large"}},
      {"POST /rpc HTTP/1.1\r\nx-big: " + std::string(20000, 'a') + "\r\n\r\n",
       {"HTTP/1.1 431 Request Header Fields Too Large\r\n"}},
  };
  for (const auto& c : cases) {
    // Cut short so that the request with the 20000-byte header does not flood the failure message.
    SCOPED_TRACE(c.request.substr(0, 80));
    const std::string out = serve(c.request);
    for (const auto& e : c.expected) EXPECT_THAT(out, HasSubstr(e));
  }
}

TEST(HttpLayer, KeepsTheConnectionForPipelinedRequestsUntilClose) {
  // All three requests arrive in one send. The second asks to close and must still get its own
  // answer first.
  const std::string out =
      serve(post(R"({"jsonrpc":"2.0","method":"echo","params":[1],"id":1})") +
            post(R"({"jsonrpc":"2.0","method":"echo","params":[2],"id":2})", "connection: close\r\n") +
            post(R"({"jsonrpc":"2.0","method":"echo","params":[3],"id":3})"));
  EXPECT_THAT(out, HasSubstr(R"({"jsonrpc":"2.0","result":[1],"id":1})"));
  EXPECT_THAT(out, HasSubstr(R"({"jsonrpc":"2.0","result":[2],"id":2})"));
  // Nothing is read after the request that asked to close.
  EXPECT_THAT(out, ::testing::Not(HasSubstr(R"("id":3)")));
}

TEST(HttpLayer, EnforcesTheConfiguredBodyLimitOnChunkedBodiesToo) {
  Limits small;
  // The plain body below is 40 bytes, well over this. Each chunk of the chunked body holds 8 bytes
  // and would fit, but together they make 16, so the limit has to apply to the running total.
  small.body_limit = 10;
  EXPECT_THAT(serve(post(R"({"jsonrpc":"2.0","method":"echo","id":1})"), small), HasSubstr("413"));
  const std::string chunked =
      "POST /rpc HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n";
  EXPECT_THAT(serve(chunked, small), HasSubstr("HTTP/1.1 413 Payload Too Large"));
  // Only 7 of the 20 declared bytes arrive, so the request is incomplete and nothing may be
  // written, not even a parse error. This call uses the default limits.
  EXPECT_EQ(serve("POST /rpc HTTP/1.1\r\ncontent-length: 20\r\n\r\n{\"trunc"), "");
}

}  // namespace
}  // namespace quon::rpc_server
