#include "listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quon::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using rpc_server::LogLevel;

namespace {

std::string authority_of(const tcp::endpoint& ep) {
  const auto a = ep.address();
  // IPv6 needs brackets to keep its own colons apart from the port's: ::1 with port 7780 gives
  // [::1]:7780.
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Why a request could not be read, as the status sent before closing.
unsigned read_error_status(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == beast::error::timeout) return 408;
  return 400;
}

std::string_view reason(unsigned status) {
  switch (status) {
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Bad Request";
  }
}

}  // namespace

struct HttpListener::Impl : std::enable_shared_from_this<Impl> {
  struct Connection {
    beast::tcp_stream* stream = nullptr;
    bool busy = false;       // a whole request is in hand: being answered or its reply written
    bool receiving = false;  // its head is in, its body arriving
    bool served = false;     // has completed a request
  };

  // Warnings about one cause: the first at once, then at most one per interval with the count.
  struct Throttled {
    std::chrono::steady_clock::time_point last{};
    std::uint64_t count = 0;
  };

  // `e` is moved from first, so acceptor and drained are built from the member `ex`, which
  // therefore has to stay declared before them.
  Impl(asio::any_io_executor e, App& a, ListenerOptions o)
      : ex(std::move(e)), app(a), options(std::move(o)), acceptor(ex), drained(ex) {}

  void log(LogLevel level, const std::string& text) const {
    if (options.log) options.log(level, text);
  }

  // Counts one more event; true when the warning is due (then the caller logs and resets the count).
  bool due(Throttled& t) const {
    ++t.count;
    const auto now = std::chrono::steady_clock::now();
    if (t.last != std::chrono::steady_clock::time_point{} && now - t.last < options.warn_interval)
      return false;
    t.last = now;
    return true;
  }

  // Makes room for one more connection by closing the oldest that has no request in hand; false when
  // every open connection is busy answering one.
  bool make_room() {
    auto victim = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (it->second->busy) continue;
      if (!it->second->served) {
        victim = it;
        break;
      }
      if (victim == connections.end()) victim = it;
    }
    if (victim == connections.end()) return false;
    // Its read ends with operation_aborted and the connection closes; it no longer counts.
    victim->second->stream->cancel();
    connections.erase(victim);
    return true;
  }

  asio::awaitable<void> write_error(beast::tcp_stream& stream, unsigned status, unsigned version) {
    Response res = App::plain(status, reason(status), version);
    res.keep_alive(false);
    // A fresh deadline, since the failed read may have used up the old one. The write's result is
    // dropped because the caller closes the connection either way.
    stream.expires_after(options.read_timeout);
    co_await http::async_write(stream, res, as_tuple(use_awaitable));
  }

  // Writes a reply; false when the connection must close (write failed, or a stream broke off).
  asio::awaitable<bool> write_reply(beast::tcp_stream& stream, Reply& reply) {
    stream.expires_after(options.read_timeout);
    if (!reply.next) {
      auto [ec, n] = co_await http::async_write(stream, reply.response, as_tuple(use_awaitable));
      co_return !ec;
    }
    reply.response.chunked(true);
    // The serializer lets the header go out alone; the body then follows as hand-made chunks.
    http::response_serializer<http::string_body> sr{reply.response};
    if (auto [ec, n] = co_await http::async_write_header(stream, sr, as_tuple(use_awaitable)); ec)
      co_return false;
    for (;;) {
      Chunk c = co_await reply.next();
      // Restarted after next() returns, so the time spent producing a chunk does not count against
      // the time to send it.
      stream.expires_after(options.read_timeout);
      if (c.failed) co_return false;  // no last chunk: the client sees the body broke off
      if (!c.text) break;
      // A zero-length chunk marks the end of a chunked body, so sending an empty text would cut
      // the reply short.
      if (c.text->empty()) continue;
      auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(*c.text)),
                                                as_tuple(use_awaitable));
      if (ec) co_return false;
    }
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), as_tuple(use_awaitable));
    co_return !ec;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    boost::system::error_code ec_ep;
    const Arrival arrival{authority_of(socket.local_endpoint(ec_ep))};
    beast::tcp_stream stream(std::move(socket));
    Connection conn{&stream};
    const std::uint64_t id = next_id++;
    connections.emplace(id, &conn);
    // The head's time-out: its handler may run after this coroutine ends, so it holds only `watch`.
    struct HeadWatch {
      beast::tcp_stream* stream = nullptr;
      std::uint64_t round = 0;  // the read it belongs to
      bool late = false;
    };
    auto watch = std::make_shared<HeadWatch>(HeadWatch{&stream});
    asio::steady_timer head_timer(ex);
    beast::flat_buffer buffer;
    for (;;) {
      if (stopping || !connections.contains(id)) break;
      conn.busy = false;
      conn.receiving = false;
      std::optional<http::request_parser<http::string_body>> parser;
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser->body_limit(kImportBodyLimit);
      // Not the stream's own expiry for the head: that closes the socket, and a head cut short by
      // the time-out is answered 408.
      stream.expires_never();
      const std::uint64_t round = ++watch->round;
      head_timer.expires_after(options.head_timeout);
      head_timer.async_wait([watch, round](const boost::system::error_code& tec) {
        if (tec || watch->stream == nullptr || watch->round != round) return;
        watch->late = true;
        watch->stream->cancel();
      });
      auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, as_tuple(use_awaitable));
      ++watch->round;
      head_timer.cancel();
      if (ec) {
        const bool late = std::exchange(watch->late, false);
        // A client that closes or idles between requests is simply let go.
        const bool quiet = ec == http::error::end_of_stream || (late && buffer.size() == 0) ||
                           (!late && ec == asio::error::operation_aborted) ||
                           ec == asio::error::connection_reset;
        if (!quiet) co_await write_error(stream, late ? 408 : read_error_status(ec), 11);
        break;
      }
      conn.receiving = true;
      const unsigned version = parser->get().version();
      const std::uint64_t limit = body_limit_for(parser->get().target());
      if (auto len = parser->content_length(); len && *len > limit) {
        co_await write_error(stream, 413, version);
        break;
      }
      parser->body_limit(limit);
      if (beast::iequals(parser->get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(cont), as_tuple(use_awaitable));
        if (wec) break;
      }
      if (!parser->is_done()) {
        stream.expires_after(options.read_timeout);
        auto [bec, bn] = co_await http::async_read(stream, buffer, *parser, as_tuple(use_awaitable));
        if (bec) {
          if (bec != asio::error::operation_aborted)
            co_await write_error(stream, read_error_status(bec), version);
          break;
        }
      }
      // Dropped for room while its body arrived: nobody waits for this answer any more.
      if (!connections.contains(id)) break;
      conn.busy = true;
      stream.expires_never();
      Request req = parser->release();
      Reply reply = co_await app.handle(req, arrival);
      const bool keep = req.keep_alive() && !stopping;
      reply.response.keep_alive(keep);
      if (!co_await write_reply(stream, reply) || !keep) break;
      conn.served = true;
    }
    watch->stream = nullptr;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
    connections.erase(id);
    if (connections.empty()) drained.cancel();
  }

  asio::any_io_executor ex;
  App& app;
  ListenerOptions options;
  tcp::acceptor acceptor;
  asio::steady_timer drained;
  std::map<std::uint64_t, Connection*> connections;  // by age: the oldest first
  std::uint64_t next_id = 0;
  Throttled dropped;  // closed to make room for a new one
  Throttled refused;  // new ones closed: every connection busy
  Throttled failed_accepts;
  bool stopping = false;
};

