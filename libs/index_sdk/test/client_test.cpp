/*
 * Runs the client against a fake server on a Unix socket and checks both directions: the exact
 * JSON sent and the records or error texts that come back. Each test registers an answer per
 * method, connects, makes its calls in sequence inside a coroutine and turns each outcome into a
 * string. `run_coro` drives that coroutine to its end, and the assertions then compare whole
 * lists, so order counts as well as content. The last test has no server and checks the failure to
 * connect.
 */
#include "quon/index_sdk/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <quon/testing/testing.hpp>
#include <string>
#include <vector>

namespace {

namespace sdk = quon::index_sdk;
namespace asio = boost::asio;
using quon::json::Value;
using quon::openrpc::ErrorKind;
using quon::openrpc::OpenRpcTransport;
using quon::openrpc::Result;
using quon::testing::Answer;
using quon::testing::FakeRpcServer;
using quon::testing::HasError;
using quon::testing::IsOk;
using quon::testing::run_coro;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Opening the transport already probes the socket, so a bad path fails here and not at the first
// call. The transport's error is passed on as it is.
asio::awaitable<Result<sdk::QuonIndexAPIClient>> connect(std::string path) {
  auto t = co_await OpenRpcTransport::unix_socket(std::move(path));
  if (!t) co_return t.error();
  co_return sdk::QuonIndexAPIClient(std::move(*t));
}

// Calls all nine operations in a fixed order and returns their printed results or errors.
asio::awaitable<std::vector<std::string>> call_all(std::string path) {
  std::vector<std::string> out;
  auto client = co_await connect(std::move(path));
  if (!client) {
    out.push_back("connect: " + client.error().display());
    co_return out;
  }
  const auto& c = *client;
  // Generic because every operation has its own output type. Printing through `to_json` shows what
  // the record kept, which need not be all the server sent.
  auto show = [&out](const auto& r) {
    out.push_back(r ? r->to_json().dump() : "error: " + r.error().display());
  };
  show(co_await c.rpc_health(sdk::RpcHealthInput{}));
  show(co_await c.server_ping(sdk::ServerPingInput{}));
  show(co_await c.db_list(sdk::DbListInput{}));
  sdk::DbSelectInput select{"books"};
  show(co_await c.db_select(std::move(select)));
  show(co_await c.db_info(sdk::DbInfoInput{}));
  sdk::DbCreateInput create{"books", Value{{"fields", Value::array()}}};
  show(co_await c.db_create(std::move(create)));
  sdk::DbDeleteInput del{"old"};
  show(co_await c.db_delete(std::move(del)));
  sdk::DocAddInput add{Value{{"title", "T"}, {"id", "1"}}};
  show(co_await c.doc_add(std::move(add)));
  // The members are query, limit and offset in that order. The limit is absent, so 5 is the offset
  // and the request has no "limit".
  sdk::SearchQueryInput query{Value{{"match", "x"}}, std::nullopt, 5};
  show(co_await c.search_query(std::move(query)));
  co_return out;
}

TEST(QuonIndexAPIClient, EachOperationIsOneCallOfItsMethod) {
  FakeRpcServer server;
  // The extra "n" is not a member of the health record. The expected output {"status":"ok"} shows
  // that it is accepted and dropped.
  server.on("rpc.health", Answer::result(Value{{"status", "ok"}, {"n", 1}}));
  server.on("server.ping", Answer::result(Value{{"version", "2"}}));
  // The names are out of alphabetical order on purpose for the comparison below, which expects
  // them back as "b","a" and so would notice sorting.
  server.on("db.list", Answer::result(Value::parse(R"({"databases":["b","a"]})")));
  server.on("db.select", Answer::result(Value::object()));
  server.on("db.info", Answer::result(Value{{"docs", 3}}));
  server.on("db.create", Answer::result(Value{{"created", true}}));
  server.on("db.delete", Answer::result(Value{{"deleted", "old"}}));
  server.on("doc.add", Answer::result(Value{{"id", "1"}}));
  server.on("search.query", Answer::result(Value{{"hits", Value::array()}}));

  auto out = run_coro(call_all(server.socket_path()));
  // Only says that the coroutine finished; failed calls would show up as "error: " strings in the
  // list.
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, ElementsAre(R"({"status":"ok"})", R"({"version":"2"})", R"({"databases":["b","a"]})",
                                "{}", R"({"docs":3})", R"({"created":true})", R"({"deleted":"old"})",
                                R"({"id":"1"})", R"({"hits":[]})"));

