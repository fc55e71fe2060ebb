#pragma once

// What both socket carriers (the runtime's and the blocking one) share: the request head, the
// reading of a plain reply head, and the words of every failure.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <quon/openrpc/error.hpp>
#include <string>
#include <string_view>

namespace quon::openrpc::detail {

/// "Failed to connect to <path>: <os error>"; OS failures in the system category by their errno.
[[nodiscard]] OpenRpcError connect_failed(std::string_view path, const boost::system::error_code& ec);

/// Why `target` is not an origin-form request target ('/' then visible ASCII), if it is not.
[[nodiscard]] std::optional<std::string> invalid_target(std::string_view target);

/// The request line and fields of a POST of `body_size` bytes to `path`, blank line included.
[[nodiscard]] std::string request_head(std::string_view path, std::size_t body_size);

/// The cause of a failed exchange as users read it; a reply cut short says so.
[[nodiscard]] std::string describe(const boost::system::error_code& ec);

/// The one stderr line a connection that breaks while writing or reading gets.
void report_connection_error(const boost::system::error_code& ec);

/// "Request failed: <cause>" after its stderr line: the write, or the reply's head.
[[nodiscard]] OpenRpcError request_failed(const boost::system::error_code& ec);

/// "Failed to read response body: <cause>" after its stderr line.
[[nodiscard]] OpenRpcError body_failed(const boost::system::error_code& ec);

/// The reply itself for a 2xx status, else "HTTP <status text> from <path>: <body, lossy>".
[[nodiscard]] Result<std::string> judge_reply(unsigned status, std::string_view path, std::string reply);

// The common reply of a well-formed server (a 1.0 or 1.1 status line, plain fields, a body of a
// given length) is read without Beast's parser: its first use builds a table of every field name
// it knows, 16 KiB and a tenth of a whole CLI run. Anything else (an interim answer, chunked or
// close-delimited bodies, folded or framing fields, any byte out of place) goes with the bytes
// read so far to Beast's parser, so every reply ends exactly as it would there. Hence the scan
// asks "more" only of bytes that begin a reply it takes whole, where Beast would wait too.
enum class Scan { more, plain, other };

struct PlainHead {
  unsigned status = 0;
  std::size_t length = 0;  ///< of the body
  std::size_t size = 0;    ///< of the head, blank line included
};

// A longer head goes to Beast, which holds heads to 8 KiB; a longer body too, since Beast reserves
// the whole announced length up front and an absurd one fails there.
inline constexpr std::size_t kPlainHeadLimit = 4096;
inline constexpr std::uint64_t kPlainBodyLimit = 64 << 20;

// Room for a whole head and a typical reply in the first read.
inline constexpr std::size_t kFirstRead = 8192;

/// Scans the bytes of a reply read so far.
[[nodiscard]] Scan scan_head(std::string_view in, PlainHead& head);

}  // namespace quon::openrpc::detail
