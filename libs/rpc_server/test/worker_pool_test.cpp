/*
 * Checks a worker pool from outside, through its executor: thread reuse for separate tasks,
 * parallel running of overlapping ones, draining on join, and use as the type-erased executor
 * behind offload and offload_reply. The posted lambdas write to the test's locals by reference, so
 * results are read only after a wait or a join.
 */
#include "quon/rpc_server/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <quon/rpc_server/offload.hpp>
#include <quon/testing/deadline.hpp>
#include <set>
#include <thread>

namespace quon::rpc_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Posts `f` and waits until it has run.
template <class F>
void run_on(WorkerPool& pool, F f) {
  std::promise<void> done;
  asio::post(pool.get_executor(), [&] {
    f();
    // Set after `f` returns, so what `f` wrote is visible to the caller once the wait succeeds;
    // `seen` below needs no lock for that reason.
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(quon::testing::kMaxTestWaitTime), std::future_status::ready);
}

TEST(WorkerPool, OneRequestAfterAnotherStaysOnTheThreadThatRanTheLast) {
  WorkerPool pool(4);
  // Every thread asleep, as between requests that do not overlap.
  auto settle = [&] { (void)quon::testing::eventually([&] { return pool.idle_threads() >= 4; }); };
  // Without this wait a post could arrive while threads are still starting or going to sleep, and
  // another thread might take it.
  settle();
  std::set<std::thread::id> seen;
  for (int i = 0; i < 20; ++i) {
    run_on(pool, [&] { seen.insert(std::this_thread::get_id()); });
    settle();
  }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(WorkerPool, OverlappingWorkRunsOnSeveralThreads) {
  WorkerPool pool(4);
  // With fewer than four threads at work, the tasks would block here and `done` would stay 0.
  std::latch all_running(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    asio::post(pool.get_executor(), [&] {
      // Finishes only if all four run at the same time.
      all_running.arrive_and_wait();
      ++done;
    });
  }
  EXPECT_TRUE(quon::testing::eventually([&] { return done.load() == 4; }));
  EXPECT_EQ(done.load(), 4);
}

TEST(WorkerPool, JoinRunsWhatIsQueuedAndDropsLaterWork) {
  std::atomic<int> ran{0};
  WorkerPool pool(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  asio::post(pool.get_executor(), [&, gate] {
    gate.wait();
    ++ran;
  });
  // The gated task holds the only thread, so these ten queue behind it until the release: 1 + 10 =
  // 11 runs.
  for (int i = 0; i < 10; ++i) asio::post(pool.get_executor(), [&] { ++ran; });
  std::thread joiner([&] { pool.join(); });
  release.set_value();
  joiner.join();
  EXPECT_EQ(ran.load(), 11);
  asio::post(pool.get_executor(), [&] { ++ran; });
  EXPECT_EQ(ran.load(), 11);
}

TEST(WorkerPool, ServesAsAnAnyIoExecutorForOffload) {
  WorkerPool pool(2);
  asio::io_context ioc;
  asio::any_io_executor ex = pool.get_executor();
  std::thread::id io_thread, ran_on, resumed_on, reply_on;
  auto task = [&]() -> asio::awaitable<void> {
    io_thread = std::this_thread::get_id();
    ran_on = co_await offload(ex, [] { return std::this_thread::get_id(); });
    resumed_on = std::this_thread::get_id();
    reply_on = co_await offload_reply(ex, [] { return std::this_thread::get_id(); });
    EXPECT_EQ(std::this_thread::get_id(), reply_on);
    co_await asio::dispatch(ioc, asio::use_awaitable);  // home before ending, as offload_reply asks
  };
  // Only queues the coroutine; it starts inside run_for, which makes this thread `io_thread`.
  // run_for returns early once the coroutine has ended.
  asio::co_spawn(ioc, task(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  ioc.run_for(quon::testing::kMaxTestWaitTime);
  EXPECT_NE(ran_on, io_thread);
  EXPECT_EQ(resumed_on, io_thread);  // offload comes back to the caller's executor
  EXPECT_NE(reply_on, io_thread);    // offload_reply stays on the pool thread
}

}  // namespace
}  // namespace quon::rpc_server
