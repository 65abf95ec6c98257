// Processes behind a port: listeners found by port for both address families,
// processes described by owner, start time and executable (also under an odd
// command name), and ending only a process that is still the one recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "instance/internal.h"
#include "net/server.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/testsupport.h"
#include "unit/instance/fixtures.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

base::Context Bg() { return base::Context::Background(); }

unsigned long long Number(const std::string& s) { return std::stoull(s); }

// How a process ended from outside reports its end: a kill signal, or on
// Windows a failing exit code.
std::string EndedFromOutside() { return platform::SystemName() == "windows" ? "exit status 1" : "signal: killed"; }

// The port holder, idle, once it runs.
std::unique_ptr<instancetest::Child> Idle(const std::string& path = instancetest::kPortHolder) {
  auto child = instancetest::PortHolder("idle", path);
  if (child->FirstLine().empty()) throw std::runtime_error("no line from " + path + ": " + child->Stderr());
  return child;
}

// ---- listeners ---------------------------------------------------------------

TEST(ListenerPIDs, FindsOwnListenersOnceForBothFamilies) {
  if (testsupport::UnderWine()) GTEST_SKIP() << instancetest::kWineHasNoOwners;
  const int self = platform::CurrentPID();
  for (const char* any : {"127.0.0.1:0", "[::1]:0"}) {
    auto l = net::Listener::Listen(any);
    ASSERT_TRUE(l) << l.error().Text();
    auto pids = instance::listenerPIDs(l->Port());
    ASSERT_TRUE(pids) << pids.error().Text();
    EXPECT_THAT(*pids, Contains(self)) << any;
  }

  // One port on both families: this process once. A port free on 127.0.0.1
  // may be taken on ::1, so a few are tried.
  std::optional<net::Listener> v4, v6;
  for (int i = 0; i < 20 && !v6; ++i) {
    auto a = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(a) << a.error().Text();
    auto b = net::Listener::Listen("[::1]:" + std::to_string(a->Port()));
    if (!b) continue;
    v4.emplace(std::move(*a));
    v6.emplace(std::move(*b));
  }
  ASSERT_TRUE(v6) << "no port free on both families";
  const int port = v4->Port();
  auto pids = instance::listenerPIDs(port);
  ASSERT_TRUE(pids) << pids.error().Text();
  EXPECT_EQ(std::count(pids->begin(), pids->end(), self), 1);

  v4->Close();
  v6->Close();
  pids = instance::listenerPIDs(port);
  ASSERT_TRUE(pids) << pids.error().Text();
  EXPECT_THAT(*pids, Not(Contains(self))) << "closed";
}

TEST(ListenerPIDs, FindsAnotherProcessAndOnlyWhenItListens) {
  auto listening = instancetest::PortHolder("listen");
  auto bound = instancetest::PortHolder("bound");
  auto l = instancetest::ParseTwo(listening->FirstLine());
  auto b = instancetest::ParseTwo(bound->FirstLine());

  auto pids = instance::listenerPIDs(b.a);
  ASSERT_TRUE(pids) << pids.error().Text();
  EXPECT_THAT(*pids, IsEmpty()) << "bound but not listening";

  pids = instance::listenerPIDs(l.a);
  ASSERT_TRUE(pids) << pids.error().Text();
  if (testsupport::UnderWine()) {
    EXPECT_EQ(pids->size(), 1u) << "one listener";
    GTEST_SKIP() << instancetest::kWineHasNoOwners;
  }
  EXPECT_EQ(*pids, std::vector<int>{l.b});
}

// ---- describing ----------------------------------------------------------------

TEST(InspectProcess, DescribesAChildAndTheProgramItself) {
  auto self = platform::DescribeSelf();
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->pid, platform::CurrentPID());
  EXPECT_EQ(self->executable, *platform::ExecutablePath());
  EXPECT_FALSE(self->owner.empty());

  testsupport::TempDir tmp;
  // A command name with ") " and fields of its own, to mislead a parser that
  // stops at the first ")".
  const std::string odd =
      instancetest::CopyProgram(instancetest::kPortHolder, tmp.path(), "s) R 1 2 3 4 5" + instancetest::kExe);
  for (const std::string& path : {instancetest::kPortHolder, odd}) {
    auto child = Idle(path);
    auto info = instance::inspectProcess(child->Pid());
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->pid, child->Pid());
    EXPECT_EQ(info->owner, self->owner);
    EXPECT_EQ(instance::canonical(info->executable), instance::canonical(path));
    ASSERT_FALSE(info->started.empty());
    EXPECT_GE(Number(info->started), Number(self->started)) << "started after this program";
    auto again = instance::inspectProcess(child->Pid());
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(instance::sameProcess(*info, *again));
  }
}

