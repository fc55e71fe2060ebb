#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>

namespace quon::rpc_server {

/// Runs `ioc` on the calling thread until it stops or runs out of work, like `ioc.run()`, but
/// after each burst of events keeps polling for up to `spin` before it blocks: a request that
/// arrives soon after the last one then finds the thread awake instead of paying for its
/// wake-up (tens of microseconds on a virtual machine). Returns the number of handlers run.
std::size_t run_polling(boost::asio::io_context& ioc, std::chrono::microseconds spin);

}  // namespace quon::rpc_server
