// libFuzzer target for the request path: the bytes of one connection go through the HTTP parser,
// the router and the JSON-RPC dispatcher exactly as the server handles them, without sockets.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <quon/json/json.hpp>
#include <quon/rpc_server/dispatch.hpp>
#include <string>
#include <string_view>

namespace asio = boost::asio;
using namespace quon;

namespace {

rpc_server::MethodTable make_table() {
  rpc_server::MethodTable t;
  t.add("echo", [](const json::Value& p, const rpc_server::RequestContext&)
                    -> asio::awaitable<rpc_server::HandlerResult> { co_return p; });
  t.add("fail", [](const json::Value& p, const rpc_server::RequestContext&)
                    -> asio::awaitable<rpc_server::HandlerResult> {
    co_return rpc_server::RpcError::make(-32602, "bad params", p);
  });
  t.add("throw", [](const json::Value&, const rpc_server::RequestContext&)
                     -> asio::awaitable<rpc_server::HandlerResult> {
    throw std::runtime_error("handler failure");
    co_return json::Value{};
  });
  return t;
}

// Every reply body must itself be readable JSON.
void check_json(const std::optional<std::string>& reply) {
  if (reply && !json::parse(*reply)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const rpc_server::MethodTable table = make_table();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  rpc_server::Limits limits;
  limits.header_limit = 4096;
  limits.body_limit = 64 * 1024;

  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        const std::string out = co_await rpc_server::serve_bytes(table, input, limits, {});
        if (!out.empty() && out.rfind("HTTP/1.1 ", 0) != 0) std::abort();
        const auto reply = co_await rpc_server::dispatch(table, input, {});
        check_json(reply);
      },
      asio::detached);
  ioc.run();
  return 0;
}
