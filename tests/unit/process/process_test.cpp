#include "process/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/testsupport.h"

namespace process {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::TempDir;

bool Alive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return false;
  // A zombie still answers kill(0); it is not running any more.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

int ReadPid(const std::string& path) {
  int pid = 0;
  Eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

struct Launch {
  std::unique_ptr<Cmd> cmd;
  std::shared_ptr<Buffer> out = std::make_shared<Buffer>(1 << 20);
};

Launch Shell(const std::string& text, const base::Context& ctx = {}) {
  Launch r{Command(ctx, text)};
  r.cmd->Stdout = r.out;
  r.cmd->Stderr = r.out;
  return r;
}

TEST(ProcessTest, CommandTextReachesTheShellUnchanged) {
  TempDir tmp;
  // Quotes, $, spaces, a newline and a backslash; printf shows what the shell received.
  const std::string text = "printf '%s|' \"a b\" 'c $HOME' \"d\\\"e\"\nprintf 'line2'";
  auto r = Shell(text);
  ASSERT_TRUE(start(*r.cmd));
  EXPECT_TRUE(Wait(*r.cmd));
  EXPECT_EQ(r.out->Text(), "a b|c $HOME|d\"e|line2");
  EXPECT_EQ(r.cmd->Args(), (std::vector<std::string>{"/bin/sh", "-c", text}));
}

TEST(ProcessTest, ExitStatusAndSignalsAreReported) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"exit 0", ""},
                                         {"exit 3", "exit status 3"},
                                         {"kill -TERM $$", "signal: terminated"},
                                         {"kill -KILL $$", "signal: killed"}}) {
    auto r = Shell(c.text);
    ASSERT_TRUE(start(*r.cmd));
    auto w = Wait(*r.cmd);
    if (c.error.empty()) {
      EXPECT_TRUE(w) << c.text << ": " << w.error().Text();
    } else {
      ASSERT_FALSE(w) << c.text;
      EXPECT_EQ(w.error().Text(), c.error);
    }
  }
}

