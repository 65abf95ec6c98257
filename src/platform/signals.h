#pragma once
// Delivery of the termination signals (interrupt, terminate, hang-up; on Windows
// the console's control events) to a callback on an ordinary thread.
#include <functional>
#include <memory>

namespace platform {

// One notifier at a time per process: the program has one shutdown context.
class SignalNotifier {
 public:
  // Starts delivery; onSignal runs on the notifier's own thread for each signal.
  explicit SignalNotifier(std::function<void()> onSignal);
  // Stops delivery and restores the signals' previous handling.
  ~SignalNotifier();
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
