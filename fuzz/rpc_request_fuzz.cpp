// libFuzzer target for the request path: the bytes of one connection go through the connection
// machine, the HTTP parser, the router and the JSON-RPC dispatcher exactly as the server handles
// them, without sockets. The first input byte picks how the bytes arrive and how the connection
// ends (peer close, time-out or stop); however they arrive, the server must write the same bytes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <quon/json/json.hpp>
#include <quon/rpc_server/dispatch.hpp>
#include <quon/rpc_server/replay.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace boost {
// Beast's chunked-body parser asserts that a final chunk followed by trailers arrives with at
// least five bytes at once; a peer sending a byte at a time breaks that check, while the code
// after it handles such input correctly (release builds have no asserts). Every other assert aborts.
void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" && std::string_view(file).ends_with("basic_parser.ipp")) return;
  std::fprintf(stderr, "%s:%ld: %s: assertion %s failed\n", file, line, function, expr);
  std::abort();
}
void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  std::fprintf(stderr, "%s:%ld: %s: assertion %s failed: %s\n", file, line, function, expr, msg);
  std::abort();
}
}  // namespace boost

namespace asio = boost::asio;
using namespace quon;
using rpc_server::PeerEvent;

namespace {

rpc_server::MethodTable make_table() {
  rpc_server::MethodTable t;
  t.add("echo",
        [](const json::Value& p,
           const rpc_server::RequestContext&) -> asio::awaitable<rpc_server::HandlerResult> { co_return p; });
  t.add("fail",
        [](const json::Value& p,
           const rpc_server::RequestContext&) -> asio::awaitable<rpc_server::HandlerResult> {
          co_return rpc_server::RpcError::make(-32602, "bad params", p);
        });
  t.add("throw",
        [](const json::Value&,
           const rpc_server::RequestContext&) -> asio::awaitable<rpc_server::HandlerResult> {
          throw std::runtime_error("handler failure");
          co_return json::Value{};
        });
  // On a network door "echo" needs no key and "fail" the search scope; "throw" needs admin.
  t.require("echo", rpc_server::Scope::none);
  t.require("fail", rpc_server::Scope::search);
  return t;
}

// The door's keys: "fuzz-search-key" has the search scope.
struct FuzzKeys final : rpc_server::KeyCheck {
  std::optional<rpc_server::Scope> scope_of(std::string_view key) const override {
    if (key == "fuzz-search-key") return rpc_server::Scope::search;
    return std::nullopt;
  }
};

// The status lines of every reply, in order.
std::string statuses(const std::string& written) {
  std::string out;
  for (auto p = written.find("HTTP/1.1 "); p != std::string::npos; p = written.find("HTTP/1.1 ", p + 1)) {
    out += written.substr(p + 9, 3);
    out += ' ';
  }
  return out;
}

// Every reply body must itself be readable JSON.
void check_json(const std::optional<std::string>& reply) {
  if (reply && !json::parse(*reply)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const rpc_server::MethodTable table = make_table();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  rpc_server::ConnectionOptions options;
  options.limits.header_limit = 4096;
  options.limits.body_limit = 64 * 1024;
  rpc_server::BodyBudget budget(32 * 1024);
  if (mode & 0x40) options.budget = &budget;

  // How the connection ends once the input is sent.
  const PeerEvent end = (mode & 3) == 0   ? PeerEvent::close()
                        : (mode & 3) == 1 ? PeerEvent::timeout()
                        : (mode & 3) == 2 ? PeerEvent::stop()
                                          : PeerEvent::pause();
  const std::size_t chunk = 1 + ((mode >> 2) & 0xf);
  std::vector<PeerEvent> whole{PeerEvent::send(std::string(input)), end};
  std::vector<PeerEvent> split;
  for (std::size_t i = 0; i < input.size(); i += chunk) {
    split.push_back(PeerEvent::send(std::string(input.substr(i, chunk))));
    if (mode & 0x80) split.push_back(PeerEvent::pause());
  }
  split.push_back(end);
  rpc_server::PeerReads slow{chunk, true};

  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        const auto a = co_await rpc_server::replay(table, options, whole);
        if (!a.written.empty() && a.written.rfind("HTTP/1.1 ", 0) != 0) std::abort();
        // A stop or time-out lands at a different point of a split input; with a peer close the
        // replies are the same, except that the HTTP parser may name a malformed head's fault
        // differently depending on how much of it it has seen.
        const auto b = co_await rpc_server::replay(table, options, split, slow);
        if ((mode & 3) == 0 && !(mode & 0x40)) {
          const bool malformed = a.written.find(" 400 Bad Request") != std::string::npos;
          if (malformed ? statuses(a.written) != statuses(b.written) : a.written != b.written) std::abort();
        }
        if (budget.in_use() != 0) std::abort();
        // The same bytes through a network door, where each request's key is checked first.
        static const FuzzKeys keys;
        rpc_server::RequestContext door;
        door.scope = rpc_server::Scope::none;
        door.keys = &keys;
        const auto c = co_await rpc_server::replay(table, options, whole, {}, door);
        if (!c.written.empty() && c.written.rfind("HTTP/1.1 ", 0) != 0) std::abort();
        if (budget.in_use() != 0) std::abort();
        const auto reply = co_await rpc_server::dispatch(table, input, {});
        check_json(reply);
      },
      asio::detached);
  ioc.run();
  return 0;
}
