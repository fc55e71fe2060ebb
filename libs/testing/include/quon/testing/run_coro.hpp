#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <quon/env/error.hpp>
#include <quon/testing/deadline.hpp>
#include <string>
#include <thread>
#include <type_traits>

namespace quon::testing {

namespace detail {
using env::describe;

// co_spawn needs a default-constructible value type; results of ours are not, so the value is
// stored through a void coroutine.
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> aw, std::optional<T>* slot) {
  slot->emplace(co_await std::move(aw));
}
}  // namespace detail

/// Runs `aw` on a fresh io_context driven by one worker thread (as the CLI does) while the test
/// thread waits. If it does not finish within `deadline`, or throws, the test fails (ADD_FAILURE)
/// and the result is empty; the context is then stopped and the coroutine frame destroyed.
/// Returns the coroutine's value as std::optional<T>, or for awaitable<void> whether it finished.
template <class T>
auto run_coro(boost::asio::awaitable<T> aw, std::chrono::steady_clock::duration deadline = kMaxTestWaitTime)
    -> std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> {
  constexpr bool is_void = std::is_void_v<T>;
  using Slot = std::conditional_t<is_void, bool, std::optional<T>>;
  Slot slot{};
  std::promise<bool> done;
  auto fut = done.get_future();
  boost::asio::io_context ioc{1};
  auto on_done = [&done](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "coroutine threw: " << detail::describe(e);
    done.set_value(!e);
  };
  if constexpr (is_void) {
    boost::asio::co_spawn(ioc, std::move(aw), on_done);
  } else {
    boost::asio::co_spawn(ioc, detail::store_into<T>(std::move(aw), &slot), on_done);
  }
  std::thread worker([&ioc] { ioc.run(); });
  bool finished = false;
  if (fut.wait_for(deadline) == std::future_status::ready) {
    finished = fut.get();
  } else {
    ADD_FAILURE() << "coroutine did not finish within the deadline of "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count() << " ms";
  }
  ioc.stop();
  worker.join();
  if constexpr (is_void) {
    return finished;
  } else {
    if (!finished) slot.reset();
    return slot;
  }
}

}  // namespace quon::testing
