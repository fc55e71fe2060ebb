#pragma once

#include <boost/asio/awaitable.hpp>

namespace quon::cli {

/// --start: registers the service's components with the supervisor and starts them. Prints its
/// own progress and failure lines; returns the exit status.
[[nodiscard]] boost::asio::awaitable<int> self_start();

/// --stop: stops the service's components through the supervisor. Prints its own progress and
/// failure lines; returns the exit status.
[[nodiscard]] boost::asio::awaitable<int> self_stop();

}  // namespace quon::cli
