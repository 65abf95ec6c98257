// The replacement with real processes on loopback ports: other programs are
// reported and left running (or ignored on a former-only port), and an older
// instance of this program (a copy of this test program named "vantry", see
// helper_main_test.cpp) is asked to quit through its panel, or ended once
// verified when it does not answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "instance/instance.h"
#include "instance/internal.h"
#include "net/server.h"
#include "platform/instance.h"
#include "support/testsupport.h"
#include "unit/instance/fixtures.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kPolite = "已退出占用端口的本程序旧实例";
const std::string kForced = "旧实例未响应正常退出，已结束经核验的旧进程";

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string Foreign(int port, int pid) {
  return "端口 " + std::to_string(port) + " 被其他程序或无法核验的进程占用（PID " + std::to_string(pid) +
         "），请先释放该端口";
}

// Waits wide enough that a slow machine never turns a polite exit into a
// forced one.
const instance::ReplaceLimits kPatient{.quit = 30s, .exit = 60s, .ended = 60s};
// A frozen instance answers nothing however long it is given: no need to wait
// long before ending it, only for it to be gone after.
const instance::ReplaceLimits kBrief{.quit = 300ms, .exit = 300ms, .ended = 60s};

// One replacement, bounded, with its log lines collected. Without limits it is
// the program's own ReplaceIncludingLegacy.
struct Replacement {
  std::mutex mu;
  std::vector<std::string> lines;

  base::Result<void> Run(const std::vector<std::string>& current, const std::vector<std::string>& former,
                         const std::vector<std::string>& panels,
                         std::optional<instance::ReplaceLimits> limits = std::nullopt) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 180s);
    instance::LogFunc log = [this](std::string_view line) {
      std::lock_guard l(mu);
      lines.emplace_back(line);
    };
    auto r = limits ? instance::replaceWithin(ctx, current, former, log, panels, *limits)
                    : instance::ReplaceIncludingLegacy(ctx, current, former, log, panels);
    cancel();
    return r;
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
};

// A stand-in older instance: this test program under `name`, serving its panel.
struct StandIn {
  std::unique_ptr<instancetest::Child> child;
  int panel = 0, second = 0;

  StandIn(const std::string& dir, const std::string& name) {
    const std::string path = instancetest::CopyOfThisProgram(dir, name);
    child = std::make_unique<instancetest::Child>(
        path, std::vector<std::string>{name, instancetest::kOlderInstanceFlag, instancetest::kToken});
    auto ports = instancetest::ParseTwo(child->FirstLine());
    panel = ports.a;
    second = ports.b;
  }
};

// ---- other programs --------------------------------------------------------------

TEST(ReplaceOtherPrograms, ForeignListenerOnACurrentPortStopsTheStartAndRuns) {
  auto python = instancetest::PythonSocket();
  auto [port, pid] = instancetest::ParseTwo(python->FirstLine());
  Replacement rep;
  auto r = rep.Run({Loopback(port)}, {}, {Loopback(port)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), Foreign(port, pid));
  EXPECT_THAT(rep.Lines(), IsEmpty());
  EXPECT_TRUE(python->Running());
}

TEST(ReplaceOtherPrograms, ForeignListenerOnAFormerOnlyPortIsIgnored) {
  auto python = instancetest::PythonSocket();
  auto [port, pid] = instancetest::ParseTwo(python->FirstLine());
  Replacement rep;
  auto r = rep.Run({}, {Loopback(port)}, {Loopback(port)});
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_THAT(rep.Lines(), IsEmpty());
  EXPECT_TRUE(python->Running());

  // The same port given as current and former is a current port.
  r = rep.Run({Loopback(port)}, {"localhost:" + std::to_string(port)}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), Foreign(port, pid));
}

TEST(ReplaceOtherPrograms, BusyPortWithoutAListener) {
  auto bound = instancetest::PythonSocket(false);
  const int port = instancetest::ParseTwo(bound->FirstLine()).a;
  Replacement rep;
  auto r = rep.Run({Loopback(port)}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "端口 " + std::to_string(port) + " 被占用，无法核验占用进程；未结束任何程序");
  r = rep.Run({}, {Loopback(port)}, {});
  EXPECT_TRUE(r) << "former-only: " << r.error().Text();
  EXPECT_TRUE(bound->Running());
}

