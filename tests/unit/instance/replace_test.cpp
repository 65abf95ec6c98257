// The replacement with real processes on loopback ports: other programs are
// reported and left running (or ignored on a former-only port), and an older
// instance of this program (a copy of this test program named "vantry", see
// helper_main_test.cpp) is asked to quit through its panel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "instance/instance.h"
#include "net/server.h"
#include "platform/instance.h"
#include "support/testsupport.h"
#include "unit/instance/fixtures.h"
#include "unit/instance/replace_fixture.h"

namespace {

using namespace replacetest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- other programs --------------------------------------------------------------

TEST(ReplaceOtherPrograms, ForeignListenerOnACurrentPortStopsTheStartAndRuns) {
  // The holder prints its line only once the port is held, so reading it first means the
  // replacement cannot run too early.
  auto holder = instancetest::PortHolder("listen");
  auto [port, pid] = instancetest::ParseTwo(holder->FirstLine());
  Replacement rep;
  // The port is also given as a panel address, which must not make its holder count as an instance
  // of this program.
  auto r = rep.Run({Loopback(port)}, {}, {Loopback(port)});
  ASSERT_FALSE(r);
  EXPECT_THAT(rep.Lines(), IsEmpty());
  EXPECT_TRUE(holder->Running());
  // Skipping only here keeps the refusal, the empty log and the running holder checked under Wine
  // too; just the text with the process id is left out.
  if (testsupport::UnderWine()) GTEST_SKIP() << "the holder's id in the error: " << instancetest::kWineHasNoOwners;
  EXPECT_EQ(r.error().Text(), Foreign(port, pid));
}

// The same holder is judged by the role of its port: success while the port is only former,
// refusal as soon as it is also current.
TEST(ReplaceOtherPrograms, ForeignListenerOnAFormerOnlyPortIsIgnored) {
  auto holder = instancetest::PortHolder("listen");
  auto [port, pid] = instancetest::ParseTwo(holder->FirstLine());
  Replacement rep;
  auto r = rep.Run({}, {Loopback(port)}, {Loopback(port)});
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_THAT(rep.Lines(), IsEmpty());
  EXPECT_TRUE(holder->Running());

  // The same port given as current and former is a current port.
  r = rep.Run({Loopback(port)}, {"localhost:" + std::to_string(port)}, {});
  // The former entry writes the host as localhost, yet the port is still treated as current, so
  // being listed as former as well does not excuse its holder.
  ASSERT_FALSE(r);
  if (testsupport::UnderWine()) GTEST_SKIP() << "the holder's id in the error: " << instancetest::kWineHasNoOwners;
  EXPECT_EQ(r.error().Text(), Foreign(port, pid));
}

// A port that is bound but not listened on has no listener to look up, so the error can name the
// port but no process id. The start is still refused, as the port is taken, unless the port is
// former-only.
TEST(ReplaceOtherPrograms, BusyPortWithoutAListener) {
  auto bound = instancetest::PortHolder("bound");
  const int port = instancetest::ParseTwo(bound->FirstLine()).a;
  Replacement rep;
  auto r = rep.Run({Loopback(port)}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "端口 " + std::to_string(port) + " 被占用，无法核验占用进程；未结束任何程序");
  r = rep.Run({}, {Loopback(port)}, {});
  EXPECT_TRUE(r) << "former-only: " << r.error().Text();
  EXPECT_TRUE(bound->Running());
}

// The test process holds the port itself and expects its own id in the error; it is reported like
// any other holder.
TEST(ReplaceOtherPrograms, OwnListenerCountsAsForeign) {
  auto l = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  Replacement rep;
  auto r = rep.Run({l->Addr()}, {}, {});
  ASSERT_FALSE(r);
  if (testsupport::UnderWine()) GTEST_SKIP() << "the holder's id in the error: " << instancetest::kWineHasNoOwners;
  EXPECT_EQ(r.error().Text(), Foreign(l->Port(), platform::CurrentPID()));
}

// Under Wine every listener is unknown, so a build under another name would
// be refused whatever its name: that case is shown only where owners are known.
TEST(ReplaceOtherPrograms, ThisProgramUnderAnotherNameIsForeign) {
  if (testsupport::UnderWine()) GTEST_SKIP() << instancetest::kWineHasNoOwners;
  testsupport::TempDir tmp;
  StandIn tool(tmp.path(), "tool");
  Replacement rep;
  auto r = rep.Run({Loopback(tool.panel)}, {}, {Loopback(tool.panel)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), Foreign(tool.panel, tool.child->Pid()));
  EXPECT_TRUE(tool.child->Running());
}

// All current ports have to be judged before any holder is asked to quit. The replaceable instance
// is listed first on purpose: code that handled one port at a time would have ended it before
// meeting the foreign holder on the second port.
TEST(ReplaceOtherPrograms, NothingEndedWhenAnotherPortHasAForeignHolder) {
  if (testsupport::UnderWine()) GTEST_SKIP() << instancetest::kWineHasNoOwners;
  testsupport::TempDir tmp;
  StandIn older(tmp.path(), "vantry");
  auto holder = instancetest::PortHolder("listen");
  auto [port, pid] = instancetest::ParseTwo(holder->FirstLine());
  Replacement rep;
  auto r = rep.Run({Loopback(older.panel), Loopback(port)}, {}, {Loopback(older.panel)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), Foreign(port, pid));
  EXPECT_TRUE(older.child->Running());
  EXPECT_TRUE(holder->Running());
}

// ---- older instances -------------------------------------------------------------

TEST(ReplaceOlderInstance, QuitsPolitelyThroughItsPanel) {
  if (testsupport::UnderWine()) GTEST_SKIP() << instancetest::kWineHasNoOwners;
  testsupport::TempDir tmp;
  StandIn older(tmp.path(), "vantry");
  Replacement rep;
  auto r = rep.Run({Loopback(older.panel), Loopback(older.second)}, {}, {Loopback(older.panel)}, kPatient);
  ASSERT_TRUE(r) << r.error().Text() << "\n" << older.child->Stderr();
  // Both ports belong to one process, which must be asked and logged once, not once for each port.
  EXPECT_THAT(rep.Lines(), ElementsAre(kPolite));
  auto st = older.child->Exit();
  // Exit code 0 without a signal tells a real quit through the panel from a forced end, which the
  // log line alone would not prove.
  EXPECT_FALSE(st.signaled) << st.ErrorText();
  EXPECT_EQ(st.code, 0) << "quit through its panel";
}

TEST(ReplaceOlderInstance, OnFormerPortsAskedThroughTheFormerPanel) {
  if (testsupport::UnderWine()) GTEST_SKIP() << instancetest::kWineHasNoOwners;
  testsupport::TempDir tmp;
  StandIn older(tmp.path(), "vantry");
  Replacement rep;
  // The first panel address has no usable port number; it must be passed over without failing the
  // replacement, so that the second one is still asked. Unlike a foreign listener, an older
  // instance is replaced on a former-only port too.
  auto r = rep.Run({}, {Loopback(older.panel), Loopback(older.second)}, {"127.0.0.1:notaport", Loopback(older.panel)},
                   kPatient);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(rep.Lines(), ElementsAre(kPolite));
  auto st = older.child->Exit();
  EXPECT_FALSE(st.signaled) << st.ErrorText();
  EXPECT_EQ(st.code, 0);
}

TEST(ReplaceOlderInstance, EndedContextStopsBeforeAnythingIsEnded) {
  if (testsupport::UnderWine()) GTEST_SKIP() << instancetest::kWineHasNoOwners;
  testsupport::TempDir tmp;
  StandIn older(tmp.path(), "vantry");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Called directly because Replacement::Run makes its own context, which could not be cancelled
  // beforehand. The instance is one that would otherwise be replaced, so its survival and the
  // kCanceled error both come from the ended context.
  auto r = instance::ReplaceIncludingLegacy(ctx, {Loopback(older.panel)}, {}, nullptr, {Loopback(older.panel)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Text();
  EXPECT_TRUE(older.child->Running());
}

}  // namespace