HttpListener::HttpListener(asio::any_io_executor ex, App& app, ListenerOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), app, std::move(options))) {}

// Closing the acceptor ends a pending accept with operation_aborted, which makes run() leave its
// loop.
HttpListener::~HttpListener() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

Result<std::uint16_t> HttpListener::listen(const ListenAddress& address) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(address.host, ec);
  if (ec) return Error::with("cannot listen on " + address.authority(address.port) + ": " + ec.message());
  const tcp::endpoint ep(addr, address.port);
  auto& a = impl_->acceptor;
  // Reads `ec` by reference, so the message carries the failed step's error; close() gets its own
  // variable to leave that error intact.
  auto fail = [&](std::string_view step) {
    boost::system::error_code ignored;
    a.close(ignored);
    return Error::with("cannot listen on " + address.authority(address.port) + ": " + std::string(step) +
                       ": " + ec.message());
  };
  if (a.open(ep.protocol(), ec); ec) return fail("socket");
  // Has to precede bind; it lets a restarted program take the port while old connections are still
  // in TIME_WAIT.
  if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("SO_REUSEADDR");
  if (a.bind(ep, ec); ec) return fail("bind");
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  // Asks the socket itself, since with port 0 the system picks the number.
  const auto local = a.local_endpoint(ec);
  if (ec) return fail("getsockname");
  return local.port();
}

asio::awaitable<void> HttpListener::run() {
  auto impl = impl_;
  while (!impl->stopping) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) {
      if (impl->stopping || ec == asio::error::operation_aborted) break;
      if (impl->due(impl->failed_accepts)) {
        impl->log(LogLevel::warn, "accept failed: " + ec.message() + " (" +
                                      std::to_string(impl->failed_accepts.count) + " time(s))");
        impl->failed_accepts.count = 0;
      }
      // Out of descriptors and the like: wait a moment instead of spinning.
      asio::steady_timer pause(impl->ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    if (impl->connections.size() >= impl->options.max_connections) {
      const std::string cap = std::to_string(impl->options.max_connections);
      if (impl->make_room()) {
        if (impl->due(impl->dropped)) {
          impl->log(LogLevel::warn, "too many open connections (" + cap + "): closed " +
                                        std::to_string(impl->dropped.count) +
                                        " old one(s) without a request in hand to make room");
          impl->dropped.count = 0;
        }
      } else {
        if (impl->due(impl->refused)) {
          impl->log(LogLevel::warn, "too many open connections (" + cap + "), all answering: closed " +
                                        std::to_string(impl->refused.count) + " new one(s)");
          impl->refused.count = 0;
        }
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(impl->ex, impl->serve(std::move(socket)), asio::detached);
  }
  while (!impl->connections.empty()) {
    impl->drained.expires_at(asio::steady_timer::time_point::max());
    co_await impl->drained.async_wait(as_tuple(use_awaitable));
  }
}

void HttpListener::stop() {
  auto impl = impl_;
  if (impl->stopping) return;
  impl->stopping = true;
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
  // A request whose body is arriving is in flight too: it is read and answered, then closed.
  for (auto& [id, c] : impl->connections) {
    if (!c->busy && !c->receiving) c->stream->cancel();
  }
}

}  // namespace quon::ui
