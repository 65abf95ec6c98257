/*
 * Checks which addresses HTTP mode starts on and when it rewrites the stored ports. The first test
 * hands options and a stored configuration straight to startAddresses; the second goes through a
 * real manager and its configuration file, because there it matters whether the file is written at
 * all. Both turn on the stored ports 8926 and 8927, which give way to 18926 and 18927, while other
 * ports are kept.
 */
#include "app/http_mode.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "guard/manager.h"
#include "support/testsupport.h"

namespace {

using Strings = std::vector<std::string>;

TEST(StartAddressesTest, MigratesTheFormerDefaultsAndNamesWhatToFree) {
  struct Case {
    std::string name;
    int64_t port, dashboardPort;
    std::string addr, dashboardAddr;
    std::string panel, mcp;
    Strings former, panels;
  };
  const std::vector<Case> cases = {
      {"former defaults", 8927, 8926, "", "", "127.0.0.1:18926", "127.0.0.1:18927",
       {"127.0.0.1:8926", "127.0.0.1:8927"}, {"127.0.0.1:18926", "127.0.0.1:8926"}},
      {"panel address given", 8927, 8926, "", "127.0.0.1:30000", "127.0.0.1:30000", "127.0.0.1:18927",
       {"127.0.0.1:8927"}, {"127.0.0.1:30000"}},
      {"both given", 8927, 8926, "[::1]:30001", "localhost:30000", "localhost:30000", "[::1]:30001", {},
       {"localhost:30000"}},
      {"other ports", 20000, 20001, "", "", "127.0.0.1:20001", "127.0.0.1:20000", {}, {"127.0.0.1:20001"}},
      {"only the panel's former default", 20000, 8926, "", "", "127.0.0.1:18926", "127.0.0.1:20000",
       {"127.0.0.1:8926"}, {"127.0.0.1:18926", "127.0.0.1:8926"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::Options opts;
    opts.addr = c.addr;
    opts.dashboardAddr = c.dashboardAddr;
    guard::Config stored;
    stored.Port = c.port;
    stored.DashboardPort = c.dashboardPort;
    auto a = app::startAddresses(opts, stored);
    EXPECT_EQ(a.panel, c.panel);
    EXPECT_EQ(a.mcp, c.mcp);
    EXPECT_EQ(a.former, c.former);
    EXPECT_EQ(a.panels, c.panels);
  }
}

TEST(IsolatePreviewPortsTest, SavesOnlyWhenAFormerDefaultIsStored) {
  // Declared before the manager, so it is in place when NewManager runs and outlives the manager.
  testsupport::IsolatedSettings settings;
  auto m = guard::NewManager();
  ASSERT_TRUE(m) << m.error().Text();
  guard::Manager& manager = **m;

  guard::Config cfg = manager.Get();
  cfg.Port = 20000;
  cfg.DashboardPort = 20001;
  ASSERT_TRUE(manager.Save(cfg));
  // The same settings in another layout: a save would write the usual one.
  auto doc = base::json::Parse(testsupport::ReadFile(manager.ConfigPath()));
  ASSERT_TRUE(doc);
  const std::string compact = base::json::Write(*doc);
  testsupport::WriteFile(manager.ConfigPath(), compact);
  ASSERT_TRUE(app::isolatePreviewPorts(manager));
  // Compares bytes, since equal port values alone would also pass after a needless rewrite.
  EXPECT_EQ(testsupport::ReadFile(manager.ConfigPath()), compact);

  cfg.Port = 8927;
  cfg.DashboardPort = 8926;
  ASSERT_TRUE(manager.Save(cfg));
  ASSERT_TRUE(app::isolatePreviewPorts(manager));
  EXPECT_EQ(manager.Get().Port, 18927);
  EXPECT_EQ(manager.Get().DashboardPort, 18926);
}

}  // namespace
