#include "shell/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/fake_programs.h"
#include "support/testsupport.h"

namespace {

using testsupport::Eventually;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;


constexpr const char* kUrl = "http://127.0.0.1:18926/";

// True while the process exists and has not exited (a zombie has).
bool Running(const std::string& pid) {
  if (pid.empty() || !FileExists("/proc/" + pid + "/stat")) return false;
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ")", so search from the
  // end. In "12 (sleep) S 1" the last ")" is at index 9 and the state letter at 11.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

class ShellTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, and before the members are destroyed, so windows are closed
  // while the folders and the environment are still in place.
  void TearDown() override { shell::closeDesktopWindows(); }

  void Install(const std::string& name, const std::string& lines = "") { fakes.Install(name, lines); }
  std::string Recorded(const std::string& program, const std::string& what) const {
    return fakes.Recorded(program, what);
  }
  std::optional<std::vector<std::string>> Args(const std::string& program) const { return fakes.Args(program); }

  // Members are built in the order they are declared: bin and rec need tmp, and the fakes and the
  // environment need both. Keep that order.
  TempDir tmp;
  const std::string bin = tmp / "bin";
  const std::string rec = tmp / "rec";
  // The space in the name shows that the path reaches the browser as one argument, unsplit.
  const std::string dataDir = tmp / "data dir";
  testsupport::FakePrograms fakes{bin, rec};
  // Only the fakes' folder is on PATH, so a browser installed on the machine cannot be picked by
  // name.
  ScopedEnv path{"PATH", bin};
  ScopedEnv recEnv{"FAKE_REC", rec};
  ScopedEnv x11{"DISPLAY", ":0"};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
};

struct BrowserCase {
  const char* name;
  std::vector<std::string> installed;
  std::string chosen;
};

// GoogleTest finds this by name and prints the case's name in its messages instead of the struct's
// contents.
void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }

class OpenBrowserTest : public ShellTest, public ::testing::WithParamInterface<BrowserCase> {};

TEST_P(OpenBrowserTest, ChoosesAndPassesArguments) {
  const BrowserCase& c = GetParam();
  for (const auto& name : c.installed) Install(name);

  ASSERT_TRUE(shell::openBrowser(kUrl, dataDir));

  // A successful start does not mean that the fake has written its record yet, so wait for it.
  ASSERT_TRUE(Eventually([&] { return Args(c.chosen).has_value(); })) << c.chosen << " was not run";
  // xdg-open takes just the address; the app window options are meant for the Chromium family.
  const std::vector<std::string> expected =
      c.chosen == "xdg-open"
          ? std::vector<std::string>{kUrl}
          : std::vector<std::string>{"--app=http://127.0.0.1:18926/",  "--window-size=1180,820",
                                     "--user-data-dir=" + dataDir + "/ui-browser", "--no-first-run",
                                     "--no-default-browser-check", "--disable-background-mode",
                                     "--class=Veldrin"};
  EXPECT_EQ(*Args(c.chosen), expected);
  for (const auto& name : c.installed) {
    if (name != c.chosen) {
      EXPECT_FALSE(FileExists(rec + "/" + name)) << name << " was run too";
    }
  }
}

// Every case lists the expected program last, so choosing by order of installation would fail
// wherever there are several. Together the cases pin the order google-chrome,
// google-chrome-stable, microsoft-edge, microsoft-edge-stable, xdg-open, with chromium and
// chromium-browser each ahead of google-chrome.
INSTANTIATE_TEST_SUITE_P(
    Browsers, OpenBrowserTest,
    ::testing::Values(
        BrowserCase{"ChromiumFirst", {"xdg-open", "microsoft-edge", "google-chrome", "chromium"}, "chromium"},
        BrowserCase{"ChromiumBrowser", {"xdg-open", "google-chrome", "chromium-browser"}, "chromium-browser"},
        BrowserCase{"GoogleChromeBeforeStable", {"google-chrome-stable", "google-chrome"}, "google-chrome"},
        BrowserCase{"ChromeStableBeforeEdge", {"microsoft-edge", "google-chrome-stable"}, "google-chrome-stable"},
        BrowserCase{"Edge", {"xdg-open", "microsoft-edge-stable", "microsoft-edge"}, "microsoft-edge"},
        BrowserCase{"EdgeStable", {"xdg-open", "microsoft-edge-stable"}, "microsoft-edge-stable"},
        BrowserCase{"DefaultBrowser", {"xdg-open"}, "xdg-open"}),
    [](const ::testing::TestParamInfo<BrowserCase>& info) { return std::string(info.param.name); });

