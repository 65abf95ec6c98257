// The Windows shell: which program shows the control panel, the Edge window
// found by process and title and branded, closing only windows still ours,
// and the start-up message box. A stand-in plays Edge (edge_stand_in.cpp).
// This test program carries no icon resource, as a build without one would.
#include "shell/shell.h"

#include <windows.h>

#include <objbase.h>
#include <propidl.h>
#include <propsys.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/appwindow.h"
#include "platform/paths.h"
#include "platform/win32/wide.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using platform::win32::Narrow;
using platform::win32::Widen;
using testsupport::Settles;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* kUrl = "http://127.0.0.1:18926";
constexpr const char* kEdgeTail = "Microsoft\\Edge\\Application\\msedge.exe";

std::vector<std::string> AppArgs(const std::string& dataDir) {
  return {std::string("--app=") + kUrl, "--window-size=1180,820", "--user-data-dir=" + dataDir + "\\ui-browser",
          "--no-first-run", "--no-default-browser-check", "--disable-background-mode"};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One of the application-user-model values of a window, read back through
// its property store.
std::optional<std::wstring> WindowProperty(HWND window, DWORD id) {
  using GetStore = HRESULT(WINAPI*)(HWND, REFIID, void**);
  auto get = reinterpret_cast<GetStore>(
      reinterpret_cast<void*>(::GetProcAddress(::LoadLibraryW(L"shell32.dll"), "SHGetPropertyStoreForWindow")));
  if (!get) return std::nullopt;
  const IID iid = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
  IPropertyStore* store = nullptr;
  if (FAILED(get(window, iid, reinterpret_cast<void**>(&store))) || !store) return std::nullopt;
  PROPERTYKEY key{{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, id};
  PROPVARIANT value{};
  std::optional<std::wstring> out;
  if (SUCCEEDED(store->GetValue(key, &value)) && value.vt == VT_LPWSTR && value.pwszVal) out = value.pwszVal;
  ::PropVariantClear(&value);
  store->Release();
  return out;
}

class ShellWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(Widen(dataDir)); }
  void TearDown() override {
    // Every stand-in still open is closed, whatever the test left.
    for (HWND w : windows) ::PostMessageW(w, WM_CLOSE, 0, 0);
    platform::CloseDesktopWindows();
  }

  // Puts the stand-in where Edge would be under `root`.
  std::string InstallEdge(const std::string& root) {
    const std::string edge = platform::Join(root, kEdgeTail);
    fs::create_directories(fs::path(Widen(edge)).parent_path());
    fs::copy_file(Widen(EDGE_STAND_IN), Widen(edge), fs::copy_options::overwrite_existing);
    return edge;
  }

  std::string Record() const {
    const std::string file = dataDir + "\\ui-browser\\stand-in.txt";
    return FileExists(file) ? ReadFile(file) : "";
  }
  bool Recorded(const std::string& line) const {
    for (const auto& l : Lines(Record())) {
      if (l == line) return true;
    }
    return false;
  }
  // The value of the first "key value" line of the record.
  std::string RecordValue(const std::string& key) const {
    for (const auto& l : Lines(Record())) {
      if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
    }
    return "";
  }
  HWND StandInWindow() {
    const std::string w = RecordValue("window");
    if (w.empty()) return nullptr;
    HWND window = reinterpret_cast<HWND>(std::stoull(w));
    windows.push_back(window);
    return window;
  }
  bool Branded(HWND window, int pid) const {
    for (const auto& d : platform::DesktopWindows()) {
      if (d.window == reinterpret_cast<std::uintptr_t>(window) && d.pid == pid) return true;
    }
    return false;
  }
  // Posts a marker behind whatever was posted to the window before and waits
  // for it: everything before it has then been handled.
  void Drain(HWND window) {
    ::PostMessageW(window, WM_APP + 7, 0, 0);
    ASSERT_TRUE(Settles([&] { return Recorded("marker"); }));
  }

  // Opens the panel with the stand-in as Edge and waits for its window.
  HWND OpenWithStandIn() {
    InstallEdge(programFiles86);
    auto opened = shell::openBrowser(kUrl, dataDir);
    EXPECT_TRUE(opened) << opened.error().Text();
    HWND window = nullptr;
    EXPECT_TRUE(Settles([&] { return (window = StandInWindow()) != nullptr; }));
    return window;
  }

  TempDir tmp;
  const std::string dataDir = tmp / "data 目录";
  const std::string programFiles86 = tmp / "Program Files (x86)";
  const std::string programFiles = tmp / "Program Files";
  ScopedEnv pf86{"ProgramFiles(x86)", programFiles86};
  ScopedEnv pf{"ProgramFiles", programFiles};
  ScopedEnv title{"VELDRIN_STAND_IN_TITLE", std::nullopt};
  std::vector<HWND> windows;
};

