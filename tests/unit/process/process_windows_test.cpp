// The process module on Windows: commands through cmd.exe, programs found on
// PATH, and the whole tree of a command ended with it.
#include "process/process.h"

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "support/testsupport.h"
#include "unit/process/launch_fixture.h"

namespace process {
namespace {

using namespace std::chrono_literals;
using processtest::Alive;
using processtest::kEndedText;
using processtest::Shell;
using testsupport::Eventually;
using testsupport::TempDir;

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The processes running the program `exe` (lower case, like "ping.exe"),
// with their parents.
std::vector<std::pair<int, int>> Processes(const std::wstring& exe) {
  std::vector<std::pair<int, int>> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (Lower(e.szExeFile) == exe) out.emplace_back(static_cast<int>(e.th32ProcessID), static_cast<int>(e.th32ParentProcessID));
  }
  ::CloseHandle(snap);
  return out;
}

std::vector<int> Running(const std::wstring& exe) {
  std::vector<int> out;
  for (auto [pid, parent] : Processes(exe)) out.push_back(pid);
  return out;
}

// The first child of `parent` running the program `exe` (lower case, like
// "ping.exe"), waited for up to 30 s; 0 if none turned up. The parent may
// have exited meanwhile: its id stays reserved until the command is waited for.
int ChildNamed(int parent, const std::wstring& exe) {
  int found = 0;
  Eventually(
      [&] {
        for (auto [pid, p] : Processes(exe)) {
          if (p == parent) found = pid;
        }
        return found != 0;
      },
      30s);
  return found;
}

TEST(ProcessWindowsTest, CommandTextReachesCmdUnchanged) {
  // Quotes and a doubled space are kept; "&" separates two commands for cmd.
  const std::string text = "echo \"a  b\" & echo c";
  auto r = Shell(text);
  ASSERT_TRUE(start(*r.cmd));
  EXPECT_TRUE(Wait(*r.cmd));
  EXPECT_EQ(r.out->Text(), "\"a  b\" \r\nc\r\n");
  ASSERT_FALSE(r.cmd->Args().empty());
  EXPECT_EQ(r.cmd->Args().back(), text);
}

TEST(ProcessWindowsTest, ProgramIsFoundOnPathAndGetsItsArguments) {
  auto cmd = Program({}, "cmd", {"/d", "/c", "echo a b"});
  auto out = std::make_shared<Buffer>(100);
  cmd->Stdout = out;
  ASSERT_TRUE(start(*cmd));
  ASSERT_TRUE(Wait(*cmd));
  EXPECT_EQ(out->Text(), "a b\r\n");
  std::string path = cmd->Path();
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(path.ends_with("\\cmd.exe")) << cmd->Path();

  auto missing = Program({}, "no-such-program-here", {});
  auto s = start(*missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "exec: \"no-such-program-here\": executable file not found in %PATH%");
}

TEST(ProcessWindowsTest, WorkingDirectoryEnvironmentAndStdin) {
  TempDir tmp;
  testsupport::ScopedEnv ours("VD_PROCESS_TEST_OURS", "inherited");
  // cmd leaves an unset variable's reference as it stands; "call" expands L
  // after set /p has read it.
  auto r = Shell("cd& echo [%FOO%][%VD_PROCESS_TEST_OURS%]& set /p L=& call echo %L%");
  r.cmd->Dir = tmp.path();
  r.cmd->Env = std::vector<std::string>{"FOO=bar", "SystemRoot=" + platform::Getenv("SystemRoot")};
  r.cmd->StdinPipe = true;
  ASSERT_TRUE(start(*r.cmd));
  ASSERT_TRUE(r.cmd->WriteStdin("from stdin\r\n"));
  r.cmd->CloseStdin();
  ASSERT_TRUE(Wait(*r.cmd));
  EXPECT_EQ(r.out->Text(), tmp.path() + "\r\n[bar][%VD_PROCESS_TEST_OURS%]\r\nfrom stdin\r\n");
}

TEST(ProcessWindowsTest, BadStartsLeaveNothingBehind) {
  TempDir tmp;
  auto r = Shell("exit 0");
  r.cmd->Dir = tmp / "missing";
  auto s = start(*r.cmd);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("exec: \"" + platform::ShellPath() + "\": ")) << s.error().Text();
  EXPECT_EQ(r.cmd->Pid(), 0);
  EXPECT_FALSE(Wait(*r.cmd));

