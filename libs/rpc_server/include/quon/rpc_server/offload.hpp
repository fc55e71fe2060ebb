#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace quon::rpc_server {
namespace detail {

template <bool ResumeOnPool, class F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_on_pool(boost::asio::any_io_executor pool,
                                                                           F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  // Named, not a temporary inside the co_await expression: GCC 12 may destroy such temporaries twice.
  auto initiation = [pool](auto handler, F fn) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
      R r = fn();
      if constexpr (ResumeOnPool) {
        // Released before resuming: the coroutine's own spawn keeps its context alive until it
        // ends, and once it runs on, this thread must not touch that context again.
        work.reset();
        std::move(handler)(std::move(r));
      } else {
        // Released over there, after the handler ran, never here: the caller's context may end
        // as soon as its work count is 0.
        auto ex = work.get_executor();
        asio::post(ex, [handler = std::move(handler), r = std::move(r), work = std::move(work)]() mutable {
          std::move(handler)(std::move(r));
        });
      }
    });
  };
  R r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      std::move(initiation), asio::use_awaitable, std::move(f));
  co_return r;
}

}  // namespace detail

/// Runs the blocking callable `f` on `pool` (for example an asio::thread_pool's executor) and resumes
/// the awaiting coroutine on its own executor with f's return value, so disk work never runs on
/// the I/O threads. `f` must not throw.
template <class F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> offload(boost::asio::any_io_executor pool,
                                                                       F f) {
  return detail::run_on_pool<false>(std::move(pool), std::move(f));
}

/// Like `offload`, but the awaiting coroutine resumes on the pool thread that ran `f` instead of
/// waking its own executor's thread, which costs tens of microseconds on the way back. Meant for
/// a handler's last step: the server writes the reply from that thread and returns to its I/O
/// executor only afterwards. What runs after the `co_await` must be safe on the pool thread, and
/// the coroutine must return to its own executor (`co_await asio::dispatch(executor)`) before it
/// ends: Asio finishes a spawned coroutine on the thread that last resumed it, touching its
/// context after the completion may already have let that context go.
template <class F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> offload_reply(
    boost::asio::any_io_executor pool, F f) {
  return detail::run_on_pool<true>(std::move(pool), std::move(f));
}

/// Calls `start(done)` on `pool`; the awaiting coroutine resumes on its own executor with the value
/// handed to `done`, which may be called later and from any thread (for example by a writer thread
/// once the commit holding a write is on disk). `done` must be called exactly once.
template <class R, class Start>
[[nodiscard]] boost::asio::awaitable<R> offload_until_done(boost::asio::any_io_executor pool, Start start) {
  namespace asio = boost::asio;
  auto initiation = [pool](auto handler, Start st) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    using H = decltype(handler);
    // `done` may be stored in a std::function, which needs a copyable target; the handler is move-only.
    auto shared = std::make_shared<std::pair<H, decltype(work)>>(std::move(handler), std::move(work));
    asio::post(pool, [st = std::move(st), shared]() mutable {
      st([shared](R r) {
        auto ex = shared->second.get_executor();
        asio::post(ex, [shared, r = std::move(r)]() mutable {
          std::move(shared->first)(std::move(r));
          shared->second.reset();
        });
      });
    });
  };
  R r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      std::move(initiation), asio::use_awaitable, std::move(start));
  co_return r;
}

}  // namespace quon::rpc_server
