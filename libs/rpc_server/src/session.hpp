#pragma once

// One accepted connection: drives its Connection machine with non-blocking I/O on a stream. The
// same code serves every door; a stream type only says how to try a read or a write at once and
// how to wait until one can go on.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <quon/rpc_server/connection.hpp>
#include <quon/rpc_server/method_table.hpp>
#include <span>
#include <utility>

namespace quon::rpc_server::detail {

/// What the server keeps of a session of any stream type: how to cut it when it stops.
struct SessionBase {
  virtual ~SessionBase() = default;
  /// Cuts the session if it is waiting for a request of which nothing has arrived.
  /// Posts to the session's own executor; call from anywhere.
  virtual void cut_if_idle() = 0;
  /// Closes the stream at once (a failed task).
  virtual void close() = 0;
};

/// An Asio socket (Unix or TCP) as a session stream: tries and waits are the socket's own.
template <class Socket>
class SocketStream {
 public:
  explicit SocketStream(Socket s) : sock_(std::move(s)) {}

  [[nodiscard]] boost::asio::any_io_executor get_executor() { return sock_.get_executor(); }
  std::size_t read_some(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
    return sock_.read_some(b, ec);
  }
  std::size_t write_some(std::span<const boost::asio::const_buffer> b, boost::system::error_code& ec) {
    return sock_.write_some(b, ec);
  }
  boost::asio::awaitable<boost::system::error_code> wait_readable() {
    auto [ec] =
        co_await sock_.async_wait(Socket::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
  boost::asio::awaitable<boost::system::error_code> wait_writable(
      std::span<const boost::asio::const_buffer>) {
    auto [ec] =
        co_await sock_.async_wait(Socket::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
  /// Bytes that a read would return at once.
  std::size_t available(boost::system::error_code& ec) { return sock_.available(ec); }
  void cancel() {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  }
  void shutdown_send() {
    boost::system::error_code ignored;
    sock_.shutdown(Socket::shutdown_send, ignored);
  }
  void close() {
    boost::system::error_code ignored;
    sock_.shutdown(Socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

 private:
  Socket sock_;
};

template <class Stream>
struct Session : SessionBase, std::enable_shared_from_this<Session<Stream>> {
  Session(Stream s, ConnectionOptions options, RequestContext c)
      : stream(std::move(s)), timer(stream.get_executor()), ctx(c), conn(std::move(options), c) {}

  void cut_if_idle() override {
    boost::asio::post(stream.get_executor(), [self = this->shared_from_this()] {
      // A request already sent, wholly or in part, is in flight too: only a connection with
      // nothing of a request received or pending is cut (a partial one keeps its read time-out).
      boost::system::error_code ec;
      const std::size_t pending = self->stream.available(ec);
      if (self->idle && (ec || pending == 0)) self->stream.cancel();
    });
  }
  void close() override { stream.close(); }

  Stream stream;
  boost::asio::steady_timer timer;
  RequestContext ctx;
  Connection conn;
  // Read by the stop, which runs on the I/O thread while a reply may be written from a pool thread.
  std::atomic<bool> idle{false};
  std::atomic<bool> timed_out{false};
  std::uint64_t deadline_gen = 0;  // I/O thread only
};

// Cancels the stream when the deadline passes; a later arm or disarm makes a pending expiry void.
template <class Stream>
void arm(const std::shared_ptr<Session<Stream>>& s, std::chrono::milliseconds timeout) {
  const std::uint64_t gen = ++s->deadline_gen;
  s->timed_out = false;
  s->timer.expires_after(timeout);
  s->timer.async_wait([s, gen](boost::system::error_code ec) {
    if (ec || gen != s->deadline_gen) return;
    s->timed_out = true;
    s->stream.cancel();
  });
}

template <class Stream>
void disarm(const std::shared_ptr<Session<Stream>>& s) {
  ++s->deadline_gen;
  s->timed_out = false;
  s->timer.cancel();
}

/// Serves `s` until its machine closes it. `stopping` is the server's stop flag.
///
/// Each step is tried at once and only waits (with the time-out armed) when the peer has not
/// sent, or cannot take, more. Replies usually fit the socket buffer and requests have usually
/// arrived whole, so most requests never wait or arm a timer.
template <class Stream>
boost::asio::awaitable<void> serve(std::shared_ptr<Session<Stream>> s, const MethodTable& table,
                                   const std::atomic<bool>& stopping) {
  namespace asio = boost::asio;
  using Action = Connection::Action;
  Connection& c = s->conn;
  const auto io = s->stream.get_executor();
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
      co_await asio::dispatch(io, asio::use_awaitable);
      off_io = false;
    }
    switch (a) {
      case Action::read: {
        boost::system::error_code ec;
        const std::size_t n = s->stream.read_some(c.read_buffer(), ec);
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
        const boost::system::error_code ec =
            reading ? co_await s->stream.wait_readable() : co_await s->stream.wait_writable(c.output());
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
        const std::size_t n = s->stream.write_some(c.output(), ec);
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
        s->stream.shutdown_send();
        a = c.resume();
        break;
      }
      case Action::close: {
        disarm(s);
        s->stream.close();
        co_return;
      }
    }
  }
}

}  // namespace quon::rpc_server::detail