TEST_F(ShellTest, OpenBrowserReturnsTheStartError) {
  // Nothing to start at all: not even the fallback is there.
  EXPECT_FALSE(shell::openBrowser(kUrl, dataDir));
}

// What Chromium says, and how it ends, when it is run as root without its
// sandbox: before any window.
constexpr const char* kRootRefusal =
    "echo '[13516:13516:0104/025636.961575:ERROR:content/browser/zygote_host/zygote_host_impl_linux.cc:103] "
    "Running as root without --no-sandbox is not supported. See https://crbug.com/638180.' >&2\nexit 1";

// What openBrowser told its log function.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Func() {
    return [this](std::string_view m) {
      std::lock_guard l(mu);
      lines.emplace_back(m);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return lines;
  }
};

TEST_F(ShellTest, AnAppBrowserThatEndsAtOnceWithAFailureIsLoggedAndTheDefaultBrowserOpens) {
  struct Case {
    const char* name;
    bool opener;  // xdg-open is there
    std::string line;
  };
  const std::string said = "chromium 启动后立即退出（exit status 1: Running as root without --no-sandbox is not "
                           "supported. See https://crbug.com/638180.）";
  const Case cases[] = {
      {"falls back", true, "应用窗口未能打开: " + said + "，已改用默认浏览器打开"},
      {"nothing to fall back to", false, "应用窗口未能打开: " + said + "，请在浏览器打开 " + std::string(kUrl)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(rec + "/xdg-open");
    std::filesystem::remove(bin + "/xdg-open");
    Install("chromium", kRootRefusal);
    if (c.opener) Install("xdg-open");
    LogLines log;
    ASSERT_TRUE(shell::openBrowser(kUrl, dataDir, log.Func()));
    ASSERT_TRUE(Eventually([&] { return !log.Get().empty(); })) << "nothing was logged";
    EXPECT_EQ(log.Get(), std::vector<std::string>{c.line});
    if (c.opener) {
      ASSERT_TRUE(Eventually([&] { return Args("xdg-open").has_value(); }));
      EXPECT_EQ(*Args("xdg-open"), std::vector<std::string>{kUrl});
    }
  }
}

TEST_F(ShellTest, AnAppBrowserThatHandsThePageOnOrIsClosedByUsIsNotAFailure) {
  Install("xdg-open");
  // A browser already running takes the page, and the new one ends at once.
  Install("chromium", "exit 0");
  LogLines log;
  ASSERT_TRUE(shell::openBrowser(kUrl, dataDir, log.Func()));
  ASSERT_TRUE(Eventually([&] { return !Recorded("chromium", "pid").empty(); }));
  const std::string handedOn = Recorded("chromium", "pid");
  ASSERT_TRUE(Eventually([&] { return !FileExists("/proc/" + handedOn); })) << "reaped";
  // Ended by us: killed, which is a failure of its own, but not the browser's.
  std::filesystem::remove_all(rec + "/chromium");
  Install("chromium", "sleep 60");
  ASSERT_TRUE(shell::openBrowser(kUrl, dataDir, log.Func()));
  ASSERT_TRUE(Eventually([&] { return !Recorded("chromium", "pid").empty(); }));
  const std::string closed = Recorded("chromium", "pid");
  shell::closeDesktopWindows();
  ASSERT_TRUE(Eventually([&] { return !FileExists("/proc/" + closed); })) << "ended and reaped";
  // The waits have returned; what they decide follows within moments.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(log.Get(), std::vector<std::string>{});
  EXPECT_FALSE(Args("xdg-open").has_value()) << "the default browser was opened too";
}

// The app window's browser and what it started end with closeDesktopWindows.
TEST_F(ShellTest, CloseEndsTheWindowsBrowserAndWhatItStarted) {
  // The fake starts a child, records its id and then waits, so that both processes are alive when
  // the windows are closed.
  Install("chromium", "sleep 60 & put child $!\nwait");
  ASSERT_TRUE(shell::openBrowser(kUrl, dataDir));
  ASSERT_TRUE(Eventually([&] { return !Recorded("chromium", "child").empty(); }));
  const std::string browser = Recorded("chromium", "pid"), child = Recorded("chromium", "child");
  // Without these two checks the test would also pass if the processes had ended by themselves.
  ASSERT_TRUE(Running(browser));
  ASSERT_TRUE(Running(child));

  shell::closeDesktopWindows();

  // Ended and reaped, not left as zombies.
  EXPECT_TRUE(Eventually([&] { return !FileExists("/proc/" + browser) && !FileExists("/proc/" + child); }));
}

// The browser xdg-open hands the page to is the owner's, not ours: it lives
// on after xdg-open has gone and after the windows are closed.
TEST_F(ShellTest, DefaultBrowserIsNotOurs) {
  // The "browser" leaves xdg-open's process (as desktop openers do) and stays
  // until the test tells it to go; bounded, so nothing outlives the test long.
  Install("xdg-open",
          "( i=0; while [ ! -e \"$FAKE_REC/stop\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done ) "
          "</dev/null >/dev/null 2>&1 &\n"
          "put browser $!");
  ASSERT_TRUE(shell::openBrowser(kUrl, dataDir));
  ASSERT_TRUE(Eventually([&] { return !Recorded("xdg-open", "browser").empty(); }));
  const std::string opener = Recorded("xdg-open", "pid"), browser = Recorded("xdg-open", "browser");
  // Running counts a zombie as ended, so this holds once xdg-open has exited, whether or not it
  // has been reaped.
  ASSERT_TRUE(Eventually([&] { return !Running(opener); }));

  shell::closeDesktopWindows();

  EXPECT_TRUE(Running(browser));
  WriteFile(rec + "/stop", "");
  EXPECT_TRUE(Eventually([&] { return !Running(browser); }));
}

TEST_F(ShellTest, NoNotificationAreaMeansNoTray) {
  // No session bus to find a notification area through.
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path() + "/no-bus"};
  auto tray = shell::startTray(base::Context::Background(), [] {}, [] {});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().Text(), "无法添加系统托盘图标");
}

