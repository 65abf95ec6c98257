#include "process/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/testsupport.h"
#include "unit/process/launch_fixture.h"

namespace process {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::TempDir;
using processtest::Alive;
using processtest::Launch;
using processtest::Shell;


int ReadPid(const std::string& path) {
  int pid = 0;
  Eventually(
      [&] {
        std::ifstream in(path);
        return static_cast<bool>(in >> pid) && pid > 0;
      },
      30s);
  return pid;
}

// The state letter and the parent of a process; nothing once it is gone.
struct StateAndParent {
  char state = '?';
  int ppid = 0;
};
std::optional<StateAndParent> ReadStateAndParent(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');  // the command name may hold anything
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  StateAndParent out;
  rest >> out.state >> out.ppid;
  return out;
}

int ParentOf(int pid) { return ReadStateAndParent(pid).value_or(StateAndParent{}).ppid; }

// Our own children that have exited but were never reaped.
std::vector<int> ZombieChildren() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    auto st = ReadStateAndParent(pid);
    if (st && st->ppid == ::getpid() && st->state == 'Z') out.push_back(pid);
  }
  return out;
}

// True once neither the process nor any of its ancestors is in the session the
// command leads: nothing but a search beyond the tree can find it any more.
bool OutsideTheTree(int pid, int leader) {
  for (int p = pid; p > 1 && p != ::getpid(); p = ParentOf(p)) {
    if (getsid(p) == leader) return false;
  }
  return true;
}

// Processes a test expects to be ended; whatever a failing test leaves running
// is killed (and reaped, when it became ours) so it cannot outlive the run.
struct Escapees {
  std::vector<int> pids;
  ~Escapees() {
    for (int pid : pids) {
      if (!Alive(pid)) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find("sleep") == std::string::npos) continue;  // not ours any more
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);  // fails at once unless it had become our child
    }
  }
  int Add(int pid) {
    if (pid > 0) pids.push_back(pid);
    return pid;
  }
};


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

TEST(ProcessTest, SignalsAreReported) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"kill -TERM $$", "signal: terminated"}, {"kill -KILL $$", "signal: killed"}}) {
    auto r = Shell(c.text);
    ASSERT_TRUE(start(*r.cmd));
    auto w = Wait(*r.cmd);
    ASSERT_FALSE(w) << c.text;
    EXPECT_EQ(w.error().Text(), c.error);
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
  // Ended once all are running (a fixed time limit could end a slow machine's
  // shell before it has started them all).
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto r = Shell("i=0; while [ $i -lt 200 ]; do sleep 100 & i=$((i+1)); done; echo $! > " + (tmp / "last") + "; wait",
                 ctx);
  ASSERT_TRUE(start(*r.cmd));
  int last = ReadPid(tmp / "last");
  ASSERT_GT(last, 0);
  cancel();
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

// A background process that leaves the command's session and loses its parent
// is reparented away from the tree; it must still end with the command, whether
// the command is terminated while it runs or waited for after it exits.
TEST(ProcessTest, ProcessesThatEscapeTheTreeAreEnded) {
  struct Escape {
    std::string label;
    std::string text;  // writes the escaped process's id to the file $F
  };
  const Escape escapes[] = {
      {"new session", "(setsid sleep 309 >/dev/null 2>&1 & echo $! > \"$F\")"},
      {"new session and an empty environment", "(env -i setsid sleep 309 >/dev/null 2>&1 & echo $! > \"$F\")"},
      {"a marker of no running command",
       "(" + std::string(platform::kTreeMarker) +
           "=0123456789abcdef setsid sleep 309 >/dev/null 2>&1 & echo $! > \"$F\")"},
      {"a child of the escaped process",
       "(setsid sh -c 'sleep 309 & echo $! > \"$F\"; wait' >/dev/null 2>&1 &)"},  // F is exported
  };
  for (const Escape& e : escapes) {
    for (const bool terminate : {true, false}) {
      SCOPED_TRACE(e.label + (terminate ? ", terminated" : ", waited for"));
      TempDir tmp;
      Escapees left;
      auto r = Shell("export F=" + (tmp / "escaped") + "; " + e.text + (terminate ? "; sleep 100" : ""));
      ASSERT_TRUE(start(*r.cmd));
      const int escaped = left.Add(ReadPid(tmp / "escaped"));
      ASSERT_GT(escaped, 0);
      ASSERT_TRUE(Eventually([&] { return OutsideTheTree(escaped, r.cmd->Pid()); }, 30s))
          << "the fixture must really leave the tree";
      if (terminate) {
        ASSERT_TRUE(Alive(escaped));
        EXPECT_TRUE(Terminate(r.cmd.get()));
        EXPECT_FALSE(Alive(escaped)) << "still running after Terminate";
        auto w = Wait(*r.cmd);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().Text(), "signal: killed");
      } else {
        auto w = Wait(*r.cmd);
        EXPECT_TRUE(w) << w.error().Text();
        EXPECT_FALSE(Alive(escaped)) << "still running after Wait";
      }
      EXPECT_EQ(ZombieChildren(), std::vector<int>{}) << "ended processes are reaped";
    }
  }
}

