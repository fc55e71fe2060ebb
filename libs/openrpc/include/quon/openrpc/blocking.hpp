#pragma once

#include <cstdint>
#include <quon/openrpc/envelope.hpp>
#include <quon/openrpc/error.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace quon::openrpc {

// The socket carrier without a runtime: every call blocks its thread until the exchange ends. For
// a program that makes a few calls in a row and exits, where building an I/O runtime would cost
// more than the calls. Requests, replies, errors and the stderr line are the runtime carrier's.

/// One connection to `socket_path`, closed at once without sending anything.
/// Errors: Connection "Failed to connect to <path>: <os error> (os error N)".
[[nodiscard]] Result<void> probe_unix_blocking(std::string_view socket_path);

/// `http_post_unix` without a runtime: one POST of `body` to `path` over a new connection to
/// `socket_path`; the raw body of a 2xx reply, or the same errors.
[[nodiscard]] Result<std::string> http_post_unix_blocking(std::string_view socket_path, std::string_view path,
                                                          std::string_view body);

/// `OpenRpcTransport::unix_socket` without a runtime, for one thread.
class BlockingUnixTransport {
 public:
  /// Probes `path` as `probe_unix_blocking` does.
  [[nodiscard]] static Result<BlockingUnixTransport> unix_socket(std::string path) {
    if (auto probe = probe_unix_blocking(path); !probe) return probe.error();
    return BlockingUnixTransport(std::move(path));
  }

  /// One JSON-RPC call: takes the next id (consumed even on failure), writes the envelope, posts
  /// it and parses the reply into R.
  template <ResultRecord R, Params P>
  [[nodiscard]] Result<R> call(std::string_view method, P params) {
    const JsonRpcRequest<P> req{std::string(method), std::move(params), next_id_++};
    std::string body;
    if (auto w = req.write_json(body); !w) return OpenRpcError::serialization(w.error().message);
    auto raw = http_post_unix_blocking(socket_path_, "/rpc", body);
    if (!raw) return raw.error();
    if (auto u = check_utf8_body(*raw); !u) return u.error();
    return parse_rpc_response<R>(*raw);
  }

  /// The id the next call will use.
  [[nodiscard]] std::uint64_t next_id() const { return next_id_; }

 private:
  explicit BlockingUnixTransport(std::string path) : socket_path_(std::move(path)) {}

  std::string socket_path_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quon::openrpc
