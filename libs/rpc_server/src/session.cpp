#include "session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quon::rpc_server::detail {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using asio::as_tuple;
using asio::use_awaitable;
using Action = Connection::Action;

namespace {

// Closes the socket when the deadline passes; a later arm or disarm makes a pending expiry void.
void arm(const std::shared_ptr<Session>& s, std::chrono::milliseconds timeout) {
  const std::uint64_t gen = ++s->deadline_gen;
  s->timed_out = false;
  s->timer.expires_after(timeout);
  s->timer.async_wait([s, gen](boost::system::error_code ec) {
    if (ec || gen != s->deadline_gen) return;
    s->timed_out = true;
    boost::system::error_code ignored;
    s->sock.cancel(ignored);
  });
}

void disarm(const std::shared_ptr<Session>& s) {
  ++s->deadline_gen;
  s->timed_out = false;
  s->timer.cancel();
}

}  // namespace

void cut_if_idle(Session& s) {
  // A request already sent, wholly or in part, is in flight too: only a connection with nothing of
  // a request received or pending is cut (a partial one keeps its read time-out).
  boost::system::error_code ec;
  const std::size_t pending = s.sock.available(ec);
  if (s.idle && (ec || pending == 0)) s.sock.cancel(ec);
}

// The socket is non-blocking: each step is tried at once and only waits (with the time-out armed)
// when the peer has not sent, or cannot take, more. Replies usually fit the socket buffer and
// requests have usually arrived whole, so most requests never wait or arm a timer.
asio::awaitable<void> serve(std::shared_ptr<Session> s, const MethodTable& table,
                            const std::atomic<bool>& stopping) {
  Connection& c = s->conn;
  const auto io = s->sock.get_executor();
  bool told_stop = false;
  // After a handler the coroutine may run on a pool thread (see offload_reply): the reply is
  // written from there, everything else (timers, waits) belongs to the I/O thread.
  bool off_io = false;
  Action a = c.start();
  for (;;) {
    if (!told_stop && stopping.load(std::memory_order_relaxed)) {
      told_stop = true;
      c.stop();
    }
    if (off_io && a != Action::write) {
      co_await asio::dispatch(io, use_awaitable);
      off_io = false;
    }
    switch (a) {
      case Action::read: {
        boost::system::error_code ec;
        const std::size_t n = s->sock.read_some(c.read_buffer(), ec);
        if (!ec) {
          a = c.received(n);
        } else if (ec == asio::error::would_block) {
          a = c.would_block();
        } else if (ec == asio::error::eof) {
          a = c.peer_closed();
        } else {
          a = c.failed(ec);
        }
        break;
      }
      case Action::wait_readable:
      case Action::wait_writable: {
        // The deadline may have passed while no wait was pending (its cancel then found nothing).
        if (s->timed_out) {
          a = c.timed_out();
          break;
        }
        const bool reading = a == Action::wait_readable;
        s->idle = reading && c.idle();
        auto [ec] = co_await s->sock.async_wait(
            reading ? stream_protocol::socket::wait_read : stream_protocol::socket::wait_write,
            as_tuple(use_awaitable));
        s->idle = false;
        if (!ec) {
          a = reading ? Action::read : c.pending_write();
        } else if (s->timed_out) {
          a = c.timed_out();
        } else if (ec == asio::error::operation_aborted) {
          if (!told_stop && stopping) {
            told_stop = true;
            c.stop();
          }
          a = c.cancelled();
        } else {
          a = c.failed(ec);
        }
        break;
      }
      case Action::arm_timeout:
        arm(s, c.timeout());
        a = c.resume();
        break;
      case Action::disarm_timeout:
        disarm(s);
        a = c.resume();
        break;
      case Action::send_continue:
      case Action::write: {
        boost::system::error_code ec;
        const std::size_t n = s->sock.write_some(c.output(), ec);
        if (!ec) {
          a = c.wrote(n);
        } else if (ec == asio::error::would_block) {
          a = c.would_block();
        } else {
          a = c.failed(ec);
        }
        break;
      }
      case Action::handle: {
        Response res = co_await handle_request(table, c.request(), s->ctx);
        off_io = true;
        if (!told_stop && stopping) {
          told_stop = true;
          c.stop();
        }
        a = c.replied(std::move(res));
        break;
      }
      case Action::shutdown_send: {
        boost::system::error_code ignored;
        s->sock.shutdown(stream_protocol::socket::shutdown_send, ignored);
        a = c.resume();
        break;
      }
      case Action::close: {
        boost::system::error_code ignored;
        disarm(s);
        s->sock.shutdown(stream_protocol::socket::shutdown_both, ignored);
        s->sock.close(ignored);
        co_return;
      }
    }
  }
}

}  // namespace quon::rpc_server::detail
