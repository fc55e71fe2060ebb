#pragma once

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace quon::cli {

/// --start: registers the service's components with the supervisor and starts them, printing
/// the factory's progress lines and the success line. Errors: the whole failure line,
/// "Failed to start quon_indexer: " + the cause.
[[nodiscard]] boost::asio::awaitable<Result<void>> self_start();

/// --stop: stops the service's components through the supervisor, printing progress and the
/// success line. Errors: the whole failure line, "Failed to stop quon_indexer: " + the cause.
[[nodiscard]] boost::asio::awaitable<Result<void>> self_stop();

}  // namespace quon::cli
