// The process module's behaviour that reads the same through /bin/sh and cmd.exe.
#include "process/process.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "support/testsupport.h"
#include "unit/process/launch_fixture.h"

namespace process {
namespace {

using namespace std::chrono_literals;
using processtest::Alive;
using processtest::kEndedText;
using processtest::kNewline;
using processtest::LongRunning;
using processtest::Shell;

TEST(ProcessTest, ExitStatusIsReported) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"exit 0", ""}, {"exit 3", "exit status 3"}}) {
    auto r = Shell(c.text);
    ASSERT_TRUE(start(*r.cmd));
    auto w = Wait(*r.cmd);
    if (c.error.empty()) {
      EXPECT_TRUE(w) << c.text << ": " << w.error().Text();
    } else {
      ASSERT_FALSE(w) << c.text;
      EXPECT_EQ(w.error().Text(), c.error);
    }
  }
}

TEST(ProcessTest, CancelledContextBeforeStartStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto r = Shell("exit 0", ctx);
  auto s = start(*r.cmd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");
}

TEST(ProcessTest, TerminateBeforeStartAndAfterWaitDoNothing) {
  EXPECT_TRUE(Terminate(nullptr));
  auto r = Shell("exit 0");
  EXPECT_TRUE(Terminate(r.cmd.get()));
  ASSERT_TRUE(start(*r.cmd));
  ASSERT_TRUE(Wait(*r.cmd));
  // The id is no longer ours; a second Terminate must not signal anything.
  EXPECT_TRUE(Terminate(r.cmd.get()));
  EXPECT_FALSE(Wait(*r.cmd)) << "Wait twice is refused";
}

TEST(ProcessTest, TerminateEndsARunningCommand) {
  auto r = Shell(LongRunning(100));
  ASSERT_TRUE(start(*r.cmd));
  auto waiter = std::async(std::launch::async, [&] { return Wait(*r.cmd); });
  EXPECT_TRUE(Terminate(r.cmd.get()));
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto w = waiter.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), kEndedText);
}

// Commands started while others are being waited for (each wait looks for
// escaped processes) are never taken for escaped processes themselves.
TEST(ProcessTest, CommandsStartedDuringOtherCommandsEndsAreNotEnded) {
  if (testsupport::UnderWine()) {
    // Seen once in ten runs of this test under Wine on a busy machine: a start
    // among four at once failed with "internal error"; left for a Windows run.
    GTEST_SKIP() << "under Wine, concurrent starts of cmd.exe now and then fail with \"internal error\"";
  }
  std::vector<std::jthread> threads;
  std::vector<std::string> failures(4);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 25 && failures[t].empty(); ++i) {
        auto r = Shell("echo ok");
        auto s = start(*r.cmd);
        auto w = s ? Wait(*r.cmd) : base::Result<void>(base::Fail(s.error()));
        if (!w) {
          failures[t] = w.error().Text();
        } else if (r.out->Text() != "ok" + kNewline) {
          failures[t] = "output: " + r.out->Text();
        }
      }
    });
  }
  threads.clear();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// A child that never reads its input cannot hold the writer: the write gives up
// at its time limit, and closing the input wakes a writer at once.
TEST(ProcessTest, InputNobodyReadsNeitherBlocksTheWriterNorTheClose) {
  auto r = Shell(LongRunning(100));
  r.cmd->StdinPipe = true;
  ASSERT_TRUE(start(*r.cmd));
  // A failing check must still end the child, so that a stuck write (EPIPE) and
  // close return and the futures below can be destroyed.
  struct EndOnExit {
    Cmd* cmd;
    ~EndOnExit() { (void)Terminate(cmd); }
  };
  const std::string big(4 << 20, 'x');  // more than any pipe holds

  auto first = std::async(std::launch::async, [&] { return r.cmd->WriteStdin(big); });
  EndOnExit endFirst{r.cmd.get()};
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready) << "the write never gave up";
  auto w = first.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(std::regex_match(w.error().Text(), std::regex(R"(write stdin: timed out after 5s \(\d+ of 4194304 bytes written\))")))
      << w.error().Text();

  // The pipe is full now. A caller's own limit, and the end of its context,
  // end a waiting write as well.
  w = r.cmd->WriteStdin(big, {}, 250ms);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "write stdin: timed out after 250ms (0 of 4194304 bytes written)");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] { return r.cmd->WriteStdin(big, ctx, 600s); });
  EndOnExit endCancelled{r.cmd.get()};
  std::this_thread::sleep_for(100ms);
  cancel();
  ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready) << "the end of the context did not wake the write";
  w = cancelled.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "write stdin: context canceled");

  // This writer waits until the close wakes it (its own time limit would give
  // "timed out").
  auto waiting = std::async(std::launch::async, [&] { return r.cmd->WriteStdin(big); });
  EndOnExit endWaiting{r.cmd.get()};
  std::this_thread::sleep_for(100ms);  // most often the writer is waiting by now; either way the answer is the same
  auto closing = std::async(std::launch::async, [&] { r.cmd->CloseStdin(); });
  EndOnExit endClosing{r.cmd.get()};
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready) << "the close waited for the stuck write";
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "write stdin: file already closed");
  EXPECT_TRUE(Alive(r.cmd->Pid())) << "only the input was closed";
}

}  // namespace
}  // namespace process
