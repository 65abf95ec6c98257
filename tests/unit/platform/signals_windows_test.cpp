// Console control events reach the notifier's callback on its own thread, and
// nothing after the notifier is gone.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/signals.h"
#include "support/testsupport.h"

namespace {

std::atomic<int> gSwallowed{0};
// Registered first, so it sees only what the notifier lets through, and keeps
// the default handling (ending the process) away from the test.
BOOL WINAPI Swallow(DWORD) {
  ++gSwallowed;
  return TRUE;
}

TEST(WindowsSignalsTest, ControlEventsReachTheCallbackWhileTheNotifierLives) {
  ASSERT_TRUE(::SetConsoleCtrlHandler(Swallow, TRUE));
  std::atomic<int> calls{0};
  std::atomic<std::thread::id> on{};
  {
    platform::SignalNotifier notifier([&] {
      on = std::this_thread::get_id();
      ++calls;
    });
    gSwallowed = 0;
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
      // Wine without a terminal has no console to send events on.
      ::SetConsoleCtrlHandler(Swallow, FALSE);
      GTEST_SKIP() << "this console cannot send control events (error " << ::GetLastError() << ")";
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return calls.load() == 1; }));
    EXPECT_NE(on.load(), std::this_thread::get_id());
    EXPECT_EQ(gSwallowed.load(), 0);  // handled by the notifier
  }
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
  EXPECT_TRUE(testsupport::Eventually([&] { return gSwallowed.load() == 1; }));
  EXPECT_EQ(calls.load(), 1);
  ::SetConsoleCtrlHandler(Swallow, FALSE);
}

}  // namespace