// An escaped process is attributed to the command that started it: ending one
// command leaves another running command's escaped process for that command.
TEST(ProcessTest, EscapedProcessOfAnotherRunningCommandIsLeftToIt) {
  TempDir tmp;
  Escapees left;
  auto escaping = [&](const std::string& name) {
    return Shell("(setsid sleep 309 >/dev/null 2>&1 & echo $! > " + (tmp / name) + "); sleep 100");
  };
  auto a = escaping("a"), b = escaping("b");
  ASSERT_TRUE(start(*a.cmd));
  ASSERT_TRUE(start(*b.cmd));
  const int escapedA = left.Add(ReadPid(tmp / "a")), escapedB = left.Add(ReadPid(tmp / "b"));
  ASSERT_GT(escapedA, 0);
  ASSERT_GT(escapedB, 0);
  ASSERT_TRUE(Eventually(
      [&] { return OutsideTheTree(escapedA, a.cmd->Pid()) && OutsideTheTree(escapedB, b.cmd->Pid()); }, 30s))
      << "the fixture must really leave the trees";

  EXPECT_TRUE(Terminate(b.cmd.get()));
  EXPECT_FALSE(Wait(*b.cmd));
  EXPECT_FALSE(Alive(escapedB));
  EXPECT_TRUE(Alive(escapedA)) << "ended with a command that did not start it";
  EXPECT_TRUE(Alive(a.cmd->Pid()));

  EXPECT_TRUE(Terminate(a.cmd.get()));
  EXPECT_FALSE(Wait(*a.cmd));
  EXPECT_FALSE(Alive(escapedA));
  EXPECT_EQ(ZombieChildren(), std::vector<int>{});
}

// An escaped process that exits by itself is reaped as it exits, while no
// command starts or ends, so exited processes cannot pile up.
TEST(ProcessTest, EscapedProcessThatExitsByItselfIsReaped) {
  TempDir tmp;
  // The escaped process exits by itself when told to (it gives up after 30 s),
  // once the test has seen it reparented to us.
  const std::string go = tmp / "go";
  auto running = Shell("(setsid sh -c 'i=0; while [ ! -e " + go +
                       " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done' >/dev/null 2>&1 & echo $! > " +
                       (tmp / "exited") + "); sleep 100");
  ASSERT_TRUE(start(*running.cmd));
  Escapees left;
  const int exited = left.Add(ReadPid(tmp / "exited"));
  ASSERT_GT(exited, 0);
  ASSERT_TRUE(Eventually([&] { return ParentOf(exited) == ::getpid(); }, 30s)) << "never reparented to us";
  testsupport::WriteFile(go, "");
  // A zombie still answers kill(0); only a reaped process is gone.
  EXPECT_TRUE(Eventually([&] { return ::kill(exited, 0) != 0; }, 10s)) << "left as a zombie";
  EXPECT_EQ(ZombieChildren(), std::vector<int>{});
  EXPECT_TRUE(Alive(running.cmd->Pid())) << "the command itself runs on";
  EXPECT_TRUE(Terminate(running.cmd.get()));
  EXPECT_FALSE(Wait(*running.cmd));
}



}  // namespace
}  // namespace process