struct ErrorBoxCase {
  const char* name;
  const char* display;  // the variable that names the display; nullptr: none
  std::string error;
  bool shown;
};

void PrintTo(const ErrorBoxCase& c, std::ostream* os) { *os << c.name; }

class StartupErrorTest : public ShellTest, public ::testing::WithParamInterface<ErrorBoxCase> {};

TEST_P(StartupErrorTest, ShowsTheBoxWhereItCan) {
  const ErrorBoxCase& c = GetParam();
  Install("zenity");
  // Hides the ":0" set by the fixture, so that the case alone decides which display exists. In the
  // X11 case the second ScopedEnv sets the same variable again; being declared later, it is undone
  // first.
  ScopedEnv noX{"DISPLAY", std::nullopt};
  std::optional<ScopedEnv> display;
  if (c.display) display.emplace(c.display, std::string(c.display) == "DISPLAY" ? ":0" : "wayland-0");

  // Returns once the box is closed: the fake has recorded everything by then.
  shell::showStartupError(base::Error(c.error));

  auto args = Args("zenity");
  if (!c.shown) {
    // No polling is needed for the absence: showStartupError has already returned.
    EXPECT_FALSE(FileExists(rec + "/zenity"));
    return;
  }
  ASSERT_TRUE(args) << "zenity was not run";
  // The error text must arrive unchanged, including the "<b>" and quotes of the Wayland case,
  // which --no-markup keeps from being read as formatting.
  EXPECT_EQ(*args, (std::vector<std::string>{"--error", "--no-markup", "--title=Veldrin 1.01 · 无法启动",
                                             "--text=桌面程序启动失败：\n" + c.error +
                                                 "\n\n请检查是否已有其他程序占用控制面板端口。\n"
                                                 "控制台端口以本机配置为准，请勿关闭其他正式程序。"}));
}

// NulInText has a display and still expects no box: a program argument ends at its first NUL, so
// the eight bytes of "bad\0text" could not be passed whole. The explicit length 8 keeps the part
// after the NUL in the string.
INSTANTIATE_TEST_SUITE_P(
    Displays, StartupErrorTest,
    ::testing::Values(
        ErrorBoxCase{"X11", "DISPLAY", "listen tcp 127.0.0.1:18926: bind: address already in use", true},
        ErrorBoxCase{"Wayland", "WAYLAND_DISPLAY", "<b>端口</b> & \"quotes\"", true},
        ErrorBoxCase{"NoDisplay", nullptr, "listen tcp 127.0.0.1:18926: bind: address already in use", false},
        ErrorBoxCase{"NulInText", "DISPLAY", std::string("bad\0text", 8), false}),
    [](const ::testing::TestParamInfo<ErrorBoxCase>& info) { return std::string(info.param.name); });

}  // namespace
