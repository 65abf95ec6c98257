/*
 * Checks that SignalNotifier turns termination signals into calls on another thread and puts the
 * earlier handler back when it is destroyed. Each test first installs a counting handler, then
 * creates the notifier, then raises real signals in this process. Two counters tell who got a
 * signal: the callback's own and the global one of the counting handler. The handler guard must be
 * built before the notifier and outlive it, or the notifier would restore the wrong handling.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/testsupport.h"

namespace {

using testsupport::Eventually;

// Global because a signal handler is a plain function and cannot capture; atomic because it may
// run at any point.
std::atomic<int> gOwnHandlerRuns{0};
void OwnHandler(int) { ++gOwnHandlerRuns; }

// Installs a counting handler for sig as "the previous handling" and puts the
// default back at the end, so a raise never kills the test program.
class OwnHandlerFor {
 public:
  // Resets the shared count as well, so create all guards before raising anything.
  explicit OwnHandlerFor(int sig) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = OwnHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig_, &sa, &old_);
    gOwnHandlerRuns = 0;
  }
  ~OwnHandlerFor() { sigaction(sig_, &old_, nullptr); }

 private:
  int sig_;
  struct sigaction old_ {};
};

class SignalNotifierTest : public testing::TestWithParam<int> {};

TEST_P(SignalNotifierTest, DeliversToCallbackThenRestoresPreviousHandler) {
  const int sig = GetParam();
  OwnHandlerFor own(sig);
  // Declared outside the block because the callback uses these until the notifier is destroyed.
  std::atomic<int> calls{0};
  std::mutex m;
  std::thread::id callbackThread;
  {
    platform::SignalNotifier notifier([&] {
      std::lock_guard l(m);
      callbackThread = std::this_thread::get_id();
      ++calls;
    });
    ASSERT_EQ(::raise(sig), 0);
    // raise returns once the signal is handled in this thread, but the callback runs on another,
    // so the test has to wait. Waiting here also keeps the second signal from merging with the
    // first.
    ASSERT_TRUE(Eventually([&] { return calls.load() >= 1; }));
    // A later signal is delivered again.
    ASSERT_EQ(::raise(sig), 0);
    ASSERT_TRUE(Eventually([&] { return calls.load() >= 2; }));
    EXPECT_EQ(gOwnHandlerRuns.load(), 0);
    std::lock_guard l(m);
    EXPECT_NE(callbackThread, std::this_thread::get_id());
  }

  // A null new action makes sigaction report the current handler without changing it.
  struct sigaction now {};
  ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &OwnHandler);
  const int callsBefore = calls.load();
  ASSERT_EQ(::raise(sig), 0);
  // No waiting here: the restored handler runs in this thread before raise returns.
  EXPECT_EQ(gOwnHandlerRuns.load(), 1);
  EXPECT_EQ(calls.load(), callsBefore);
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, SignalNotifierTest, testing::Values(SIGHUP, SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           // Gives each case a readable test name; default stands for SIGINT, the
                           // remaining value in the list.
                           switch (info.param) {
                             case SIGHUP: return std::string("SIGHUP");
                             case SIGTERM: return std::string("SIGTERM");
                             default: return std::string("SIGINT");
                           }
                         });

TEST(SignalNotifierCallbackTest, DeliversEachOfTheSignalsToOneCallback) {
  OwnHandlerFor hup(SIGHUP), term(SIGTERM);
  std::atomic<int> calls{0};
  // Declared last, so it is destroyed first, while the counter and both guards still exist.
  platform::SignalNotifier notifier([&] { ++calls; });
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 1; }));
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 2; }));
  EXPECT_EQ(gOwnHandlerRuns.load(), 0);
}

TEST(SignalNotifierCallbackTest, SecondNotifierWorksAfterTheFirstIsGone) {
  OwnHandlerFor hup(SIGHUP);
  {
    // Created and destroyed at once: its cleanup must leave nothing behind that stops the next
    // notifier from receiving signals.
    platform::SignalNotifier first([] {});
  }
  std::atomic<int> calls{0};
  platform::SignalNotifier second([&] { ++calls; });
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 1; }));
  EXPECT_EQ(gOwnHandlerRuns.load(), 0);
}

}  // namespace
