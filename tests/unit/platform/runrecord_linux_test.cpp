// A later start ends what a run of the program that died (killed, here) left
// running, and nothing else: not the trees of a run that still runs, not a
// process that started before the dead run or acts as another user, whatever
// marker they carry. Runs are played by tree_owner, a small program of the
// tests' own that records itself and starts one tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/linux/cgroup.h"
#include "platform/process.h"
#include "support/testsupport.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A process started here in our own session (so the program's reaping leaves
// it alone), its output thrown away; killed and waited for at the end.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& args, bool input) {
    int pipeFds[2] = {-1, -1};
    if (input && ::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input) {
      posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (input) {
      ::close(pipeFds[0]);
      in_ = pipeFds[1];
    }
  }
  ~Spawned() {
    CloseInput();
    Kill();
  }
  pid_t pid() const { return pid_; }
  void Write(const std::string& text) { EXPECT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size())); }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Waits (bounded) for it to end by itself, else kills it; then reaps it.
  void AwaitEnd() {
    if (pid_ <= 0) return;
    for (int i = 0; i < 1000 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    Kill();
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

std::optional<char> StateOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

bool Running(int pid) {
  auto s = StateOf(pid);
  return s && *s != 'Z' && *s != 'X';
}

std::string MarkerOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string prefix = std::string(kTreeMarker) + "=";
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return "";
}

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

std::string CgroupOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

std::vector<std::string> Entries(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whatever of the dead run a failing case leaves is killed, and its cgroups
// removed, at the end of the case.
struct EndDeadRun {
  std::vector<int> pids;
  std::string run;
  ~EndDeadRun() {
    for (int pid : pids) {
      if (Running(pid)) ::kill(pid, SIGKILL);
    }
    if (run.empty()) return;
    const std::string place = posix::TreeCgroupPlace().value_or("");
    for (const std::string& name : Entries(place, "veldrin-" + run + ".")) {
      std::ofstream(place + "/" + name + "/cgroup.kill") << "1";
      for (int i = 0; i < 100 && ::rmdir((place + "/" + name).c_str()) != 0; ++i) std::this_thread::sleep_for(10ms);
    }
  }
};

// Through a cgroup of each tree's own and through the marks alone.
class RunRecordTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) noCgroup_.emplace(posix::kNoCgroupVariable, "1");
  }

 private:
  std::optional<ScopedEnv> noCgroup_;
};

TEST_P(RunRecordTest, ADeadRunsTreesAreEndedAndNothingElse) {
  TempDir tmp;
  const std::string records = tmp / "trees";
  // Started before the dead run, and given its marker later.
  Spawned early({"/bin/sh", "-c", "read m; exec env " + std::string(kTreeMarker) + "=\"$m\" sleep 300"}, true);
  ASSERT_GT(early.pid(), 0);
  std::this_thread::sleep_for(50ms);  // start times count in clock ticks

  // The run that dies: a tree with a member in its group and one in a session
  // of its own.
  Spawned dead({TREE_OWNER, records, tmp / "dead",
                "sleep 300 & echo $! > " + (tmp / "a") + "; setsid sleep 300 & echo $! > " + (tmp / "b") +
                    "; exec sleep 300"},
               true);
  const int leader = ReadPid(tmp / "dead"), a = ReadPid(tmp / "a"), b = ReadPid(tmp / "b");
  EndDeadRun cleanup{{leader, a, b}, ""};
  ASSERT_GT(leader, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  std::string marker;
  // Read once each has made its way to sleep: an image being replaced shows no environment.
  ASSERT_TRUE(Eventually([&] { return !(marker = MarkerOf(leader)).empty(); }, 10s));
  ASSERT_TRUE(Eventually([&] { return MarkerOf(b) == marker; }, 10s)) << "the detached sleep lost the marker";
  const std::string deadRun = marker.substr(0, marker.find('.'));
  cleanup.run = deadRun;
  if (GetParam() && CgroupOf(leader).find("/veldrin-" + deadRun + ".") == std::string::npos) {
    GTEST_SKIP() << "this machine lets the program make no cgroup";
  }

  // A run that still runs, and the dead run's marker on processes that are not its own.
  Spawned live({TREE_OWNER, records, tmp / "live", "exec sleep 300"}, true);
  const int liveLeader = ReadPid(tmp / "live");
  ASSERT_GT(liveLeader, 0);
  early.Write(marker + "\n");
  ASSERT_TRUE(Eventually([&] { return MarkerOf(early.pid()) == marker; }, 10s));
  std::optional<Spawned> otherUser;
  if (::geteuid() == 0) {
    otherUser.emplace(std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                               std::string(kTreeMarker) + "=" + marker, "sleep", "300"},
                      false);
    ASSERT_TRUE(Eventually([&] { return MarkerOf(otherUser->pid()) == marker; }, 10s));
  }

  dead.Kill();
  ASSERT_TRUE(Running(leader) && Running(a) && Running(b)) << "the dead run's tree must outlive it";
  ASSERT_EQ(Entries(records).size(), 2u);

  auto ended = StartRunRecord(records);
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 3);
  for (int pid : {leader, a, b}) EXPECT_FALSE(Running(pid)) << pid << " of the dead run still runs";
  EXPECT_TRUE(Running(liveLeader)) << "a live run's tree was ended";
  EXPECT_TRUE(Running(early.pid())) << "a process older than the dead run was ended";
  if (otherUser) {
    EXPECT_TRUE(Running(otherUser->pid())) << "another user's process was ended";
  }
  // The dead run's record is gone; the live run's and this one's are there.
  EXPECT_EQ(Entries(records).size(), 2u);
  EXPECT_EQ(Entries(posix::TreeCgroupPlace().value_or(tmp.path()), "veldrin-" + deadRun + "."),
            std::vector<std::string>{});

  // A clean end removes the record, and ends the tree with it.
  live.CloseInput();
  live.AwaitEnd();
  EXPECT_FALSE(Running(liveLeader));
  EndRunRecord();
  EXPECT_EQ(Entries(records), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Paths, RunRecordTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cgroup" : "Marks"; });

}  // namespace
}  // namespace platform
