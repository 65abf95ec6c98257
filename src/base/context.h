#pragma once
// Cancellation and deadlines for long work. A Context ends once, when its cancel
// function is called, when its deadline passes or when its parent ends; whoever
// holds it can ask whether it has ended, wait for that, or run code when it does.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// Kinds of the error a Context reports once it has ended.
inline constexpr std::string_view kCanceled = "context.canceled";
inline constexpr std::string_view kDeadlineExceeded = "context.deadline_exceeded";

using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

// Keeps an OnDone callback registered; dropping it unregisters the callback (and
// waits for it if it is running on another thread).
class DoneCallback {
 public:
  virtual ~DoneCallback() = default;
};

class Context {
 public:
  // The background context: it never ends.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // Empty while the context runs; "context canceled" or "context deadline exceeded" after.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the time passes; true when it has ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Runs fn once when the context ends; at once on this thread if it already has.
  [[nodiscard]] std::unique_ptr<DoneCallback> OnDone(std::function<void()> fn) const;

  // For APIs built on std::stop_token (condition_variable_any, jthread).
  std::stop_token StopToken() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
};

// A child that ends when its cancel function is called or its parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (with "context deadline exceeded").
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace base
