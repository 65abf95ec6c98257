// The tray on Windows, driven the way the notification area drives it: the
// icon's messages posted to the hidden window, the menu answered with keys.
// The test program carries the product icon as resource 1, like vantry.exe.
#include "platform/tray.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/tray.h"
#include "platform/win32/wide.h"
#include "support/testsupport.h"

namespace {

using platform::win32::kTrayCallback;
using platform::win32::kTrayClassName;
using platform::win32::TrayCalls;
using platform::win32::Widen;
using testsupport::Settles;

// What the tray passed to the system, as the system saw it.
struct Seen {
  std::mutex mu;
  std::optional<WNDCLASSEXW> cls;
  std::vector<std::pair<DWORD, NOTIFYICONDATAW>> notifications;
};
Seen& TheSeen() {
  static Seen seen;
  return seen;
}

ATOM WINAPI RecordClass(const WNDCLASSEXW* cls) {
  {
    std::lock_guard l(TheSeen().mu);
    TheSeen().cls = *cls;
  }
  return ::RegisterClassExW(cls);
}
BOOL WINAPI RecordNotify(DWORD message, PNOTIFYICONDATAW data) {
  {
    std::lock_guard l(TheSeen().mu);
    TheSeen().notifications.emplace_back(message, *data);
  }
  return ::Shell_NotifyIconW(message, data);
}

HANDLE WINAPI NoImage(HINSTANCE, LPCWSTR, UINT, int, int, UINT) { return nullptr; }
ATOM WINAPI NoClass(const WNDCLASSEXW*) {
  ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}
HWND WINAPI NoWindow(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID) {
  return nullptr;
}
BOOL WINAPI NoNotificationArea(DWORD message, PNOTIFYICONDATAW data) {
  if (message == NIM_ADD) return FALSE;
  return ::Shell_NotifyIconW(message, data);
}

HWND TrayWindow() { return ::FindWindowW(kTrayClassName, kTrayClassName); }

// The calls a test replaces, put back when it ends.
class ScopedCalls {
 public:
  explicit ScopedCalls(const TrayCalls& calls) : before_(platform::win32::SetTrayCalls(calls)) {}
  ~ScopedCalls() { platform::win32::SetTrayCalls(before_); }

 private:
  TrayCalls before_;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard l(TheSeen().mu);
    TheSeen().cls.reset();
    TheSeen().notifications.clear();
  }
  void TearDown() override {
    cancel();
    EXPECT_TRUE(Settles([] { return TrayWindow() == nullptr; })) << "the tray's window outlived the shutdown";
  }

  // Starts the tray and finds its window.
  HWND Start() {
    auto started = platform::StartTray(ctx, [this] { ++opened; }, [this] { ++quits; });
    EXPECT_TRUE(started) << started.error().Text();
    HWND window = TrayWindow();
    EXPECT_NE(window, nullptr);
    return window;
  }

  // The menu the tray shows, once it is open.
  static HWND OpenMenu(HWND tray) {
    HWND menu = nullptr;
    Settles([&] {
      menu = ::FindWindowW(L"#32768", nullptr);
      return menu != nullptr && ::IsWindowVisible(menu);
    });
    if (menu) {
      EXPECT_EQ(::GetWindowThreadProcessId(menu, nullptr), ::GetWindowThreadProcessId(tray, nullptr));
    }
    return menu;
  }
  static void Press(HWND menu, const std::vector<WPARAM>& keys) {
    for (WPARAM k : keys) ::PostMessageW(menu, WM_KEYDOWN, k, 0);
  }

  TrayCalls recording{.registerClass = RecordClass, .notifyIcon = RecordNotify};
  std::pair<base::Context, base::CancelFunc> shutdown = base::WithCancel(base::Context::Background());
  base::Context& ctx = shutdown.first;
  base::CancelFunc& cancel = shutdown.second;
  std::atomic<int> opened{0};
  std::atomic<int> quits{0};
};

TEST_F(TrayTest, ShowsTheIconOnAHiddenWindowOfItsOwnThread) {
  ScopedCalls calls(recording);
  HWND window = Start();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window));
  EXPECT_NE(::GetWindowThreadProcessId(window, nullptr), ::GetCurrentThreadId());

  std::lock_guard l(TheSeen().mu);
  ASSERT_TRUE(TheSeen().cls);
  const WNDCLASSEXW& cls = *TheSeen().cls;
  EXPECT_EQ(cls.cbSize, 80u);
  EXPECT_EQ(cls.style, 0u);
  EXPECT_EQ(std::wstring(cls.lpszClassName), L"VeldrinTrayWindow");
  EXPECT_NE(cls.hIcon, nullptr);
  EXPECT_EQ(cls.hIconSm, cls.hIcon);
  EXPECT_EQ(cls.hInstance, ::GetModuleHandleW(nullptr));

  ASSERT_EQ(TheSeen().notifications.size(), 1u);
  const auto& [message, nid] = TheSeen().notifications[0];
  EXPECT_EQ(message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(nid.cbSize, 976u);
  EXPECT_EQ(nid.hWnd, window);
  EXPECT_EQ(nid.uID, 1u);
  EXPECT_EQ(nid.uFlags, 7u);
  EXPECT_EQ(nid.uCallbackMessage, 0x8001u);
  EXPECT_EQ(nid.hIcon, cls.hIcon);
  EXPECT_EQ(std::wstring(nid.szTip), L"Veldrin · 后台运行");
  EXPECT_EQ(nid.szInfo[0], L'\0');
  EXPECT_EQ(nid.szInfoTitle[0], L'\0');
}