  EXPECT_THAT(server.methods(), ElementsAre("rpc.health", "server.ping", "db.list", "db.select", "db.info",
                                            "db.create", "db.delete", "doc.add", "search.query"));
  std::vector<std::string> bodies;
  for (const auto& r : server.requests()) bodies.push_back(r.body);
  // Whole bodies are compared, so member order and spacing matter too. Ids run from 1 to 9 in call
  // order, which shows that the probe uses none. The added document was built with "title" first
  // but is sent with its keys sorted.
  EXPECT_THAT(
      bodies,
      ElementsAre(
          R"({"jsonrpc":"2.0","method":"rpc.health","params":{},"id":1})",
          R"({"jsonrpc":"2.0","method":"server.ping","params":{},"id":2})",
          R"({"jsonrpc":"2.0","method":"db.list","params":{},"id":3})",
          R"({"jsonrpc":"2.0","method":"db.select","params":{"name":"books"},"id":4})",
          R"({"jsonrpc":"2.0","method":"db.info","params":{},"id":5})",
          R"({"jsonrpc":"2.0","method":"db.create","params":{"name":"books","schema":{"fields":[]}},"id":6})",
          R"({"jsonrpc":"2.0","method":"db.delete","params":{"name":"old"},"id":7})",
          R"({"jsonrpc":"2.0","method":"doc.add","params":{"document":{"id":"1","title":"T"}},"id":8})",
          R"({"jsonrpc":"2.0","method":"search.query","params":{"query":{"match":"x"},"offset":5},"id":9})"));
  // The probe plus one connection per call, each closed.
  EXPECT_TRUE(server.wait_connections_closed(10));
  // One probe and nine calls make 10. The exact count also rules out extra connections, such as
  // retries.
  EXPECT_EQ(server.connection_count(), 10u);
  // The first connection is the probe: it is opened and closed without sending a byte.
  EXPECT_EQ(server.connections()[0].received, "");
}

TEST(QuonIndexAPIClient, ErrorsComeBackUnchanged) {
  FakeRpcServer server;
  // Valid JSON of the wrong shape: `DbListOutput` needs an object, so reading the result fails and
  // the message names the expected record.
  server.on("db.list", Answer::result(Value::array()));
  // A null result counts as no result at all, hence "neither result nor error" below and not a
  // type error.
  server.on("db.info", Answer::result(Value()));
  server.on("db.select", Answer::error(-32001, "unknown database", Value{{"name", "x"}}));
  // Here the object is right but a member has the wrong type, so the message names the value
  // found, 5, and not the record.
  server.on("rpc.health", Answer::result(Value{{"status", 5}}));
  // Fails at the HTTP level, before there is any JSON-RPC reply to read; the body text "boom" ends
  // up in the message.
  server.on("server.ping", Answer::status_body(500, "boom"));
  // The coroutine reaches `server` through the lambda object, so `run` has to be a named variable
  // that outlives the call to `run_coro`.
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto client = co_await connect(server.socket_path());
    // An empty list cannot match the five expected strings, so a failed connection still fails the
    // test.
    if (!client) co_return out;
    auto show = [&out](const auto& r) { out.push_back(r ? "ok" : r.error().display()); };
    show(co_await client->db_list(sdk::DbListInput{}));
    show(co_await client->db_info(sdk::DbInfoInput{}));
    sdk::DbSelectInput select{"x"};
    show(co_await client->db_select(std::move(select)));
    show(co_await client->rpc_health(sdk::RpcHealthInput{}));
    show(co_await client->server_ping(sdk::ServerPingInput{}));
    co_return out;
  };
  auto out = run_coro(run());
  ASSERT_TRUE(out.has_value());
  // One message per registered failure, in call order: wrong result type, null result, server
  // error with its data, wrong member type and HTTP status.
  EXPECT_THAT(
      *out,
      ElementsAre(
          "Deserialization error: Failed to deserialize result: invalid type: array, expected struct "
          "DbListOutput",
          "Invalid response: Response contains neither result nor error",
          R"(RPC error -32001: unknown database (data: {"name":"x"}))",
          "Deserialization error: Failed to deserialize result: invalid type: integer `5`, expected a string",
          "Transport error: HTTP 500 Internal Server Error from /rpc: boom"));
}

