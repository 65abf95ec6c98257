// The replacement where Linux lets a test do what an update or a hang does: a
// running instance's file replaced on disk by renaming a new one over it, and
// an instance stopped with SIGSTOP that exists but answers nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/testsupport.h"
#include "unit/instance/fixtures.h"
#include "unit/instance/replace_fixture.h"

namespace {

using namespace replacetest;
using ::testing::ElementsAre;

void Freeze(int pid) {
  auto r = testsupport::Run("/bin/sh", {"-c", "kill -STOP " + std::to_string(pid)}, {}, "", 30s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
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
  ASSERT_NO_FATAL_FAILURE(Freeze(older.child->Pid()));
  Replacement rep;
  auto r = rep.Run({Loopback(older.panel), Loopback(older.second)}, {}, {Loopback(older.panel)}, kBrief);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(rep.Lines(), ElementsAre(kForced));
  auto st = older.child->Exit();
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.ErrorText(), "signal: killed");
}

}  // namespace
