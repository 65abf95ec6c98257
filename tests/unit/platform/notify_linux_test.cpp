// Desktop notices on Linux as the desktop meets them: a private session bus,
// a notification service of the test's own that records each notice and
// clicks it, and the failures when there is no bus or no service.
#include "platform/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/session_bus.h"
#include "support/testsupport.h"

namespace {

using testsupport::Eventually;
using testsupport::NotificationService;
using testsupport::PrivateBus;
using testsupport::ScopedEnv;
using testsupport::TempDir;

class LinuxNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.Ready()) GTEST_SKIP() << "dbus-daemon could not be started (is it installed?)";
  }
  void TearDown() override { cancel(); }

  std::shared_ptr<platform::Notifier> Start() {
    return platform::StartNotifier(ctx, [this](const base::Error& why) {
      std::lock_guard l(mu);
      failures.push_back(why.Text());
    });
  }
  std::vector<std::string> Failures() {
    std::lock_guard l(mu);
    return failures;
  }

  TempDir tmp;
  PrivateBus bus{tmp.path()};
  ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus.Address()};
  std::pair<base::Context, base::CancelFunc> shutdown = base::WithCancel(base::Context::Background());
  base::Context& ctx = shutdown.first;
  base::CancelFunc& cancel = shutdown.second;
  std::mutex mu;
  std::vector<std::string> failures;
};

TEST_F(LinuxNotifyTest, ShowsTheNoticeAndItsDefaultActionOpens) {
  NotificationService service;
  ASSERT_TRUE(service.Ok());
  std::atomic<int> firstOpened{0}, secondOpened{0};
  auto notifier = Start();
  notifier->Show({"新的连接请求", "claude <b>&</b> 请求连接，核对码 ABC234", [&] { ++firstOpened; }});
  notifier->Show({"新的连接请求", "second 请求连接，核对码 XYZ789", [&] { ++secondOpened; }});
  ASSERT_TRUE(Eventually([&] { return service.Notices().size() == 2; }));
  const auto notices = service.Notices();
  const auto& n = notices[0];
  EXPECT_EQ(n.app, "Veldrin");
  EXPECT_EQ(n.summary, "新的连接请求");
  // The service may read the body as markup: the client's name stays text.
  EXPECT_EQ(n.body, "claude &lt;b&gt;&amp;&lt;/b&gt; 请求连接，核对码 ABC234");
  EXPECT_EQ(n.actions, (std::vector<std::string>{"default", "打开控制台"}));
  EXPECT_EQ(n.timeout, -1);

  // Signals that open nothing: another action, a notice not ours.
  service.Click(n.id, "dismiss");
  service.Click(notices[1].id + 1000, "default");
  service.Click(notices[1].id, "default");  // after those, in order
  ASSERT_TRUE(Eventually([&] { return secondOpened == 1; }));
  EXPECT_EQ(firstOpened, 0);
  service.Click(n.id, "default");
  ASSERT_TRUE(Eventually([&] { return firstOpened == 1; }));
  EXPECT_EQ(secondOpened, 1);
  EXPECT_TRUE(Failures().empty());
}

struct Missing {
  const char* name;
  bool bus;  // a bus without a notification service; else no bus at all
  const char* why;
};

class LinuxNotifyMissingTest : public LinuxNotifyTest, public ::testing::WithParamInterface<Missing> {};

TEST_P(LinuxNotifyMissingTest, EachNoticeFailsOnceAndALaterServiceShowsTheNext) {
  std::optional<ScopedEnv> none;
  if (!GetParam().bus) none.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path() + "/no-bus-here");
  std::atomic<int> opened{0};
  auto notifier = Start();
  notifier->Show({"新的连接请求", "one", [&] { ++opened; }});
  notifier->Show({"新的连接请求", "two", [&] { ++opened; }});
  ASSERT_TRUE(Eventually([&] { return Failures().size() >= 2; }));
  EXPECT_EQ(Failures(), (std::vector<std::string>{GetParam().why, GetParam().why}));

  // The desktop's service (or the bus) comes later: the next notice reaches it.
  none.reset();
  NotificationService service;
  ASSERT_TRUE(service.Ok());
  notifier->Show({"新的连接请求", "three", [&] { ++opened; }});
  ASSERT_TRUE(Eventually([&] { return service.Notices().size() == 1; }));
  EXPECT_EQ(service.Notices()[0].body, "three");
  EXPECT_EQ(Failures().size(), 2u);
  EXPECT_EQ(opened, 0);
}

INSTANTIATE_TEST_SUITE_P(Missing, LinuxNotifyMissingTest,
                         ::testing::Values(Missing{"NoBus", false, "无法连接会话总线"},
                                           Missing{"NoService", true, "桌面通知服务不可用"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxNotifyTest, NoticesEndWithTheShutdown) {
  NotificationService service;
  ASSERT_TRUE(service.Ok());
  auto notifier = Start();
  notifier->Show({"新的连接请求", "before", {}});
  ASSERT_TRUE(Eventually([&] { return service.Notices().size() == 1; }));
  cancel();
  notifier->Show({"新的连接请求", "after", {}});
  // Nothing comes: given the time one notice took, and more.
  EXPECT_FALSE(Eventually([&] { return service.Notices().size() > 1; }, std::chrono::milliseconds(500)));
  EXPECT_TRUE(Failures().empty());
}

}  // namespace
