// Process trees on Linux at the platform seam: orphans adopted by the
// subreaper are reaped as they exit.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/testsupport.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FileExists;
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

}  // namespace
}  // namespace platform