TEST_F(TrayTest, ADoubleClickOpensThePanelOtherClicksDoNothing) {
  HWND window = Start();
  ASSERT_NE(window, nullptr);
  for (LPARAM event : {WM_LBUTTONUP, WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_RBUTTONDOWN}) {
    ::PostMessageW(window, kTrayCallback, 1, event);
  }
  ::PostMessageW(window, kTrayCallback, 1, WM_LBUTTONDBLCLK);
  // Messages are handled in order: by the time the double click has opened
  // the panel, every click before it has been handled too.
  ASSERT_TRUE(Settles([&] { return opened.load() >= 1; }));
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(quits.load(), 0);
}

TEST_F(TrayTest, TheMenuOffersOpenAboveQuit) {
  HWND window = Start();
  ASSERT_NE(window, nullptr);
  ::PostMessageW(window, kTrayCallback, 1, WM_RBUTTONUP);
  HWND menuWindow = OpenMenu(window);
  ASSERT_NE(menuWindow, nullptr);
  auto menu = reinterpret_cast<HMENU>(::SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(::GetMenuItemCount(menu), 2);
  const std::pair<UINT, std::wstring> expected[] = {{1001, L"打开控制台"}, {1002, L"退出程序"}};
  for (int i = 0; i < 2; ++i) {
    wchar_t text[64] = {};
    ::GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
    EXPECT_EQ(::GetMenuItemID(menu, i), expected[i].first);
    EXPECT_EQ(std::wstring(text), expected[i].second);
  }
  // Closed without a choice: nothing happens.
  Press(menuWindow, {VK_ESCAPE});
  EXPECT_TRUE(Settles([] {
    HWND open = ::FindWindowW(L"#32768", nullptr);
    return open == nullptr || !::IsWindowVisible(open);
  }));
  // The tray still answers, and nothing was started.
  ::PostMessageW(window, kTrayCallback, 1, WM_LBUTTONDBLCLK);
  ASSERT_TRUE(Settles([&] { return opened.load() >= 1; }));
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(quits.load(), 0);
}

struct MenuCase {
  const char* name;
  LPARAM event;                       // how the menu is asked for
  std::vector<WPARAM> keys;           // what the owner presses in it
  int opened, quits;
};
void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class TrayMenuTest : public TrayTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(TrayMenuTest, TheChoiceReachesItsAction) {
  const MenuCase& c = GetParam();
  HWND window = Start();
  ASSERT_NE(window, nullptr);
  ::PostMessageW(window, kTrayCallback, 1, c.event);
  HWND menu = OpenMenu(window);
  ASSERT_NE(menu, nullptr);
  Press(menu, c.keys);
  ASSERT_TRUE(Settles([&] { return opened.load() + quits.load() >= 1; }));
  EXPECT_EQ(opened.load(), c.opened);
  EXPECT_EQ(quits.load(), c.quits);
}

INSTANTIATE_TEST_SUITE_P(
    Menu, TrayMenuTest,
    ::testing::Values(MenuCase{"OpenByRightClick", WM_RBUTTONUP, {VK_DOWN, VK_RETURN}, 1, 0},
                      MenuCase{"QuitByRightClick", WM_RBUTTONUP, {VK_DOWN, VK_DOWN, VK_RETURN}, 0, 1},
                      MenuCase{"QuitByContextMenuKey", WM_CONTEXTMENU, {VK_DOWN, VK_DOWN, VK_RETURN}, 0, 1}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

TEST_F(TrayTest, TheShutdownRemovesTheIconAndTheWindow) {
  ScopedCalls calls(recording);
  HWND window = Start();
  ASSERT_NE(window, nullptr);
  cancel();
  ASSERT_TRUE(Settles([] { return TrayWindow() == nullptr; }));
  std::lock_guard l(TheSeen().mu);
  ASSERT_EQ(TheSeen().notifications.size(), 2u);
  const auto& [message, nid] = TheSeen().notifications[1];
  EXPECT_EQ(message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(nid.hWnd, window);
  EXPECT_EQ(nid.uID, 1u);
}

TEST_F(TrayTest, AShutdownBeforeTheStartRemovesTheTrayAtOnce) {
  cancel();
  auto started = platform::StartTray(ctx, [this] { ++opened; }, [this] { ++quits; });
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_TRUE(Settles([] { return TrayWindow() == nullptr; }));
}

struct FailureCase {
  const char* name;
  TrayCalls calls;
  std::string_view error;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TrayFailureTest : public TrayTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TrayFailureTest, SaysWhyAndLeavesNothingBehind) {
  ScopedCalls calls(GetParam().calls);
  auto started = platform::StartTray(ctx, [this] { ++opened; }, [this] { ++quits; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), GetParam().error);
  EXPECT_EQ(TrayWindow(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Start, TrayFailureTest,
    ::testing::Values(FailureCase{"NoIcon", {.loadImage = NoImage}, platform::kTrayIconMissing},
                      FailureCase{"NoClass", {.registerClass = NoClass}, platform::kTrayClassFailed},
                      FailureCase{"NoWindow", {.createWindow = NoWindow}, platform::kTrayWindowFailed},
                      FailureCase{"NoNotificationArea", {.notifyIcon = NoNotificationArea}, platform::kTrayUnavailable}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
