/*
 * Runs posted tasks on threads that start on demand and leave when idle. Post queues a task, then
 * wakes a waiting thread or, below the cap, starts one in Loop, which takes tasks in order until
 * it times out or the pool stops. One mutex guards the queue, counters and thread lists, and is
 * released while a task runs.
 */
#include "net/worker_pool.h"

#include <algorithm>

namespace net {

WorkerPool::WorkerPool(std::size_t keep, std::size_t cap, std::chrono::milliseconds idleExit)
    : keep_(keep), cap_(std::max<std::size_t>(cap, 1)), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    threads = std::move(threads_);
  }
  // Joined without the lock, because the threads need it to drain the queue.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  // The new task is already in the queue, so one waiter facing two queued tasks is not enough and
  // another thread is started.
  if (waiting_ >= queue_.size()) {
    work_.notify_one();
    return;
  }
  if (live_ < cap_) {
    // Reap threads that left since the last start, so the list stays short.
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        // The thread listed its id and then gave up the lock for good, so joining it with the lock
        // held cannot deadlock.
        it->join();
        threads_.erase(it);
      }
    }
    finished_.clear();
    ++live_;
    threads_.emplace_back([this] { Loop(); });
  }
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++waiting_;
      bool timedOut = !work_.wait_for(lock, idleExit_, [&] { return !queue_.empty() || stopping_; });
      --waiting_;
      if (timedOut && live_ > keep_) {
        --live_;
        finished_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (queue_.empty()) {  // stopping, nothing left
      --live_;
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // captured state dies outside the lock
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace net