TEST(ReplaceOtherPrograms, OwnListenerCountsAsForeign) {
  auto l = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  Replacement rep;
  auto r = rep.Run({l->Addr()}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), Foreign(l->Port(), platform::CurrentPID()));
}

TEST(ReplaceOtherPrograms, ThisProgramUnderAnotherNameIsForeign) {
  testsupport::TempDir tmp;
  StandIn tool(tmp.path(), "tool");
  Replacement rep;
  auto r = rep.Run({Loopback(tool.panel)}, {}, {Loopback(tool.panel)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), Foreign(tool.panel, tool.child->Pid()));
  EXPECT_TRUE(tool.child->Running());
}

TEST(ReplaceOtherPrograms, NothingEndedWhenAnotherPortHasAForeignHolder) {
  testsupport::TempDir tmp;
  StandIn older(tmp.path(), "vantry");
  auto python = instancetest::PythonSocket();
  auto [port, pid] = instancetest::ParseTwo(python->FirstLine());
  Replacement rep;
  auto r = rep.Run({Loopback(older.panel), Loopback(port)}, {}, {Loopback(older.panel)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), Foreign(port, pid));
  EXPECT_TRUE(older.child->Running());
  EXPECT_TRUE(python->Running());
}

// ---- older instances -------------------------------------------------------------

TEST(ReplaceOlderInstance, QuitsPolitelyThroughItsPanel) {
  testsupport::TempDir tmp;
  StandIn older(tmp.path(), "vantry");
  Replacement rep;
  auto r = rep.Run({Loopback(older.panel), Loopback(older.second)}, {}, {Loopback(older.panel)}, kPatient);
  ASSERT_TRUE(r) << r.error().Text() << "\n" << older.child->Stderr();
  EXPECT_THAT(rep.Lines(), ElementsAre(kPolite));
  auto st = older.child->Exit();
  EXPECT_FALSE(st.signaled) << st.ErrorText();
  EXPECT_EQ(st.code, 0) << "quit through its panel";
}

TEST(ReplaceOlderInstance, OnFormerPortsAskedThroughTheFormerPanel) {
  testsupport::TempDir tmp;
  StandIn older(tmp.path(), "vantry");
  Replacement rep;
  auto r = rep.Run({}, {Loopback(older.panel), Loopback(older.second)}, {"127.0.0.1:notaport", Loopback(older.panel)},
                   kPatient);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(rep.Lines(), ElementsAre(kPolite));
  auto st = older.child->Exit();
  EXPECT_FALSE(st.signaled) << st.ErrorText();
  EXPECT_EQ(st.code, 0);
}

TEST(ReplaceOlderInstance, ReplacedOnDiskByAnUpdateIsStillRecognised) {
  testsupport::TempDir tmp;
  StandIn older(tmp.path(), "vantry");
  instancetest::CopyOfThisProgram(tmp.path(), "vantry.new");
  std::filesystem::rename(tmp / "vantry.new", tmp / "vantry");
  Replacement rep;
  auto r = rep.Run({Loopback(older.panel)}, {}, {Loopback(older.panel)}, kPatient);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(rep.Lines(), ElementsAre(kPolite));
  EXPECT_EQ(older.child->Exit().code, 0);
}

TEST(ReplaceOlderInstance, FrozenInstanceIsEndedOnceVerified) {
  testsupport::TempDir tmp;
  StandIn older(tmp.path(), "vantry");
  older.child->Freeze();
  Replacement rep;
  auto r = rep.Run({Loopback(older.panel), Loopback(older.second)}, {}, {Loopback(older.panel)}, kBrief);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(rep.Lines(), ElementsAre(kForced));
  auto st = older.child->Exit();
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.ErrorText(), "signal: killed");
}

TEST(ReplaceOlderInstance, EndedContextStopsBeforeAnythingIsEnded) {
  testsupport::TempDir tmp;
  StandIn older(tmp.path(), "vantry");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = instance::ReplaceIncludingLegacy(ctx, {Loopback(older.panel)}, {}, nullptr, {Loopback(older.panel)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Text();
  EXPECT_TRUE(older.child->Running());
}

}  // namespace
