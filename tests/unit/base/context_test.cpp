/*
 * Checks how contexts end: by a cancel call, by a deadline or through their parent, and how
 * callbacks, waiters and stop tokens learn of it. An end travels down the tree with its original
 * reason and leaves parents and siblings running. Two helpers check that Done, the error text and
 * the error kind agree. Deadlines expire on a timer thread, so tests that let one pass poll with
 * Eventually, while effects of a direct cancel are read at once. The stress tests at the end race
 * cancels, drops and expiry against each other.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using testsupport::Eventually;

void ExpectCanceled(const Context& c) {
  EXPECT_TRUE(c.Done());
  auto err = c.Err();
  // A failed ASSERT leaves only this helper, not the calling test; it is here to keep the lines
  // below from reading an empty optional.
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "context canceled");
  EXPECT_TRUE(err->Is(base::kCanceled));
  EXPECT_FALSE(err->Is(base::kDeadlineExceeded));
}

void ExpectDeadlineExceeded(const Context& c) {
  EXPECT_TRUE(c.Done());
  auto err = c.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "context deadline exceeded");
  EXPECT_TRUE(err->Is(base::kDeadlineExceeded));
  EXPECT_FALSE(err->Is(base::kCanceled));
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  // False means that the time ran out before the context ended.
  EXPECT_FALSE(bg.WaitFor(10ms));
  // A token without a stop state: nobody can ever request a stop through it.
  EXPECT_FALSE(bg.StopToken().stop_possible());
  bool ran = false;
  auto handle = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  // Its children do not end on their own either.
  auto [child, cancel] = base::WithCancel(bg);
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Deadline().has_value());
}

TEST(ContextTest, CancelEndsChildAndGrandchildButNotParent) {
  // The parent has two children, child and sibling, and grandchild hangs below child. Cancelling
  // child must take grandchild along and leave the other two running.
  auto [parent, cancelParent] = base::WithCancel(Context::Background());
  auto [child, cancelChild] = base::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = base::WithCancel(child);
  auto [sibling, cancelSibling] = base::WithCancel(parent);

  cancelChild();
  ExpectCanceled(child);
  ExpectCanceled(grandchild);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(parent.Err().has_value());

  cancelParent();
  ExpectCanceled(parent);
  ExpectCanceled(sibling);
}

TEST(ContextTest, ParentCancelReachesGrandchild) {
  auto [parent, cancel] = base::WithCancel(Context::Background());
  auto [child, c1] = base::WithCancel(parent);
  // An hour is far longer than the test runs, so the end seen below can only come from the parent,
  // and its reason must be the cancel and not the deadline.
  auto [grandchild, c2] = base::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  cancel();
  ExpectCanceled(child);
  ExpectCanceled(grandchild);
  EXPECT_TRUE(grandchild.StopToken().stop_requested());
}

TEST(ContextTest, ChildOfEndedParentEndsAtOnceWithParentsReason) {
  auto [parent, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto [child, c1] = base::WithCancel(parent);
  ExpectCanceled(child);
  auto [timed, c2] = base::WithTimeout(parent, 1h);
  ExpectCanceled(timed);

  // This deadline passed a second ago, so expired has ended before late is made from it. Late has
  // no deadline of its own to miss, yet must report the inherited reason.
  auto [expired, c3] = base::WithDeadline(Context::Background(), Clock::now() - 1s);
  auto [late, c4] = base::WithCancel(expired);
  ExpectDeadlineExceeded(late);
}

TEST(ContextTest, CancellingTwiceIsHarmlessAndCallbackRunsOnce) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  auto handle = ctx.OnDone([&] { ++runs; });
  cancel();
  cancel();
  ExpectCanceled(ctx);
  // Read without waiting: the callback has to be finished by the time the first cancel returns.
  EXPECT_EQ(runs.load(), 1);
}

TEST(ContextTest, TimeoutEndsByItself) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = base::WithCancel(ctx);
  std::atomic<int> runs{0};
  auto handle = ctx.OnDone([&] { ++runs; });
  // The context, its child and the callback are awaited one by one, because the timer thread need
  // not make all three effects visible at the same moment.
  ASSERT_TRUE(Eventually([&] { return ctx.Done(); }));
  ExpectDeadlineExceeded(ctx);
  ASSERT_TRUE(Eventually([&] { return child.Done(); }));
  ExpectDeadlineExceeded(child);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  // A late cancel does not rewrite the reason.
  cancel();
  ExpectDeadlineExceeded(ctx);
  EXPECT_EQ(runs.load(), 1);
}

TEST(ContextTest, CancelBeforeDeadlineReportsCanceled) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 1h);
  EXPECT_FALSE(ctx.Done());
  cancel();
  ExpectCanceled(ctx);
}

TEST(ContextTest, DeadlineInThePastEndsAtOnce) {
  auto [ctx, cancel] = base::WithDeadline(Context::Background(), Clock::now() - 1s);
  ExpectDeadlineExceeded(ctx);
  // A timeout of zero counts as already passed, so no polling is needed.
  auto [zero, cancelZero] = base::WithTimeout(Context::Background(), 0s);
  ExpectDeadlineExceeded(zero);
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOfOwnAndParents) {
  // One reading of the clock serves all deadlines, which allows exact comparison. Under a parent
  // at now + 1h, a child asking for 2h gets 1h and one asking for 30min keeps 30min; a plain
  // cancel child of the latter inherits 30min.
  const auto now = Clock::now();
  auto [parent, cp] = base::WithDeadline(Context::Background(), now + 1h);
  ASSERT_TRUE(parent.Deadline().has_value());
  EXPECT_EQ(*parent.Deadline(), now + 1h);

  auto [later, c1] = base::WithDeadline(parent, now + 2h);
  ASSERT_TRUE(later.Deadline().has_value());
  EXPECT_EQ(*later.Deadline(), now + 1h);

  auto [earlier, c2] = base::WithDeadline(parent, now + 30min);
  ASSERT_TRUE(earlier.Deadline().has_value());
  EXPECT_EQ(*earlier.Deadline(), now + 30min);

  auto [plain, c3] = base::WithCancel(earlier);
  ASSERT_TRUE(plain.Deadline().has_value());
  EXPECT_EQ(*plain.Deadline(), now + 30min);
}

TEST(ContextTest, ChildWithLaterDeadlineEndsWithParents) {
  auto [parent, cp] = base::WithTimeout(Context::Background(), 20ms);
  auto [child, cc] = base::WithTimeout(parent, 1h);
  ASSERT_TRUE(Eventually([&] { return child.Done(); }));
  // The child's own hour is nowhere near over; the reason is the parent's, handed down.
  ExpectDeadlineExceeded(child);
}

TEST(ContextTest, OnDoneRunsAtOnceOnThisThreadWhenAlreadyDone) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  // Plain variables are enough, since the callback must run on this thread before OnDone returns.
  std::thread::id ranOn;
  int runs = 0;
  auto handle = ctx.OnDone([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ContextTest, DroppedOnDoneHandleDoesNotRun) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::atomic<int> dropped{0}, kept{0};
  auto a = ctx.OnDone([&] { ++dropped; });
  auto b = ctx.OnDone([&] { ++kept; });
  // Dropping the handle unregisters the callback, so a handle must be kept for as long as its
  // callback is wanted. The second callback shows that the others stay registered.
  a.reset();
  cancel();
  EXPECT_EQ(dropped.load(), 0);
  EXPECT_EQ(kept.load(), 1);
}

TEST(ContextTest, WaitForReturnsOnceCancelledFromAnotherThread) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  // The init capture gives the thread its own copy of the cancel function.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // The 60 seconds only bound a hang; the wait should end after about 20 ms.
  EXPECT_TRUE(ctx.WaitFor(60s));
  t.join();
  ExpectCanceled(ctx);
  // Once ended, waiting returns at once.
  EXPECT_TRUE(ctx.WaitFor(60s));
}

// The waiter unregisters while the cancelling thread may still be inside its
// wake-up call: a wake-up lost there leaves the waiter blocked for good (seen
// with the C++ library's own semaphores on Windows). Many short races, each
// cancelled a little later than the one before.
TEST(ContextTest, EveryCancelRacingAWaiterWakesIt) {
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::thread t([cancel = cancel, i] {
      // The delay cycles through 0 to 600 microseconds: i = 6 gives 600 and i = 7 starts again at
      // 0. This moves the cancel around the moment the waiter goes to sleep.
      std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 100));
      cancel();
    });
    // EXPECT rather than ASSERT, because leaving the test before join would destroy a joinable
    // thread and terminate the program.
    EXPECT_TRUE(ctx.WaitFor(60s)) << "race " << i;
    t.join();
  }
}

TEST(ContextTest, WaitReturnsOnceParentIsCancelled) {
  auto [parent, cancel] = base::WithCancel(Context::Background());
  auto [child, cc] = base::WithCancel(parent);
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Wait has no time limit, so a lost wake-up shows as a hanging test.
  child.Wait();
  t.join();
  ExpectCanceled(child);
}

TEST(ContextTest, StopTokenWakesConditionVariable) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::mutex m;
  std::condition_variable_any cv;
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  std::unique_lock l(m);
  // Only condition_variable_any has waits that take a stop token; the plain condition_variable
  // does not.
  bool woke = cv.wait_for(l, ctx.StopToken(), 60s, [] { return false; });
  l.unlock();
  t.join();
  EXPECT_FALSE(woke);  // the predicate never holds; the stop request ended the wait
  EXPECT_TRUE(ctx.StopToken().stop_requested());
}

TEST(ContextTest, ConcurrentCancelsRunCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::atomic<int> runs{0};
    auto handle = ctx.OnDone([&] { ++runs; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([cancel = cancel] { cancel(); });
    // All four cancels must be over before the count is read, or a second run of the callback
    // could still be on its way.
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    ExpectCanceled(ctx);
  }
}

TEST(ContextTest, ManyShortLivedContextsWithLongDeadlines) {
  auto [root, cancelRoot] = base::WithCancel(Context::Background());
  // Root is captured by reference, which holds because every thread is joined before root goes
  // away.
  auto churn = [&root](int n) {
    for (int i = 0; i < n; ++i) {
      // Deadlines spread from 1h to 1h 6s, so new entries do not simply arrive in order. At i = 15
      // both contexts are cancelled, at i = 1 neither is, and both are then dropped with their
      // deadlines still pending. Five runs of 5000 rounds make 25000 such pairs.
      auto [ctx, cancel] = base::WithTimeout(root, 1h + std::chrono::seconds(i % 7));
      auto [child, cancelChild] = base::WithTimeout(ctx, 2h);
      if (i % 3 == 0) cancel();
      if (i % 5 == 0) cancelChild();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(churn, 5000);
  churn(5000);
  for (auto& t : threads) t.join();

  // The timer still works after all that churn.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10ms);
  ASSERT_TRUE(Eventually([&] { return ctx.Done(); }));
  ExpectDeadlineExceeded(ctx);
  // None of the cancelled or dropped children may end their parent.
  EXPECT_FALSE(root.Done());
}

TEST(ContextTest, ContextsDroppedJustAsTheirDeadlinesPass) {
  // Each context is dropped around the moment its deadline fires, so the timer
  // thread and the last owner race to retire the same deadline entry.
  auto churn = [](unsigned seed) {
    for (int i = 0; i < 20000; ++i) {
      // A linear congruential step; unsigned arithmetic wraps by definition, and the fixed seeds 1
      // and 2 repeat the same times in each run. Different bits give the timeout and the holding
      // time, both 0 to 49 microseconds, so either can come first.
      seed = seed * 1103515245u + 12345u;
      auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::microseconds((seed >> 16) % 50));
      const auto until = Clock::now() + std::chrono::microseconds((seed >> 8) % 50);
      // Spins because a sleep is too coarse for delays of a few microseconds.
      while (Clock::now() < until) {
      }
    }
  };
  std::thread other(churn, 2u);
  churn(1u);
  other.join();

  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10ms);
  ASSERT_TRUE(Eventually([&] { return ctx.Done(); }));
  ExpectDeadlineExceeded(ctx);
}

}  // namespace
