// Process trees on Linux at the platform seam: orphans adopted by the
// subreaper are reaped as they exit, and a tree that forks as fast as it can
// is stopped and ended whole, in a cgroup of its own and by stop sweeps.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/linux/cgroup.h"
#include "support/testsupport.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FileExists;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A tree started at the seam, with nothing reading its output (the commands
// here send theirs to /dev/null); ended and reaped at the end of the scope.
struct Tree {
  std::unique_ptr<ChildProcess> child;
  ~Tree() {
    if (!child) return;
    child->KillTree();
    (void)child->WaitExit();
    child->Reap();
  }
};

Tree StartShell(const std::string& text) {
  auto started = ChildProcess::Start({"/bin/sh", {"/bin/sh", "-c", text}, "", std::nullopt, false, ""});
  EXPECT_TRUE(started) << (started ? "" : started.error().Text());
  return Tree{started ? std::move(*started) : nullptr};
}

// The state letter of a process and its parent; nothing once it is gone.
std::optional<std::pair<char, int>> StateAndParent(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  char state = '?';
  int ppid = 0;
  rest >> state >> ppid;
  return std::make_pair(state, ppid);
}

std::vector<int> AllPids() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid > 0) out.push_back(pid);
  }
  return out;
}

// Our own children that have exited but were never reaped.
std::vector<int> ZombieChildren() {
  std::vector<int> out;
  for (int pid : AllPids()) {
    auto st = StateAndParent(pid);
    if (st && st->second == ::getpid() && st->first == 'Z') out.push_back(pid);
  }
  return out;
}

std::string MarkerOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string prefix = std::string(kTreeMarker) + "=";
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return "";
}

// The processes still running that carry the tree's marker.
std::vector<int> RunningWithMarker(const std::string& marker) {
  std::vector<int> out;
  for (int pid : AllPids()) {
    auto st = StateAndParent(pid);
    if (st && st->first != 'Z' && st->first != 'X' && MarkerOf(pid) == marker) out.push_back(pid);
  }
  return out;
}

// The process's cgroup as /proc/<pid>/cgroup names it ("/veldrin-...").
std::string CgroupOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

// Whatever a failing case leaves running with the marker is stopped and killed,
// again and again until nothing is left (bounded), so no chain outlives it.
struct EndMarked {
  std::string marker;
  ~EndMarked() {
    for (int round = 0; round < 500; ++round) {
      auto left = RunningWithMarker(marker);
      if (left.empty()) return;
      for (int pid : left) ::kill(pid, SIGSTOP);
      for (int pid : left) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
  }
};

// Orphans adopted by the program (its subreaper) are reaped as they exit,
// while no command starts or ends; the exit status of a leader, which its
// owner waits for, and of a child started some other way (one in the
// program's own session) stays theirs.
TEST(ProcessLinuxTest, AdoptedOrphansAreReapedAsTheyExit) {
  struct Case {
    const char* label;
    std::string orphans;
  };
  const Case cases[] = {
      // As it came: which of subshell and child exits first is up to chance.
      {"subshells leaving a child each", "seq 1000 | while read i; do (true &); done"},
      {"orphaned, then exiting", "i=0; while [ $i -lt 300 ]; do (sleep 0.01 &); i=$((i+1)); done"},
      // exec: no shell is left to collect the child before its parent ends.
      {"exited, then orphaned", "i=0; while [ $i -lt 300 ]; do (true & exec sleep 0.05) & i=$((i+1)); done; wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string done = tmp / "done";
    Tree storm = StartShell("(" + c.orphans + ") >/dev/null 2>&1; : > " + done + "; exec sleep 60");
    ASSERT_TRUE(storm.child);

    // While it runs: leaders keep their statuses, and so does a child of our own.
    for (int i = 0; i < 10; ++i) {
      Tree leader = StartShell("exit 7");
      ASSERT_TRUE(leader.child);
      auto st = leader.child->WaitExit();
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(st->code, 7);
    }
    pid_t own = ::fork();
    ASSERT_GE(own, 0);
    if (own == 0) ::_exit(5);
    EXPECT_TRUE(Eventually([&] { return StateAndParent(own).value_or(std::make_pair('?', 0)).first == 'Z'; }, 10s));

    ASSERT_TRUE(Eventually([&] { return FileExists(done); }, 60s)) << "the orphans were never all made";
    EXPECT_TRUE(Eventually([&] { return ZombieChildren() == std::vector<int>{own}; }, 10s))
        << ZombieChildren().size() << " zombies left";
    int status = 0;
    ASSERT_EQ(::waitpid(own, &status, 0), own);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  }
}

// The same tree behaviour through both ways of ending a tree: its own cgroup
// (where this machine lets the program make one) and the stop sweeps.
class TreeEndingTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) noCgroup_.emplace(posix::kNoCgroupVariable, "1");
  }
  bool Cgroups() const { return GetParam(); }
  // Skips the cgroup case where the program cannot make cgroups; makes sure the
  // sweep case really runs without one.
  bool CheckPath(int leader) {
    const bool inOwn = CgroupOf(leader).find("/veldrin-") != std::string::npos;
    if (!Cgroups()) {
      EXPECT_FALSE(inOwn) << "the switch did not keep the tree out of a cgroup";
      return true;
    }
    return inOwn;
  }

 private:
  std::optional<ScopedEnv> noCgroup_;
};


TEST_P(TreeEndingTest, ForkChainIsStoppedAndEnded) {
  for (const char* linger : {"0.02", "0.05"}) {
    SCOPED_TRACE(std::string("linger ") + linger + " s");
    TempDir tmp;
    // A chain of processes that live only moments each (see the script).
    testsupport::WriteFile(tmp / "chain.pl", testsupport::ReadFile(FORK_CHAIN_SCRIPT));
    Tree tree = StartShell("perl " + (tmp / "chain.pl") + " " + linger + " >/dev/null 2>&1 & exec sleep 100");
    ASSERT_TRUE(tree.child);
    const int leader = tree.child->Pid();
    std::string marker;
    // Read once the shell has made its way to sleep: an image being replaced shows no environment.
    ASSERT_TRUE(Eventually([&] { return !(marker = MarkerOf(leader)).empty(); }, 10s));
    EndMarked cleanup{marker};
    if (!CheckPath(leader)) GTEST_SKIP() << "this machine lets the program make no cgroup";
    const std::string cgroup = posix::TreeCgroupPlace().value_or("?") + "/veldrin-" + marker;
    if (Cgroups()) {
      EXPECT_TRUE(std::filesystem::is_directory(cgroup));
    }
    // In full swing: many members at once, each lingering.
    ASSERT_TRUE(Eventually([&] { return RunningWithMarker(marker).size() >= 10; }, 30s)) << "the chain never grew";

    tree.child->KillTree();
    EXPECT_EQ(RunningWithMarker(marker), std::vector<int>{}) << "still running when the kill returned";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(RunningWithMarker(marker), std::vector<int>{}) << "the chain went on after the kill";
    auto st = tree.child->WaitExit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->signaled);
    tree.child->Reap();
    if (Cgroups()) {
      EXPECT_FALSE(std::filesystem::exists(cgroup)) << "the tree's cgroup is left";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, TreeEndingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cgroup" : "Sweeps"; });

}  // namespace
}  // namespace platform
