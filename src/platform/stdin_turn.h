#pragma once
// What a child's standard input does the same on every platform: one writer
// at a time, so inputs never interleave (a writer stuck on a full pipe holds
// the turn for at most its own limit); a close that waits until the writer in
// turn has given up, so the pipe is never closed under its feet; and the words
// for a write that ends early.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace platform {

class StdinTurn {
 public:
  using Clock = std::chrono::steady_clock;

  // A writer's claim on the input: taken by Take, given back when destroyed.
  class Held {
   public:
    explicit Held(StdinTurn* turn) : turn_(turn) {}
    Held(Held&& o) noexcept : turn_(std::exchange(o.turn_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (!turn_) return;
      std::lock_guard l(turn_->mu_);
      turn_->writing_ = false;
      turn_->cv_.notify_all();
    }

   private:
    StdinTurn* turn_;
  };

  // Waits for the turn until the deadline; fails when the input is closing or
  // missing (hasPipe runs under the lock), when ctx ends, or at the deadline.
  base::Result<Held> Take(Clock::time_point deadline, const base::Context& ctx, const std::function<bool()>& hasPipe,
                          const std::function<base::Error()>& timedOut) {
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, deadline, [&] { return !writing_ || closing_ || ctx.Done(); })) return base::Fail(timedOut());
    if (closing_ || !hasPipe()) return base::Fail(Closed());
    if (ctx.Done()) return base::Fail(Ended(ctx));
    writing_ = true;
    return Held(this);
  }

  // A context has ended: writers waiting for their turn look again.
  void Wake() {
    std::lock_guard l(mu_);
    cv_.notify_all();
  }

  // Marks the input closing, runs wakeWriter (under the lock) for a writer that
  // waits for room, waits until the turn is given back, then runs close.
  // Nothing when a close has begun already.
  void Close(const std::function<void()>& wakeWriter, const std::function<void()>& close) {
    std::unique_lock l(mu_);
    if (closing_) return;
    closing_ = true;
    wakeWriter();
    cv_.notify_all();
    cv_.wait(l, [&] { return !writing_; });
    close();
  }

  static base::Error TimedOut(std::chrono::milliseconds limit, size_t written, size_t total) {
    return base::Error("write stdin: timed out after " + base::FormatMilliseconds(limit) + " (" +
                       std::to_string(written) + " of " + std::to_string(total) + " bytes written)");
  }
  static base::Error Closed() { return base::Error("write stdin: file already closed"); }
  static base::Error Ended(const base::Context& ctx) {
    return ctx.Err().value_or(base::Error("context canceled")).Wrap("write stdin");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool writing_ = false;  // a writer holds the turn and uses the pipe
};

}  // namespace platform
