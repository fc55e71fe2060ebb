#pragma once

#include <quon/json/json.hpp>
#include <quon/openrpc/error.hpp>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quon::ctl {

/// What a failed call prints after "Error: ": the transport's description, and for a server that
/// cannot be reached, what to do about it.
[[nodiscard]] std::string describe_call_error(const openrpc::OpenRpcError& e);

/// Writes all of `text` to file descriptor `fd`; the error names `what` ("standard output", a path).
[[nodiscard]] Result<void> write_all(int fd, std::string_view text, std::string_view what);

/// Writes `v` pretty, plus a line feed, to standard output.
[[nodiscard]] Result<void> print_json(const json::Value& v);

/// One write of `text` to standard error (kept whole when lines interleave); failures are ignored.
void write_stderr(std::string_view text);

}  // namespace quon::ctl
