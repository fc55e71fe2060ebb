/*
 * Runs posted tasks on a fixed set of threads that share one queue and one mutex. A worker without
 * work enters itself in the idle list and sleeps on its own condition variable, so post() can wake
 * exactly one.
 */
#include "quon/rpc_server/worker_pool.hpp"

namespace quon::rpc_server {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) w->thread = std::thread([this, &self = *w] { loop(self); });
}

WorkerPool::~WorkerPool() {
  join();
  // Handlers that still hold services of this context are destroyed before the threads' state.
  shutdown();
  destroy();
}

void WorkerPool::join() {
  {
    std::lock_guard lk(mutex_);
    if (joined_) return;
    joined_ = true;
    stopping_ = true;
    // Without this flag the wait predicate would stay false and a notified worker would go back to
    // sleep.
    for (auto& w : workers_) w->woken = true;
  }
  for (auto& w : workers_) w->cv.notify_one();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  std::lock_guard lk(mutex_);
  queue_.clear();
}

std::size_t WorkerPool::idle_threads() {
  std::lock_guard lk(mutex_);
  return idle_.size();
}

void WorkerPool::post(std::unique_ptr<Task> task) {
  Worker* wake = nullptr;
  {
    std::lock_guard lk(mutex_);
    // Once join() has begun, new tasks are dropped, including those posted by tasks still running.
    if (joined_) return;
    queue_.push_back(std::move(task));
    if (!idle_.empty()) {
      wake = idle_.back();
      // Taking the worker off the list under the lock keeps the next post() from choosing it
      // again.
      idle_.pop_back();
      wake->woken = true;
    }
  }
  if (wake) wake->cv.notify_one();
}

void WorkerPool::loop(Worker& self) {
  std::unique_lock lk(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::unique_ptr<Task> task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task->run();
      // The task is destroyed while the mutex is free, so its destructor may call post() without a
      // deadlock.
      task.reset();
      lk.lock();
      continue;
    }
    // Reached only with an empty queue, so tasks queued before join() still run.
    if (stopping_) return;
    self.woken = false;
    idle_.push_back(&self);
    self.cv.wait(lk, [&] { return self.woken; });
  }
}

}  // namespace quon::rpc_server
