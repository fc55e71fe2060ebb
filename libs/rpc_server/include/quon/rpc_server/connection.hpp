#pragma once

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <quon/logging/level.hpp>
#include <quon/rpc_server/dispatch.hpp>
#include <quon/rpc_server/method_table.hpp>
#include <span>
#include <string>
#include <string_view>

namespace quon::rpc_server {

/// The bytes of request bodies all connections may hold at once. A request whose body does not fit
/// is answered 503 with Retry-After instead of being read. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}

  /// Takes `n` bytes; false (and nothing taken) when that would pass the limit.
  [[nodiscard]] bool take(std::uint64_t n);
  /// Gives back bytes taken before.
  void give(std::uint64_t n);
  /// Bytes taken right now.
  [[nodiscard]] std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// The log's levels and sink are the programs' own; the server takes them as they are.
using logging::LogFn;
using logging::LogLevel;
using logging::parse_log_level;

/// What one connection needs to know about the server it belongs to.
struct ConnectionOptions {
  Limits limits;
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  /// Shared by the server's connections; none means no shared cap.
  BodyBudget* budget = nullptr;
  LogFn log;
};

/// One HTTP/1.1 JSON-RPC connection as a state machine without I/O: its driver performs the action
/// it asks for and reports the outcome, which returns the next action. The socket server and the
/// socket-free tests and fuzzer drive the same machine, so time-outs, stops, draining and
/// 100-continue behave alike everywhere.
///
/// Reads are tried at once and only wait (with the time-out armed on the first wait of a request)
/// when the peer has sent nothing more; writes likewise. Not thread-safe: one driver at a time.
class Connection {
 public:
  enum class Action {
    /// Read what the peer has sent into `read_buffer()`, without waiting; report `received`,
    /// `peer_closed`, `would_block` or `failed`.
    read,
    /// Wait until the peer sends more, then `read`. A stop that cuts the wait: `cancelled`; the
    /// deadline passing: `timed_out`.
    wait_readable,
    /// Arm the deadline `timeout()` from now (replacing any other), then `resume`.
    arm_timeout,
    /// Drop the deadline, then `resume`.
    disarm_timeout,
    /// Write "HTTP/1.1 100 Continue" (`output()`), reporting like `write`.
    send_continue,
    /// Answer `request()` and pass the reply to `replied`.
    handle,
    /// Write `output()` without waiting; report `wrote`, `would_block` or `failed`.
    write,
    /// Wait until the peer can take more, then `write` (or `send_continue`) again.
    wait_writable,
    /// Shut down the sending side, then `resume`.
    shutdown_send,
    /// Close the connection. The machine is finished.
    close,
  };

  Connection(ConnectionOptions options, RequestContext ctx);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// The first action.
  [[nodiscard]] Action start();

  /// `n` bytes were read into `read_buffer()`.
  [[nodiscard]] Action received(std::size_t n);
  /// The peer has sent everything it will (end of stream).
  [[nodiscard]] Action peer_closed();
  /// A read or write found the peer not ready.
  [[nodiscard]] Action would_block();
  /// A read or write failed.
  [[nodiscard]] Action failed(boost::system::error_code ec);
  /// The armed deadline passed.
  [[nodiscard]] Action timed_out();
  /// A wait was cut by the server's stop (see `idle`).
  [[nodiscard]] Action cancelled();
  /// `n` bytes of `output()` were written.
  [[nodiscard]] Action wrote(std::size_t n);
  /// The reply to `request()`.
  [[nodiscard]] Action replied(Response res);
  /// After `arm_timeout`, `disarm_timeout` and `shutdown_send`.
  [[nodiscard]] Action resume();

  /// The server is stopping: no request is read after the one in progress, the next reply closes.
  /// Not an action of its own; the driver calls it before reporting its next outcome.
  void stop() { stopping_ = true; }

  /// Where `read` puts the bytes.
  [[nodiscard]] boost::asio::mutable_buffer read_buffer();
  /// The bytes `write` and `send_continue` are to write (one or more buffers).
  [[nodiscard]] std::span<const boost::asio::const_buffer> output() const {
    return {out_.data(), out_count_};
  }
  /// The write to retry after `wait_writable`: `write` or `send_continue`.
  [[nodiscard]] Action pending_write() const { return write_kind_; }
  /// The deadline `arm_timeout` asks for.
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }
  /// The request `handle` asks to answer.
  [[nodiscard]] const Request& request() const;
  /// True while a stop may cut this connection: nothing of a request has arrived yet, or what
  /// follows an error reply is only being dropped.
  [[nodiscard]] bool idle() const;
  /// Bytes received but not yet parsed.
  [[nodiscard]] std::size_t buffered() const { return buffer_.size(); }

 private:
  enum class State {
    head,       // reading a request's head
    body,       // reading its body
    continue_,  // writing 100 Continue
    handling,   // waiting for the reply
    reply,      // writing the reply
    drain,      // after an error reply: dropping what the peer still sends
    closed,
  };

  Action then(Action first, std::initializer_list<Action> rest);
  Action disarmed_then(Action next);
  Action begin_request();
  Action parse();
  Action head_done();
  Action read_failed(boost::system::error_code ec);
  Action refuse_busy();
  Action reply_with(Response res, bool drain_after);
  Action prepare_write();
  Action after_reply();
  Action want_read();
  Action close();
  bool reserve_body();
  void release_body();
  void log(LogLevel level, std::string_view text) const;

  ConnectionOptions options_;
  RequestContext ctx_;
  State state_ = State::head;
  bool stopping_ = false;
  bool armed_ = false;
  bool drain_after_ = false;
  std::chrono::milliseconds timeout_{0};
  std::uint64_t drained_ = 0;
  std::uint64_t held_ = 0;  // bytes of the budget the current request holds
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<Response> response_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>> serializer_;
  std::array<boost::asio::const_buffer, 16> out_{};
  std::size_t out_count_ = 0;
  std::size_t continue_sent_ = 0;
  Action write_kind_ = Action::write;
  // Actions queued behind an arm, disarm or shutdown, returned by `resume`.
  std::array<Action, 3> queue_{};
  std::size_t queued_ = 0;
};

}  // namespace quon::rpc_server
