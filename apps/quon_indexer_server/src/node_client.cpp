/*
 * Sends one JSON-RPC request over a fresh TCP connection and turns whatever happens into a
 * NodeAnswer. The connection is made asynchronously so that it can be given up on; writing and
 * reading then block the calling thread. Exceptions raised on the way end up as a message with
 * `reached` false, so callers check the answer rather than catch.
 */
#include "node_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <limits>

namespace quon::server {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

void set_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  // Whole seconds and the rest in microseconds: 2500 ms gives 2 and 500000.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

NodeAnswer call_node(const std::string& url, const std::string& host, unsigned port, const std::string& key,
                     std::string_view method, const json::Value& params, std::chrono::milliseconds timeout) {
  NodeAnswer out;
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::ip::tcp::socket socket(io);
    // A machine that is off answers nothing, not even a refusal: the connection has the call's
    // time-out too.
    boost::system::error_code connected = asio::error::would_block;
    asio::async_connect(socket, resolver.resolve(host, std::to_string(port)),
                        [&](const boost::system::error_code& ec, const auto&) { connected = ec; });
    io.run_for(timeout);
    // The handler overwrites would_block, so finding it here means that no attempt had finished
    // when run_for returned.
    if (connected == asio::error::would_block) {
      out.message = "node " + url + " cannot be reached: no connection within " +
                    std::to_string(timeout.count()) + " ms";
      return out;
    }
    if (connected) throw boost::system::system_error(connected);
    set_timeout(socket.native_handle(), timeout);
    http::request<http::string_body> req{http::verb::post, "/rpc", 11};
    req.set(http::field::host, host);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::authorization, "Bearer " + key);
    json::Value envelope{{"jsonrpc", "2.0"}, {"id", 1}, {"method", std::string(method)}, {"params", params}};
    req.body() = envelope.dump();
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast's default limit would refuse large results.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(socket, buffer, parser);
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    // Taken before parsing, so a reply that is not a JSON object still reports its status, with
    // `reached` false.
    out.status = parser.get().result_int();
    auto body = json::parse(parser.get().body());
    if (!body || !body->is_object()) {
      out.message = "node " + url + " answered HTTP " + std::to_string(parser.get().result_int());
      return out;
    }
    out.reached = true;
    // An error object wins over a result; `"error": null` is no object and falls through to the
    // result.
    if (auto e = body->find("error"); e != body->end() && e->is_object()) {
      out.code = e->value("code", std::int64_t{-32603});
      out.message = e->value("message", std::string("error"));
    } else if (auto r = body->find("result"); r != body->end()) {
      out.result = std::move(*r);
    }
  } catch (const std::exception& e) {
    // Something may have thrown after `reached` was set.
    out.reached = false;
    out.message = "node " + url + " cannot be reached: " + e.what();
  }
  return out;
}

}  // namespace quon::server
