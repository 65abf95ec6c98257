// An attack on the control panel that needs Linux: a request made as another
// user of the machine.
#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "unit/desktop/panel_attack_fixture.h"
#include "unit/net/raw_conn.h"

namespace {

using desktoptest::PanelAttackTest;
using desktoptest::State;

// Another user of the machine who somehow holds the token still gets nowhere.
TEST_F(PanelAttackTest, AnotherUserWithTheTokenIsRefused) {
  if (testsupport::Run("/usr/bin/id", {"-u"}, {}).out != "0\n") GTEST_SKIP() << "needs root to act as another user";
  if (!testsupport::FileExists("/usr/bin/setpriv") || !testsupport::FileExists("/usr/bin/curl")) {
    GTEST_SKIP() << "needs setpriv and curl to act as another user";
  }
  const State before = Now();
  auto r = testsupport::Run("/usr/bin/setpriv",
                            {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl", "-sS", "-i",
                             "--max-time", "20", "-H", "X-Vantry-Token: " + token, "-H",
                             "Content-Type: application/json", "--data-binary", R"({"file_tools_enabled":false})",
                             "http://127.0.0.1:" + P() + "/api/config"},
                            {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(nettest::StatusOf(r.out), 403) << r.out;
  EXPECT_EQ(nettest::BodyOf(r.out), "Forbidden\n");
  EXPECT_EQ(nettest::HeaderOf(r.out, "Content-Security-Policy"), "") << "another user sees not even the headers";
  EXPECT_TRUE(Now() == before);
}

}  // namespace