TEST(QuonIndexAPIClient, ToolkitOperationsCallTheirMethods) {
  FakeRpcServer server;
  // Each answer carries its own method name, so the printed result proves which method a call
  // reached. This works because these output records keep members they do not know.
  for (const char* m : {"db.info", "doc.add", "doc.add_batch", "doc.get", "doc.delete", "doc.scan",
                        "search.query", "db.compact", "db.settings", "db.set_settings"})
    server.on(m, Answer::result(Value{{"m", m}}));
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto client = co_await connect(server.socket_path());
    if (!client) co_return out;
    const auto& c = *client;
    auto show = [&out](const auto& r) { out.push_back(r ? r->to_json().dump() : r.error().display()); };
    // Named records: GCC 12 mis-compiles some braced temporaries inside co_await.
    sdk::DbInfoOfInput info{"b"};
    show(co_await c.db_info_of(std::move(info)));
    sdk::DocAddToInput add{"b", Value{{"id", "1"}}};
    show(co_await c.doc_add_to(std::move(add)));
    sdk::DocAddBatchInput batch{"b", Value::array()};
    show(co_await c.doc_add_batch(std::move(batch)));
    sdk::DocGetInput get{"b", "1"};
    show(co_await c.doc_get(std::move(get)));
    sdk::DocDeleteInput del{"b", std::vector<std::string>{"1"}};
    show(co_await c.doc_delete(std::move(del)));
    // The cursor is absent and the limit is 2, so the parameters are {"db":"b","limit":2} with no
    // "after".
    sdk::DocScanInput scan{"b", std::nullopt, 2};
    show(co_await c.doc_scan(std::move(scan)));
    show(co_await c.search(sdk::SearchInput::match("x", "b")));
    sdk::DbCompactInput compact{"b"};
    show(co_await c.db_compact(std::move(compact)));
    sdk::DbSettingsInput settings{"b"};
    show(co_await c.db_settings(std::move(settings)));
    sdk::DbSetSettingsInput set{"b", Value{{"typos", 0}}};
    show(co_await c.db_set_settings(std::move(set)));
    co_return out;
  };
  auto out = run_coro(run());
  ASSERT_TRUE(out.has_value());
  // Method names repeat the call order above. `db_info_of`, `doc_add_to` and `search` show up
  // under the names they share with the simpler calls.
  EXPECT_THAT(*out, ElementsAre(R"({"m":"db.info"})", R"({"m":"doc.add"})", R"({"m":"doc.add_batch"})",
                                R"({"m":"doc.get"})", R"({"m":"doc.delete"})", R"({"m":"doc.scan"})",
                                R"({"m":"search.query"})", R"({"m":"db.compact"})", R"({"m":"db.settings"})",
                                R"({"m":"db.set_settings"})"));
  std::vector<std::string> params;
  for (const auto& r : server.requests()) params.push_back(r.params.dump());
  // Options left unset must not appear: the search sends just "db" and "query", with no empty
  // "sort" or "facets" and no "suggest":false.
  EXPECT_THAT(params, ElementsAre(R"({"db":"b"})", R"({"db":"b","document":{"id":"1"}})",
                                  R"({"db":"b","documents":[]})", R"({"db":"b","id":"1"})",
                                  R"({"db":"b","ids":["1"]})", R"({"db":"b","limit":2})",
                                  R"({"db":"b","query":{"match":"x"}})", R"({"name":"b"})", R"({"name":"b"})",
                                  R"({"name":"b","settings":{"typos":0}})"));
}

TEST(QuonIndexAPIClient, MissingSocketIsAConnectionError) {
  quon::testing::TempDir dir;
  // The directory exists but nothing creates this file, so connecting fails with "no such file"
  // and not with a refused connection.
  const std::string path = dir.file("none.sock");
  auto r = run_coro(connect(path));
  // Two layers are checked: `r` says that the coroutine finished, and `*r` is the client result,
  // which must hold the error.
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, HasError(ErrorKind::Connection,
                           "Failed to connect to " + path + ": No such file or directory (os error 2)"));
}

}  // namespace
