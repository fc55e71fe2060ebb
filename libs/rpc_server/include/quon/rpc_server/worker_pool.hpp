#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quon::rpc_server {

/// A fixed set of threads for blocking work that hands each task to the thread that went idle
/// last. A plain condition-variable pool wakes the thread that has slept longest, so one request
/// after another lands on a cold thread (cold caches, often another core); here a steady stream
/// keeps running on the same warm thread, and the others only wake when work overlaps.
/// Threads never poll for work: on a machine with few cores a polling thread takes the core the
/// client or the I/O thread needs (measured: twice the latency). Its executor converts to
/// `boost::asio::any_io_executor`.
class WorkerPool : public boost::asio::execution_context {
 public:
  class executor_type;

  explicit WorkerPool(std::size_t threads);
  /// Runs what is queued, then stops the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  [[nodiscard]] executor_type get_executor() noexcept;

  /// Threads asleep waiting for work.
  [[nodiscard]] std::size_t idle_threads();

  /// Lets the threads finish what is queued and waits for them. Later tasks are dropped.
  void join();

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct TaskFor final : Task {
    explicit TaskFor(F&& f) : fn(std::move(f)) {}
    void run() override { std::move(fn)(); }
    F fn;
  };
  struct Worker {
    std::condition_variable cv;
    bool woken = false;
    std::thread thread;
  };

  void post(std::unique_ptr<Task> task);
  void loop(Worker& self);

  std::mutex mutex_;
  std::deque<std::unique_ptr<Task>> queue_;
  std::vector<Worker*> idle_;  // a stack: the back went idle last
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopping_ = false;
  bool joined_ = false;
};

class WorkerPool::executor_type {
 public:
  explicit executor_type(WorkerPool& pool) noexcept : pool_(&pool) {}

  template <class F>
  void execute(F&& f) const {
    using Fn = std::decay_t<F>;
    pool_->post(std::make_unique<TaskFor<Fn>>(Fn(std::forward<F>(f))));
  }

  [[nodiscard]] WorkerPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
  [[nodiscard]] static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  [[nodiscard]] executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return *this;
  }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a.pool_ == b.pool_;
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

 private:
  WorkerPool* pool_;
};

inline WorkerPool::executor_type WorkerPool::get_executor() noexcept {
  return executor_type(*this);
}

}  // namespace quon::rpc_server