TEST_F(ShellWindowsTest, EdgeIsLookedForInItsPlacesInOrder) {
  // Neither folder holds Edge, nor do the fixed places of this system.
  auto none = shell::windowCommand(kUrl, dataDir);
  EXPECT_EQ(none.program, "rundll32.exe");
  EXPECT_EQ(none.args, (std::vector<std::string>{"url.dll,FileProtocolHandler", kUrl}));
  EXPECT_FALSE(none.appWindow);

  // A folder standing where the program should be is not the program.
  fs::create_directories(Widen(platform::Join(programFiles86, kEdgeTail)));
  EXPECT_EQ(shell::windowCommand(kUrl, dataDir).program, "rundll32.exe");

  const std::string second = InstallEdge(programFiles);
  auto found = shell::windowCommand(kUrl, dataDir);
  EXPECT_EQ(found.program, second);
  EXPECT_EQ(found.args, AppArgs(dataDir));
  EXPECT_TRUE(found.appWindow);

  fs::remove_all(Widen(programFiles86));
  const std::string first = InstallEdge(programFiles86);
  EXPECT_EQ(shell::windowCommand(kUrl, dataDir).program, first);
}

TEST_F(ShellWindowsTest, AnUnsetOrRelativeProgramFilesNamesNoFolder) {
  // Edge under the working folder, where a relative or empty variable would
  // lead: it is not taken.
  const std::string work = tmp / "work";
  fs::create_directories(Widen(work));
  InstallEdge(platform::Join(work, "PF"));
  fs::path before = fs::current_path();
  fs::current_path(Widen(work));
  std::string program;
  {
    ScopedEnv relative{"ProgramFiles(x86)", "PF"};
    ScopedEnv unset{"ProgramFiles", std::nullopt};
    program = shell::windowCommand(kUrl, dataDir).program;
  }
  fs::current_path(before);
  EXPECT_EQ(program, "rundll32.exe");
}

TEST_F(ShellWindowsTest, EdgeStartsInAppModeWithItsFirstWindowHidden) {
  HWND window = OpenWithStandIn();
  ASSERT_NE(window, nullptr);
  std::vector<std::string> args;
  for (const auto& l : Lines(Record())) {
    if (l.rfind("arg ", 0) == 0) args.push_back(l.substr(4));
  }
  EXPECT_EQ(args, AppArgs(dataDir));
  EXPECT_EQ(RecordValue("startup"), std::to_string(STARTF_USESHOWWINDOW) + " " + std::to_string(SW_HIDE));
}

TEST_F(ShellWindowsTest, TheWindowFoundByProcessAndTitleIsBrandedAndRecorded) {
  HWND window = OpenWithStandIn();
  ASSERT_NE(window, nullptr);
  const int pid = std::stoi(RecordValue("pid"));
  ASSERT_TRUE(Settles([&] { return Branded(window, pid); }));

  // The four values, in the property store every program sees.
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  const std::pair<DWORD, std::string> expected[] = {
      {2, *exe}, {3, *exe + ",-1"}, {4, "Veldrin"}, {5, "Veldrin.Desktop"}};
  if (testsupport::UnderWine() && !WindowProperty(window, 5)) {
    GTEST_LOG_(INFO) << "Wine keeps no window property store across calls; the values are not read back";
  } else {
    for (const auto& [id, value] : expected) {
      EXPECT_EQ(WindowProperty(window, id), std::optional<std::wstring>(Widen(value))) << "property " << id;
    }
  }
  // This program has no icon resource 1: the icons are left alone.
  Drain(window);
  EXPECT_EQ(RecordValue("icon"), "");
}

