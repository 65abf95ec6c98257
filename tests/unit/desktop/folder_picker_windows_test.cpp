// The folder picker on Windows: PowerShell's folder dialog, played by a
// stand-in named powershell.exe first on PATH (powershell_stand_in.cpp).
#include "desktop/folder_picker.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/wide.h"
#include "support/testsupport.h"
#include "unit/desktop/folder_choice_matcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::win32::Widen;
using testsupport::Settles;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr std::string_view kUnavailable = "无法打开目录选择器，请手工输入完整路径: ";

bool Running(const std::string& pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
  if (!h) return false;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

struct PickerCase {
  const char* name;
  std::string action;  // FAKE_PS_ACTION; "{picked}", "{cn}" and "{file}" stand for the fixture's paths
  std::chrono::milliseconds limit;
  bool cancelOnceShown;
  // The chosen path ("{picked}" or "{cn}"), else cancelled when error is empty, else this error.
  std::string path;
  std::string error;
};
void PrintTo(const PickerCase& c, std::ostream* os) { *os << c.name; }

class FolderPickerWindowsTest : public ::testing::TestWithParam<PickerCase> {
 protected:
  void SetUp() override {
    fs::create_directories(Widen(bin));
    fs::copy_file(Widen(POWERSHELL_STAND_IN), Widen(bin + "\\powershell.exe"));
    for (const auto& dir : {picked, pickedCn}) fs::create_directories(Widen(dir));
    testsupport::WriteFile(file, "not a folder");
  }

  std::string Fill(std::string s) const {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{picked}", picked}, {"{cn}", pickedCn}, {"{file}", file}}) {
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  }

  TempDir tmp;
  const std::string bin = tmp / "bin";
  const std::string picked = tmp / "picked";
  const std::string pickedCn = tmp / "项目 资料";
  const std::string file = tmp / "notes.txt";
  const std::string argsFile = tmp / "args.txt";
  const std::string pidFile = tmp / "pid.txt";
  ScopedEnv path{"PATH", bin};
  ScopedEnv argsEnv{"FAKE_PS_ARGS", argsFile};
  ScopedEnv pidEnv{"FAKE_PS_PID", pidFile};
};

TEST_P(FolderPickerWindowsTest, Outcome) {
  const PickerCase& c = GetParam();
  ScopedEnv action{"FAKE_PS_ACTION", Fill(c.action)};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller;
  if (c.cancelOnceShown) {
    canceller = std::jthread([&, cancel] {
      Settles([&] { return FileExists(pidFile); });
      cancel();
    });
  }
  auto got = desktop::chooseFolder(ctx, c.limit);
  if (canceller.joinable()) canceller.join();
  cancel();

  ExpectFolderChoice(got, c.path.empty() ? std::nullopt : std::optional(Fill(c.path)), c.error);
  // Whatever the outcome, the dialog's process is gone when the call returns.
  if (FileExists(pidFile)) EXPECT_FALSE(Running(ReadFile(pidFile)));
}

INSTANTIATE_TEST_SUITE_P(
    Dialog, FolderPickerWindowsTest,
    ::testing::Values(
        PickerCase{"PrintsPath", "print:{picked}", 60s, false, "{picked}", ""},
        PickerCase{"ChinesePathUnchanged", "print:{cn}", 60s, false, "{cn}", ""},
        PickerCase{"WhiteSpaceAroundTrimmed", "print:  {picked} \r\n", 60s, false, "{picked}", ""},
        PickerCase{"Cancelled", "", 60s, false, "", ""},
        PickerCase{"ScriptFails", "fail", 60s, false, "", std::string(kUnavailable) + "exit status 1"},
        PickerCase{"FailsAfterPrinting", "printfail:{picked}", 60s, false, "", std::string(kUnavailable) + "exit status 1"},
        PickerCase{"NotADirectory", "print:{file}", 60s, false, "", "请选择有效的本机目录"},
        PickerCase{"Missing", "print:{picked}\\gone", 60s, false, "", "请选择有效的本机目录"},
        PickerCase{"TimesOut", "hang", 1500ms, false, "", "目录选择已超时，请重试或手工输入完整路径"},
        PickerCase{"CallerGoesAway", "hang", 60s, true, "", ""}),
    [](const ::testing::TestParamInfo<PickerCase>& info) { return std::string(info.param.name); });

TEST_F(FolderPickerWindowsTest, RunsTheDialogScriptThroughPowerShell) {
  ScopedEnv action{"FAKE_PS_ACTION", ""};
  auto got = desktop::chooseFolder(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> args;
  std::istringstream in(ReadFile(argsFile));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  const std::vector<std::string> options = {"-NoLogo", "-NoProfile", "-NonInteractive", "-STA", "-Command"};
  ASSERT_GT(args.size(), options.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5), options);
  // The script is one argument; its lines came through the command line whole.
  const std::string script = ReadFile(argsFile).substr(std::string("-NoLogo\n-NoProfile\n-NonInteractive\n-STA\n-Command\n").size());
  for (const char* part : {"$ErrorActionPreference = 'Stop'", "New-Object System.Text.UTF8Encoding $false",
                           "Add-Type -AssemblyName System.Windows.Forms", "EnableVisualStyles()",
                           "System.Windows.Forms.FolderBrowserDialog", "$owner.Text = 'Veldrin - 选择工作目录'",
                           "$owner.TopMost = $true", "$owner.ShowInTaskbar = $false", "$owner.Opacity = 0",
                           "$dialog.Description = '选择允许 AI 访问的工作目录（选择后仍需确认授权）'",
                           "$dialog.ShowDialog($owner)", "[Console]::Out.Write($dialog.SelectedPath)", "finally",
                           "$dialog.Dispose()", "$owner.Close()", "$owner.Dispose()"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
}

TEST_F(FolderPickerWindowsTest, NoPowerShellSaysSo) {
  ScopedEnv empty{"PATH", tmp / "nothing here"};
  auto got = desktop::chooseFolder(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            std::string(kUnavailable) + "exec: \"powershell.exe\": executable file not found in %PATH%");
}

}  // namespace