  auto nul = Shell(std::string("echo a\0b", 8));
  auto n = start(*nul.cmd);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "exec: invalid argument");
  EXPECT_EQ(nul.cmd->Pid(), 0);
}

TEST(ProcessWindowsTest, BackgroundChildHoldingTheOutputIsEndedAfterTheWaitDelay) {
  // The background ping keeps standard error open after cmd has exited. Wine
  // starts it through start.exe, which exits at once, so it is found as a ping
  // that was not running before rather than through its parents.
  const std::vector<int> before = Running(L"ping.exe");
  auto r = Shell("start /b ping -n 100 127.0.0.1 >nul & echo done");
  ASSERT_TRUE(start(*r.cmd));
  int bg = 0;
  Eventually(
      [&] {
        for (int pid : Running(L"ping.exe")) {
          if (std::find(before.begin(), before.end(), pid) == before.end()) bg = pid;
        }
        return bg != 0;
      },
      30s);
  ASSERT_GT(bg, 0);
  auto w = Wait(*r.cmd);
  EXPECT_FALSE(Alive(bg));
  EXPECT_EQ(r.out->Text(), "done\r\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "exec: WaitDelay expired before I/O complete");
}

TEST(ProcessWindowsTest, EndOfTheContextEndsThreeGenerations) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto r = Shell("cmd /d /c ping -n 100 127.0.0.1", ctx);
  ASSERT_TRUE(start(*r.cmd));
  const int inner = ChildNamed(r.cmd->Pid(), L"cmd.exe");
  ASSERT_GT(inner, 0);
  const int ping = ChildNamed(inner, L"ping.exe");
  ASSERT_GT(ping, 0);
  cancel();
  auto w = Wait(*r.cmd);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), kEndedText);
  EXPECT_FALSE(Alive(inner));
  EXPECT_FALSE(Alive(ping));
}

TEST(ProcessWindowsTest, FloodingOutputIsBoundedAndEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  processtest::Launch r{Command(ctx, "for /l %i in (0,0,1) do @echo yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy")};
  r.out = std::make_shared<Buffer>(64 * 1024);
  r.cmd->Stdout = r.out;
  ASSERT_TRUE(start(*r.cmd));
  ASSERT_TRUE(Eventually([&] { return r.out->Truncated(); }, 60s)) << "the loop never filled the buffer";
  cancel();
  auto w = Wait(*r.cmd);
  ASSERT_FALSE(w);
  EXPECT_EQ(r.out->Bytes().size(), 64u * 1024);
}

TEST(ProcessWindowsTest, DroppingAStartedCommandEndsItsTree) {
  int ping;
  {
    auto r = Shell("ping -n 100 127.0.0.1");
    ASSERT_TRUE(start(*r.cmd));
    ping = ChildNamed(r.cmd->Pid(), L"ping.exe");
    ASSERT_GT(ping, 0);
  }
  EXPECT_FALSE(Alive(ping));
}

TEST(ProcessWindowsTest, ConcurrentCommandsKeepTheirOwnOutput) {
  std::vector<std::jthread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &results] {
      auto r = Shell("for /l %n in (1,1,5) do @echo " + std::to_string(i));
      if (start(*r.cmd) && Wait(*r.cmd)) results[static_cast<size_t>(i)] = r.out->Text();
    });
  }
  threads.clear();
  for (int i = 0; i < 8; ++i) {
    std::string expected;
    for (int n = 0; n < 5; ++n) expected += std::to_string(i) + "\r\n";
    EXPECT_EQ(results[static_cast<size_t>(i)], expected);
  }
}

}  // namespace
}  // namespace process