TEST_F(ShellWindowsTest, ClosingAsksOnlyWindowsStillOurs) {
  HWND window = OpenWithStandIn();
  ASSERT_NE(window, nullptr);
  const int pid = std::stoi(RecordValue("pid"));
  ASSERT_TRUE(Settles([&] { return Branded(window, pid); }));

  // The page moved on to a title that is not the product's.
  ASSERT_TRUE(::SetWindowTextW(window, L"Another page"));
  shell::closeDesktopWindows();
  EXPECT_TRUE(platform::DesktopWindows().empty());
  Drain(window);
  EXPECT_FALSE(Recorded("closed"));

  // Titled as ours again, but no longer recorded: still left alone.
  ASSERT_TRUE(::SetWindowTextW(window, L"Veldrin 控制台"));
  shell::closeDesktopWindows();
  ::PostMessageW(window, WM_APP + 7, 0, 0);
  Drain(window);
  EXPECT_FALSE(Recorded("closed"));
}

TEST_F(ShellWindowsTest, ClosingClosesTheBrandedWindow) {
  HWND window = OpenWithStandIn();
  ASSERT_NE(window, nullptr);
  const int pid = std::stoi(RecordValue("pid"));
  ASSERT_TRUE(Settles([&] { return Branded(window, pid); }));
  shell::closeDesktopWindows();
  EXPECT_TRUE(Settles([&] { return Recorded("closed"); }));
  EXPECT_TRUE(Settles([&] { return !::IsWindow(window); }));
  EXPECT_TRUE(platform::DesktopWindows().empty());
}

TEST_F(ShellWindowsTest, AWindowNotTitledAsOursIsNotBranded) {
  ScopedEnv other{"VELDRIN_STAND_IN_TITLE", "Some other page"};
  InstallEdge(programFiles86);
  auto launched = platform::LaunchApart(platform::Join(programFiles86, kEdgeTail), AppArgs(dataDir));
  ASSERT_TRUE(launched) << launched.error().Text();
  HWND window = nullptr;
  ASSERT_TRUE(Settles([&] { return (window = StandInWindow()) != nullptr; }));
  // A short search, so that its end can be waited for.
  platform::BrandDesktopWindow(*launched, std::chrono::milliseconds(600));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(platform::DesktopWindows().empty());
  Drain(window);
  EXPECT_EQ(RecordValue("icon"), "");
}

TEST_F(ShellWindowsTest, AStartFailureIsReturned) {
  // Edge found, but not a program that can be started.
  const std::string edge = platform::Join(programFiles86, kEdgeTail);
  fs::create_directories(fs::path(Widen(edge)).parent_path());
  testsupport::WriteFile(edge, "not a program");
  auto opened = shell::openBrowser(kUrl, dataDir);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text().rfind("exec: \"" + edge + "\": ", 0), 0u) << opened.error().Text();
}

// The start-up message box, captured as the system would get it.
class StartupErrorTest : public ::testing::Test {
 protected:
  StartupErrorTest() {
    platform::SetErrorBoxHook([this](const std::wstring& c, const std::wstring& t, unsigned type) {
      calls.push_back({Narrow(c), Narrow(t), type});
    });
  }
  ~StartupErrorTest() override { platform::SetErrorBoxHook({}); }

  struct Call {
    std::string caption, text;
    unsigned type;
  };
  std::vector<Call> calls;
};

TEST_F(StartupErrorTest, ShowsTheErrorWithTheHint) {
  shell::showStartupError(base::Error("控制面板启动失败: listen tcp 127.0.0.1:18926: address in use"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].caption, "Veldrin 1.01 · 无法启动");
  EXPECT_EQ(calls[0].text,
            "桌面程序启动失败：\n控制面板启动失败: listen tcp 127.0.0.1:18926: address in use\n\n"
            "请检查是否已有其他程序占用控制面板端口。\n控制台端口以本机配置为准，请勿关闭其他正式程序。");
  EXPECT_EQ(calls[0].type, 16u);
}

TEST_F(StartupErrorTest, AnErrorHoldingANulShowsNothing) {
  shell::showStartupError(base::Error(std::string("bad\0name", 8)));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