TEST(ProcessTest, ProgramIsFoundOnPathAndGetsItsArguments) {
  auto cmd = Program({}, "printf", {"%s-%s", "a b", ""});
  auto out = std::make_shared<Buffer>(100);
  cmd->Stdout = out;
  ASSERT_TRUE(start(*cmd));
  ASSERT_TRUE(Wait(*cmd));
  EXPECT_EQ(out->Text(), "a b-");
  EXPECT_THAT(cmd->Path(), ::testing::EndsWith("/printf"));

  auto missing = Program({}, "no-such-program-here", {});
  auto r = start(*missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(ProcessTest, WorkingDirectoryEnvironmentAndStdin) {
  TempDir tmp;
  auto r = Shell("pwd; echo \"[$FOO][$HOME]\"; cat");
  r.cmd->Dir = tmp.path();
  r.cmd->Env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  r.cmd->StdinPipe = true;
  ASSERT_TRUE(start(*r.cmd));
  ASSERT_TRUE(r.cmd->WriteStdin("from stdin\n"));
  r.cmd->CloseStdin();
  ASSERT_TRUE(Wait(*r.cmd));
  EXPECT_EQ(r.out->Text(), tmp.path() + "\n[bar][]\nfrom stdin\n");
}

TEST(ProcessTest, BadStartsLeaveNothingBehind) {
  auto r = Shell("true");
  r.cmd->Dir = "/no/such/dir";
  auto s = start(*r.cmd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "chdir /no/such/dir: no such file or directory");
  EXPECT_EQ(r.cmd->Pid(), 0);
  EXPECT_FALSE(Wait(*r.cmd));

  auto nul = Shell(std::string("echo a\0b", 8));
  auto n = start(*nul.cmd);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "fork/exec /bin/sh: invalid argument");
}

TEST(ProcessTest, BackgroundChildIsGoneAfterWait) {
  TempDir tmp;
  auto r = Shell("sleep 100 & echo $! > " + (tmp / "bg") + "; echo done");
  ASSERT_TRUE(start(*r.cmd));
  int bg = ReadPid(tmp / "bg");
  ASSERT_GT(bg, 0);
  auto w = Wait(*r.cmd);  // the sleep holds the pipe: the drain gives up after the wait delay
  EXPECT_FALSE(Alive(bg));
  EXPECT_EQ(r.out->Text(), "done\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "exec: WaitDelay expired before I/O complete");
}

TEST(ProcessTest, ChildThatLeftTheGroupIsEndedToo) {
  TempDir tmp;
  // The inner shell moves itself into a process group of its own.
  const std::string script = "perl -e 'setpgrp(0,0); open(F,\">" + (tmp / "inner") +
                             "\"); print F $$; close F; sleep 100' >/dev/null 2>&1 & sleep 0.2; exit 0";
  auto r = Shell(script);
  ASSERT_TRUE(start(*r.cmd));
  int inner = ReadPid(tmp / "inner");
  ASSERT_GT(inner, 0);
  ASSERT_NE(getpgid(inner), r.cmd->Pid()) << "the fixture must really leave the group";
  (void)Wait(*r.cmd);
  EXPECT_TRUE(Eventually([&] { return !Alive(inner); }, 5000ms));
}

TEST(ProcessTest, TimeoutEndsThreeGenerations) {
  TempDir tmp;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  const std::string gen3 = "sleep 100 & echo $! > " + (tmp / "g3") + "; wait";
  const std::string gen2 = "sh -c '" + gen3 + "' & echo $! > " + (tmp / "g2") + "; wait";
  auto r = Shell(gen2, ctx);
  ASSERT_TRUE(start(*r.cmd));
  int g2 = ReadPid(tmp / "g2"), g3 = ReadPid(tmp / "g3");
  ASSERT_GT(g2, 0);
  ASSERT_GT(g3, 0);
  auto w = Wait(*r.cmd);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "signal: killed");
  EXPECT_FALSE(Alive(r.cmd->Pid()));
  EXPECT_FALSE(Alive(g2));
  EXPECT_FALSE(Alive(g3));
}

TEST(ProcessTest, CancelledContextBeforeStartStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto r = Shell("true", ctx);
  auto s = start(*r.cmd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");
}

TEST(ProcessTest, IgnoringTermAndFloodingOutputStillEndsBounded) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  Launch r{Command(ctx, "trap '' TERM; yes")};
  r.out = std::make_shared<Buffer>(64 * 1024);
  r.cmd->Stdout = r.out;
  ASSERT_TRUE(start(*r.cmd));
  auto w = Wait(*r.cmd);
  ASSERT_FALSE(w);
  EXPECT_TRUE(r.out->Truncated());
  EXPECT_EQ(r.out->Bytes().size(), 64u * 1024);
}

TEST(ProcessTest, ManyBackgroundChildrenAreAllEnded) {
  TempDir tmp;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 2s);
  auto r = Shell("i=0; while [ $i -lt 200 ]; do sleep 100 & i=$((i+1)); done; echo $! > " + (tmp / "last") + "; wait",
                 ctx);
  ASSERT_TRUE(start(*r.cmd));
  int last = ReadPid(tmp / "last");
  ASSERT_GT(last, 0);
  (void)Wait(*r.cmd);
  EXPECT_FALSE(Alive(last));
  // No sleep of this run survives: none is left in the command's session.
  int sid = r.cmd->Pid();
  int survivors = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid > 0 && getsid(pid) == sid && Alive(pid)) ++survivors;
  }
  EXPECT_EQ(survivors, 0);
}

TEST(ProcessTest, TerminateBeforeStartAndAfterWaitDoNothing) {
  EXPECT_TRUE(Terminate(nullptr));
  auto r = Shell("true");
  EXPECT_TRUE(Terminate(r.cmd.get()));
  ASSERT_TRUE(start(*r.cmd));
  ASSERT_TRUE(Wait(*r.cmd));
  // The id is no longer ours; a second Terminate must not signal anything.
  EXPECT_TRUE(Terminate(r.cmd.get()));
  EXPECT_FALSE(Wait(*r.cmd)) << "Wait twice is refused";
}

TEST(ProcessTest, TerminateEndsARunningCommand) {
  auto r = Shell("sleep 100");
  ASSERT_TRUE(start(*r.cmd));
  auto waiter = std::async(std::launch::async, [&] { return Wait(*r.cmd); });
  EXPECT_TRUE(Terminate(r.cmd.get()));
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto w = waiter.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "signal: killed");
}

TEST(ProcessTest, DroppingAStartedCommandEndsAndReapsIt) {
  int pid;
  {
    auto r = Shell("sleep 100");
    ASSERT_TRUE(start(*r.cmd));
    pid = r.cmd->Pid();
  }
  EXPECT_NE(::kill(pid, 0), 0) << "neither running nor a zombie";
}

TEST(ProcessTest, ConcurrentCommandsKeepTheirOwnOutput) {
  std::vector<std::jthread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &results] {
      auto r = Shell("for n in 1 2 3 4 5; do printf '" + std::to_string(i) + "'; done");
      if (start(*r.cmd) && Wait(*r.cmd)) results[static_cast<size_t>(i)] = r.out->Text();
    });
  }
  threads.clear();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[static_cast<size_t>(i)], std::string(5, static_cast<char>('0' + i)));
}

}  // namespace
}  // namespace process
