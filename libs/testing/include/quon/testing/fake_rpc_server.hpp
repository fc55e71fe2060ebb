#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <quon/json/json.hpp>
#include <quon/testing/deadline.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quon::testing {

/// One request as the fake server received it.
struct RecordedRequest {
  std::size_t connection = 0;  ///< index into `connections()` of the connection it came on
  std::string head;            ///< raw head bytes: request line and headers, ending "\r\n\r\n"
  std::string body;            ///< raw body bytes (content-length of them)
  std::string method;          ///< "method" of the JSON-RPC envelope; empty if unreadable
  json::Value params;          ///< "params" as parsed; null if missing or unreadable
  json::Value id;              ///< "id" as parsed; null if missing or unreadable
  bool body_is_json = false;   ///< the body parsed as JSON

  /// head + body: exactly the bytes of this request on the wire.
  [[nodiscard]] std::string raw() const { return head + body; }
};

/// One accepted connection.
struct RecordedConnection {
  std::string received;      ///< every byte the peer sent on it
  std::size_t requests = 0;  ///< requests read from it
  bool closed = false;       ///< the connection has ended (peer closed, or the server closed it)
};

/// What the fake server does with one request.
struct Answer {
  enum class Kind {
    Result,       ///< 200 with {"jsonrpc":"2.0","result":value,"id":<request id>}
    Error,        ///< 200 with {"jsonrpc":"2.0","error":{code,message[,data]},"id":<request id>}
    Body,         ///< `status` with `body` as the exact body bytes
    RawResponse,  ///< `body` written as the whole response (head included), then the connection closed
    RawThenHang,  ///< `body` written as above, then the connection kept open
    Close,        ///< close the connection without answering
    Hang,         ///< keep the connection open and never answer
  };

  Kind kind = Kind::Result;
  json::Value value;      ///< Result: the result; Error: the error's data (if has_data)
  std::int64_t code = 0;  ///< Error
  std::string message;    ///< Error
  bool has_data = false;  ///< Error: whether "data" is written
  int status = 200;       ///< Body
  std::string body;       ///< Body, RawResponse
  std::string content_type = "application/json";  ///< Body
  std::chrono::milliseconds delay{0};             ///< wait this long before acting

  static Answer result(json::Value v);
  static Answer error(std::int64_t code, std::string message);
  static Answer error(std::int64_t code, std::string message, json::Value data);
  /// 200 with exactly these body bytes.
  static Answer raw_body(std::string body);
  /// Any status with exactly these body bytes (e.g. 500 with a text); for 1xx, 204 and 304 the
  /// body and its length are left out, as HTTP requires.
  static Answer status_body(int status, std::string body);
  /// Exactly these bytes as the whole response, then close (e.g. broken HTTP).
  static Answer raw_response(std::string bytes);
  /// Exactly these bytes, then the connection stays open (a reply whose end never comes).
  static Answer raw_then_hang(std::string bytes);
  /// A response that is not HTTP at all, then close.
  static Answer broken_http();
  static Answer close_without_answer();
  static Answer never_answer();
  /// The same answer after a pause.
  [[nodiscard]] Answer after(std::chrono::milliseconds d) const;
};

/// Builds the answer from the request (for answers that depend on params).
using Handler = std::function<Answer(const RecordedRequest&)>;

/// A scripted JSON-RPC 2.0 over HTTP/1.1 server on a Unix socket in its own temporary directory,
/// served by its own thread (so tests may block, e.g. on a subprocess, while it answers). Every
/// connection is recorded, including probes that send nothing. Without a script for a method and
/// without a default answer it replies with the JSON-RPC error -32601 "Method not found: <method>".
/// All member functions are safe to call from any thread. The destructor stops the server and
/// removes the directory.
class FakeRpcServer {
 public:
  /// Listens on "<new temp dir>/rpc.sock".
  FakeRpcServer();
  /// Listens on `socket_path` (its directory must exist; the caller owns it).
  explicit FakeRpcServer(std::string socket_path);
  ~FakeRpcServer();
  FakeRpcServer(const FakeRpcServer&) = delete;
  FakeRpcServer& operator=(const FakeRpcServer&) = delete;

  [[nodiscard]] const std::string& socket_path() const;

  /// Always answer `method` with `a`.
  void on(const std::string& method, Answer a);
  /// Answer successive calls of `method` with `answers` in turn; the last one repeats.
  void on_sequence(const std::string& method, std::vector<Answer> answers);
  /// Compute the answer for `method` from each request.
  void on_call(const std::string& method, Handler h);
  /// Answer for methods without a script (and for bodies that are not JSON-RPC).
  void set_default(Answer a);
  /// Removes every script and the default answer; recordings stay.
  void clear_scripts();

  /// Copies of what has been recorded so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view method) const;
  [[nodiscard]] std::vector<RecordedConnection> connections() const;
  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] std::size_t connection_count() const;
  /// Methods of the requests so far, in order.
  [[nodiscard]] std::vector<std::string> methods() const;

  /// Blocks until at least `n` connections have been accepted and all of them have ended, or
  /// the deadline passes; returns whether that happened.
  bool wait_connections_closed(std::size_t n,
                               std::chrono::steady_clock::duration deadline = kMaxTestWaitTime) const;
  /// Blocks until at least `n` requests have been recorded, or the deadline passes.
  bool wait_requests(std::size_t n, std::chrono::steady_clock::duration deadline = kMaxTestWaitTime) const;

  /// Stops serving: closes the listener and every connection. Idempotent; the destructor calls it.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quon::testing
