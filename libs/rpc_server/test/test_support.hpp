#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <quon/rpc_server/method_table.hpp>
#include <quon/testing/run_coro.hpp>
#include <string>

namespace quon::rpc_server::test {

/// Runs `aw` to completion under the tests' one deadline (see quon::testing::run_coro).
template <class T>
std::optional<T> run(boost::asio::awaitable<T> aw) {
  return quon::testing::run_coro(std::move(aw));
}

/// A table with "echo" (returns its params), "fail" (an error with data), "throw" and "slow"
/// (yields to the executor a few times before answering, like a handler that offloads work);
/// "text" and "text_throw" answer with JSON text.
inline MethodTable sample_table() {
  MethodTable t;
  t.add("echo", [](const json::Value& p, const RequestContext&) -> boost::asio::awaitable<HandlerResult> {
    co_return p;
  });
  t.add("whoami", [](const json::Value&, const RequestContext& c) -> boost::asio::awaitable<HandlerResult> {
    co_return json::Value{{"pid", c.pid}, {"uid", c.uid}};
  });
  t.add("fail", [](const json::Value&, const RequestContext&) -> boost::asio::awaitable<HandlerResult> {
    co_return RpcError::make(-32001, "no such thing", json::Value{{"name", "x"}});
  });
  t.add("throw", [](const json::Value&, const RequestContext&) -> boost::asio::awaitable<HandlerResult> {
    throw std::runtime_error("boom");
    co_return json::Value{};
  });
  t.add("bad_utf8", [](const json::Value&, const RequestContext&) -> boost::asio::awaitable<HandlerResult> {
    co_return RpcError::make(-32603, std::string("bad \xff byte"));
  });
  // Text handlers: "text" answers with its params' "json" member as the result text.
  t.add_text("text",
             [](const json::Value& p, const RequestContext&) -> boost::asio::awaitable<TextHandlerResult> {
               if (!p.contains("json")) co_return RpcError::invalid_params("missing json");
               co_return JsonText{p["json"].get<std::string>()};
             });
  t.add_text("text_throw",
             [](const json::Value&, const RequestContext&) -> boost::asio::awaitable<TextHandlerResult> {
               throw std::runtime_error("text boom");
               co_return JsonText{};
             });
  return t;
}

}  // namespace quon::rpc_server::test
