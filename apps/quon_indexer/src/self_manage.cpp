#include "self_manage.hpp"

namespace quon::cli {

// Placeholder until the supervisor client lands: the operations are not available yet.
boost::asio::awaitable<int> self_start() {
  co_return 1;
}

boost::asio::awaitable<int> self_stop() {
  co_return 1;
}

}  // namespace quon::cli