TEST(InspectProcess, EndedWhenExitedAndWhenGone) {
  platform::ChildSpec start;
  start.path = instancetest::kPortHolder;
  start.argv = {"port_holder", "idle"};
  auto c = platform::ChildProcess::Start(start);
  ASSERT_TRUE(c) << c.error().Text();
  const int pid = (*c)->Pid();
  (*c)->KillTree();
  ASSERT_TRUE((*c)->WaitExit());
  // Exited but not collected yet: its id is still taken, and it has ended.
  auto zombie = instance::inspectProcess(pid);
  ASSERT_FALSE(zombie);
  EXPECT_TRUE(zombie.error().Is(platform::kProcessEnded)) << zombie.error().Text();
  (*c)->Reap();
  auto gone = instance::inspectProcess(pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(platform::kProcessEnded)) << gone.error().Text();
}

// ---- same process, waiting, ending -----------------------------------------------

// A description of the same id that differs in one part: another process.
std::vector<std::pair<const char*, instance::processInfo>> Impostors(const instance::processInfo& real) {
  std::vector<std::pair<const char*, instance::processInfo>> out;
  auto started = real;
  started.started = std::to_string(Number(real.started) + 1);
  out.emplace_back("start time", started);
  auto owner = real;
  owner.owner = real.owner + "1";
  out.emplace_back("owner", owner);
  auto exe = real;
  exe.executable = real.executable + "-other";
  out.emplace_back("executable", exe);
  return out;
}

TEST(StopVerified, LeavesAProcessThatIsNotTheRecordedOne) {
  auto child = Idle();
  auto real = instance::inspectProcess(child->Pid());
  ASSERT_TRUE(real) << real.error().Text();
  for (const auto& [what, impostor] : Impostors(*real)) {
    EXPECT_FALSE(instance::sameProcess(*real, impostor)) << what;
    auto r = instance::stopVerified(impostor, true);
    EXPECT_TRUE(r) << what << ": " << r.error().Text();
    r = instance::stopProcess(impostor);
    EXPECT_TRUE(r) << what << ": " << r.error().Text();
    // A process whose id was reused counts as gone.
    EXPECT_TRUE(instance::waitGone(Bg(), {impostor}, 0ms)) << what;
  }
  EXPECT_TRUE(instance::stopVerified(*real, false)) << "without force nothing is ended";
  auto now = instance::inspectProcess(child->Pid());
  ASSERT_TRUE(now) << "the child was ended: " << now.error().Text();
  EXPECT_TRUE(instance::sameProcess(*real, *now));
}

TEST(StopVerified, EndsTheVerifiedProcessAndIgnoresOneThatHasEnded) {
  auto child = Idle();
  auto real = instance::inspectProcess(child->Pid());
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_FALSE(instance::waitGone(Bg(), {*real}, 100ms)) << "still running";

  auto r = instance::stopVerified(*real, true);
  ASSERT_TRUE(r) << r.error().Text();
  auto st = child->Exit();
  EXPECT_EQ(st.ErrorText(), EndedFromOutside());
  EXPECT_TRUE(instance::waitGone(Bg(), {*real}, 0ms));

  // Ended (not yet collected): nothing to do, no error.
  EXPECT_TRUE(instance::stopVerified(*real, true));
  EXPECT_TRUE(instance::stopProcess(*real));
}

TEST(WaitGone, EndsWithTheContext) {
  auto child = Idle();
  auto real = instance::inspectProcess(child->Pid());
  ASSERT_TRUE(real) << real.error().Text();
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  EXPECT_FALSE(instance::waitGone(ctx, {*real}, 60s));
}

}  // namespace
