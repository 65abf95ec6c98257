#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <thread>

namespace platform {

namespace {

// The console's control events are the termination signals of Windows:
// Ctrl+C, Ctrl+Break, the console window closed, log-off and shut-down.
std::atomic<HANDLE> gSignalEvent{nullptr};
std::atomic<HANDLE> gStoppedEvent{nullptr};

BOOL WINAPI OnControl(DWORD type) {
  HANDLE signal = gSignalEvent.load();
  if (!signal) return FALSE;
  ::SetEvent(signal);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process once this returns: give the shutdown the
    // few seconds Windows allows, until the notifier is gone.
    if (HANDLE stopped = gStoppedEvent.load()) ::WaitForSingleObject(stopped, 4500);
  }
  return TRUE;
}

}  // namespace

struct SignalNotifier::Impl {
  HANDLE signal = nullptr;
  HANDLE stop = nullptr;
  bool installed = false;
  std::thread thread;
};

SignalNotifier::SignalNotifier(std::function<void()> onSignal) : impl_(std::make_unique<Impl>()) {
  impl_->signal = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  impl_->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl_->signal || !impl_->stop) return;
  gSignalEvent = impl_->signal;
  gStoppedEvent = impl_->stop;
  impl_->installed = ::SetConsoleCtrlHandler(OnControl, TRUE) != 0;
  impl_->thread = std::thread([impl = impl_.get(), onSignal = std::move(onSignal)] {
    const HANDLE events[2] = {impl->signal, impl->stop};
    for (;;) {
      DWORD which = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0) return;  // stopped, or the wait failed
      onSignal();
    }
  });
}

SignalNotifier::~SignalNotifier() {
  if (impl_->installed) ::SetConsoleCtrlHandler(OnControl, FALSE);
  if (impl_->stop) ::SetEvent(impl_->stop);
  if (impl_->thread.joinable()) impl_->thread.join();
  gSignalEvent = nullptr;
  gStoppedEvent = nullptr;
  if (impl_->signal) ::CloseHandle(impl_->signal);
  if (impl_->stop) ::CloseHandle(impl_->stop);
}

}  // namespace platform
