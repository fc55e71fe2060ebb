#pragma once

// A TLS connection as a session stream. Asio's SSL stream has no non-blocking tries, so its waits
// do the work: waiting to read runs the handshake (first) and one read into a staging buffer that
// the next try hands out; waiting to write writes what the session wants written, which the next
// try reports as written. The session's time-outs and stop cancel those operations like plain waits.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <span>

namespace quon::rpc_server::detail {

class TlsStream {
 public:
  TlsStream(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& ctx) : ssl_(std::move(s), ctx) {}

  [[nodiscard]] boost::asio::any_io_executor get_executor() { return ssl_.get_executor(); }

  std::size_t read_some(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
    ec = {};
    if (staged_.size() > 0) {
      const std::size_t n = boost::asio::buffer_copy(b, staged_.data());
      staged_.consume(n);
      return n;
    }
    ec = end_ ? end_ : boost::asio::error::would_block;
    return 0;
  }

  std::size_t write_some(std::span<const boost::asio::const_buffer> b, boost::system::error_code& ec) {
    ec = {};
    if (sent_ahead_ == 0) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    const std::size_t n = std::min(sent_ahead_, boost::asio::buffer_size(b));
    sent_ahead_ -= n;
    return n;
  }

  boost::asio::awaitable<boost::system::error_code> wait_readable() {
    namespace asio = boost::asio;
    if (staged_.size() > 0 || end_) co_return boost::system::error_code{};
    if (!handshaken_) {
      auto [ec] =
          co_await ssl_.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return ec;
      // A client that does not speak TLS (or not a version allowed) gets nothing: end of stream.
      if (ec) {
        end_ = asio::error::eof;
        co_return boost::system::error_code{};
      }
      handshaken_ = true;
    }
    auto [ec, n] =
        co_await ssl_.async_read_some(staged_.prepare(kReadSize), asio::as_tuple(asio::use_awaitable));
    staged_.commit(n);
    if (n > 0) co_return boost::system::error_code{};
    if (ec == asio::error::operation_aborted) co_return ec;
    // A peer that closes without a close_notify ends the stream too (as a plain socket's end).
    end_ = (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ? asio::error::eof : ec;
    co_return boost::system::error_code{};
  }

  boost::asio::awaitable<boost::system::error_code> wait_writable(
      std::span<const boost::asio::const_buffer> b) {
    namespace asio = boost::asio;
    auto [ec, n] = co_await asio::async_write(ssl_, b, asio::as_tuple(asio::use_awaitable));
    sent_ahead_ = n;
    if (n > 0) co_return boost::system::error_code{};
    co_return ec;
  }

  std::size_t available(boost::system::error_code& ec) {
    return staged_.size() + ssl_.lowest_layer().available(ec);
  }
  void cancel() {
    boost::system::error_code ignored;
    ssl_.lowest_layer().cancel(ignored);
  }
  void shutdown_send() {
    boost::system::error_code ignored;
    ssl_.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }
  void close() {
    boost::system::error_code ignored;
    ssl_.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    ssl_.lowest_layer().close(ignored);
  }

 private:
  static constexpr std::size_t kReadSize = 64 * 1024;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> ssl_;
  boost::beast::flat_buffer staged_;
  boost::system::error_code end_;
  std::size_t sent_ahead_ = 0;
  bool handshaken_ = false;
};

}  // namespace quon::rpc_server::detail
