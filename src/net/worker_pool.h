#pragma once
// Threads for handlers. A handler may block for as long as its work takes (a
// tool call, a stream of events), so a task never waits for a busy thread: a
// new thread starts whenever none is idle, up to a cap, and threads beyond the
// first few leave after a while without work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace net {

class WorkerPool {
 public:
  WorkerPool(std::size_t keep, std::size_t cap, std::chrono::milliseconds idleExit);
  ~WorkerPool();  // runs what is queued, then joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);
  // Blocks until no task is queued or running.
  void WaitIdle();
  std::size_t Threads() const;

 private:
  void Loop();

  const std::size_t keep_, cap_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::condition_variable work_, idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // left on their own, still to be joined
  std::size_t live_ = 0, waiting_ = 0, running_ = 0;
  bool stopping_ = false;
};

}  // namespace net
