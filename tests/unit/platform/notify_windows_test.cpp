// Desktop notices on Windows, through the tray's records: the balloon raised
// on the tray's icon with the notice's text, a click on it (the icon's
// message, as the notification area sends it) running the notice's action,
// and a notice with no tray or a refused balloon reported once.
#include "platform/notify.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "platform/win32/tray.h"
#include "support/testsupport.h"

namespace {

using platform::win32::kTrayCallback;
using platform::win32::kTrayClassName;
using platform::win32::TrayCalls;
using testsupport::Settles;

struct Seen {
  std::mutex mu;
  std::vector<std::pair<DWORD, NOTIFYICONDATAW>> calls;
  bool refuseBalloons = false;
};
Seen& TheSeen() {
  static Seen seen;
  return seen;
}

BOOL WINAPI RecordNotify(DWORD message, PNOTIFYICONDATAW data) {
  std::lock_guard l(TheSeen().mu);
  TheSeen().calls.emplace_back(message, *data);
  if (message == NIM_MODIFY && TheSeen().refuseBalloons) return FALSE;
  return ::Shell_NotifyIconW(message, data);
}

HWND TrayWindow() { return ::FindWindowW(kTrayClassName, kTrayClassName); }

class WindowsNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard l(TheSeen().mu);
    TheSeen().calls.clear();
    TheSeen().refuseBalloons = false;
    before = platform::win32::SetTrayCalls(TrayCalls{.notifyIcon = RecordNotify});
  }
  void TearDown() override {
    cancel();
    EXPECT_TRUE(Settles([] { return TrayWindow() == nullptr; })) << "the tray's window outlived the shutdown";
    platform::win32::SetTrayCalls(before);
  }

  HWND StartTray() {
    auto started = platform::StartTray(ctx, [] {}, [] {});
    EXPECT_TRUE(started) << started.error().Text();
    return TrayWindow();
  }
  // On a context of its own unless given the tray's.
  std::shared_ptr<platform::Notifier> StartNotifier(const base::Context& until = base::Context::Background()) {
    return platform::StartNotifier(until, [this](const base::Error& why) {
      std::lock_guard l(mu);
      failures.push_back(why.Text());
    });
  }
  std::vector<std::string> Failures() {
    std::lock_guard l(mu);
    return failures;
  }
  std::vector<NOTIFYICONDATAW> Balloons() {
    std::lock_guard l(TheSeen().mu);
    std::vector<NOTIFYICONDATAW> out;
    for (const auto& [message, nid] : TheSeen().calls) {
      if (message == NIM_MODIFY) out.push_back(nid);
    }
    return out;
  }

  TrayCalls before;
  std::pair<base::Context, base::CancelFunc> shutdown = base::WithCancel(base::Context::Background());
  base::Context& ctx = shutdown.first;
  base::CancelFunc& cancel = shutdown.second;
  std::mutex mu;
  std::vector<std::string> failures;
};

TEST_F(WindowsNotifyTest, RaisesTheBalloonAndItsClickOpens) {
  HWND window = StartTray();
  ASSERT_NE(window, nullptr);
  std::atomic<int> firstOpened{0}, secondOpened{0};
  auto notifier = StartNotifier();
  notifier->Show({"新的连接请求", "claude 请求连接，核对码 ABC234", [&] { ++firstOpened; }});

  auto balloons = Balloons();
  ASSERT_EQ(balloons.size(), 1u);
  const NOTIFYICONDATAW& nid = balloons[0];
  EXPECT_EQ(nid.cbSize, 976u);
  EXPECT_EQ(nid.hWnd, window);
  EXPECT_EQ(nid.uID, 1u);
  EXPECT_EQ(nid.uFlags, static_cast<UINT>(NIF_INFO));
  EXPECT_EQ(std::wstring(nid.szInfoTitle), L"新的连接请求");
  EXPECT_EQ(std::wstring(nid.szInfo), L"claude 请求连接，核对码 ABC234");
  EXPECT_EQ(nid.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));

  // Clicks on the icon itself open nothing; a click on the balloon opens
  // what the latest notice opens.
  for (LPARAM event : {WM_LBUTTONUP, WM_MOUSEMOVE, NIN_BALLOONSHOW, NIN_BALLOONTIMEOUT}) {
    ::PostMessageW(window, kTrayCallback, 1, event);
  }
  ::PostMessageW(window, kTrayCallback, 1, NIN_BALLOONUSERCLICK);
  ASSERT_TRUE(Settles([&] { return firstOpened.load() == 1; }));

  // A text longer than the balloon holds is cut to fit, not refused.
  const std::string longName(400, 'n');
  notifier->Show({"新的连接请求", longName, [&] { ++secondOpened; }});
  balloons = Balloons();
  ASSERT_EQ(balloons.size(), 2u);
  EXPECT_EQ(std::wstring(balloons[1].szInfo), std::wstring(255, L'n'));
  ::PostMessageW(window, kTrayCallback, 1, NIN_BALLOONUSERCLICK);
  ASSERT_TRUE(Settles([&] { return secondOpened.load() == 1; }));
  EXPECT_EQ(firstOpened.load(), 1);
  EXPECT_TRUE(Failures().empty());
}

TEST_F(WindowsNotifyTest, WithoutATrayEachNoticeFailsOnce) {
  auto notifier = StartNotifier();
  notifier->Show({"新的连接请求", "one", {}});
  notifier->Show({"新的连接请求", "two", {}});
  EXPECT_EQ(Failures(), (std::vector<std::string>{"系统托盘不可用", "系统托盘不可用"}));
  EXPECT_TRUE(Balloons().empty());
}

TEST_F(WindowsNotifyTest, ARefusedBalloonFailsOnceAndTheTrayStays) {
  HWND window = StartTray();
  ASSERT_NE(window, nullptr);
  {
    std::lock_guard l(TheSeen().mu);
    TheSeen().refuseBalloons = true;
  }
  auto notifier = StartNotifier();
  notifier->Show({"新的连接请求", "one", {}});
  EXPECT_EQ(Failures(), (std::vector<std::string>{"无法显示托盘通知"}));
  EXPECT_EQ(TrayWindow(), window);
}

TEST_F(WindowsNotifyTest, ARemovedTrayTakesNoMoreBalloons) {
  ASSERT_NE(StartTray(), nullptr);
  auto notifier = StartNotifier();
  cancel();
  ASSERT_TRUE(Settles([] { return TrayWindow() == nullptr; }));
  notifier->Show({"新的连接请求", "after", {}});
  EXPECT_TRUE(Balloons().empty());
  EXPECT_EQ(Failures(), (std::vector<std::string>{"系统托盘不可用"}));
}

TEST_F(WindowsNotifyTest, NoticesEndWithTheirShutdown) {
  ASSERT_NE(StartTray(), nullptr);
  auto [until, end] = base::WithCancel(base::Context::Background());
  auto notifier = StartNotifier(until);
  end();
  notifier->Show({"新的连接请求", "after", {}});
  EXPECT_TRUE(Balloons().empty());
  EXPECT_TRUE(Failures().empty());
}

}  // namespace
