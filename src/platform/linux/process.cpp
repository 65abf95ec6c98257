#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/time.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/stdin_turn.h"
#include "platform/linux/cgroup.h"
#include "platform/linux/leaders.h"
#include "platform/linux/proctable.h"
#include "platform/linux/spawn.h"
#include "platform/linux/sweep.h"
#include "platform/linux/syserror.h"
#include "platform/linux/treemark.h"

namespace platform {

using posix::IsMarker;
using posix::ProcStat;
using posix::TheLeaders;

std::string ExitStatus::ErrorText() const {
  if (signaled) {
    std::string name = ::strsignal(signal) ? ::strsignal(signal) : "signal " + std::to_string(signal);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  if (code == 0) return "";
  return "exit status " + std::to_string(code);
}

namespace {

// Once, before the first child: writing to a pipe whose reader has gone must
// give an error, not end the program; the program becomes the subreaper of
// everything it starts, so that a descendant whose parent ends (a double fork,
// setsid and exit) is reparented to us rather than to init and can be found;
// and the reaper takes such orphans as they exit.
void PrepareOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    posix::StartReaper();
  });
}

// How long a kill may take to stop a tree before it kills what it has.
constexpr auto kStopLimit = std::chrono::seconds(5);
// How long a kill waits for a cgroup's killed processes to be gone.
constexpr auto kCgroupKillLimit = std::chrono::seconds(5);

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Wakes whoever polls the eventfd.
void Notify(int eventFd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof one);
}

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, std::string marker, std::unique_ptr<posix::TreeCgroup> cgroup, int in, int out, int err)
      : pid_(pid), marker_(std::move(marker)), cgroup_(std::move(cgroup)), stdin_(in), stdout_(out), stderr_(err) {
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stdinClosed_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~PosixChild() override {
    {
      std::lock_guard l(mu_);
      if (!reaped_) {
        KillTreeLocked();
        ReapLocked();
      }
    }
    CloseFd(stdin_);
    CloseFd(stdout_);
    CloseFd(stderr_);
    CloseFd(stop_);
    CloseFd(stdinClosed_);
  }

  int Pid() const override { return pid_; }

  base::Result<ExitStatus> WaitExit() override {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno == EINTR) continue;
      return base::Fail(posix::SysError("wait", "", errno));
    }
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signaled = true;
      st.signal = info.si_status;
    }
    return st;
  }

  void Reap() override {
    std::lock_guard l(mu_);
    if (!reaped_) ReapLocked();
  }

  void KillTree() override {
    std::lock_guard l(mu_);
    KillTreeLocked();
  }

  void PumpOutput(const OutputHandler& handler) override {
    std::string buf(256 * 1024, '\0');
    int fds[2];
    {
      std::lock_guard l(ioMu_);
      fds[0] = stdout_;
      fds[1] = stderr_;
    }
    int devNull = -1;
    while (fds[0] >= 0 || fds[1] >= 0) {
      pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[2].revents) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || !p[i].revents) continue;
        const int stream = i + 1;
        ssize_t n;
        if (!handler.wants(stream)) {
          // Nobody keeps this output any more: move it to /dev/null without
          // copying it through this process, so the child runs at full speed.
          if (devNull < 0) devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          n = devNull >= 0 ? ::splice(fds[i], nullptr, devNull, nullptr, 1 << 20, SPLICE_F_MOVE) : -1;
          if (n < 0 && errno == EINVAL) n = ::read(fds[i], buf.data(), buf.size());
          if (n > 0) handler.dropped(stream, static_cast<size_t>(n));
        } else {
          n = ::read(fds[i], buf.data(), buf.size());
          if (n > 0) handler.data(stream, std::string_view(buf.data(), static_cast<size_t>(n)));
        }
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) fds[i] = -1;  // closed below
      }
    }
    if (devNull >= 0) ::close(devNull);
    std::lock_guard l(ioMu_);
    CloseFd(stdout_);
    CloseFd(stderr_);
  }

  void StopOutput() override { Notify(stop_); }

  // The descriptor is non-blocking: a child that does not read (or a process
  // that holds the pipe and never reads) costs the writer at most its limit.
  base::Result<void> WriteStdin(std::string_view data, const base::Context& ctx,
                                std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const size_t total = data.size();
    auto timedOut = [&] { return StdinTurn::TimedOut(limit, total - data.size(), total); };

    // The end of ctx wakes this writer, whether it waits for its turn or for room.
    int ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ended < 0) return base::Fail(posix::SysError("eventfd", "", errno));
    struct CloseOnExit {
      int& fd;
      ~CloseOnExit() { CloseFd(fd); }
    } closeEnded{ended};
    auto onDone = ctx.OnDone([&] {  // dropped before closeEnded: it uses the descriptor
      Notify(ended);
      turn_.Wake();
    });

    int fd = -1;
    auto held = turn_.Take(deadline, ctx, [&] { return (fd = stdin_) >= 0; }, timedOut);
    if (!held) return base::Fail(held.error());

    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return base::Fail(posix::SysError("write", "stdin", errno));
      // The pipe is full: wait for room, the close, the end of ctx or the deadline.
      for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return base::Fail(timedOut());
        pollfd p[3] = {{fd, POLLOUT, 0}, {stdinClosed_, POLLIN, 0}, {ended, POLLIN, 0}};
        int r = ::poll(p, 3, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r < 0 && errno != EINTR) return base::Fail(posix::SysError("poll", "stdin", errno));
        if (r > 0 && p[1].revents) return base::Fail(StdinTurn::Closed());
        if (r > 0 && p[2].revents) return base::Fail(StdinTurn::Ended(ctx));
        if (r > 0 && p[0].revents) break;  // room, or an error the next write reports
      }
    }
    return {};
  }

  void CloseStdin() override {
    // Writers give up: one waiting for room is woken (the descriptor stays
    // signalled, so a later wait ends at once too), those waiting for their
    // turn see the close. Only then is the pipe closed under nobody's feet.
    turn_.Close([&] { Notify(stdinClosed_); }, [&] { CloseFd(stdin_); });
  }

 private:
  void KillTreeLocked() {
    if (reaped_) return;  // the id may belong to someone else by now
    // In its own cgroup the tree goes down in one step, however fast it
    // forks; the sweep after it finds only what has left the cgroup.
    if (cgroup_) cgroup_->Kill(std::chrono::steady_clock::now() + kCgroupKillLimit);
    // The child leads its own group and session (pgid == sid == pid): the
    // group, whatever changed group but stayed in the session or descends from
    // a member, and what the tree left behind.
    const pid_t self = ::getpid(), ownSession = ::getsid(0);
    posix::SweepRules rules;
    rules.group = pid_;
    rules.ourChildren = true;
    rules.member = [&](const ProcStat& p) {
      return p.pid == pid_ || p.pgrp == pid_ || p.session == pid_ ||
             (posix::LeftBehind(p, self, ownSession) && OursToEnd(p.pid));
    };
    posix::StopAndEnd(rules, std::chrono::steady_clock::now() + kStopLimit);
    // A process of the tree passes to us only as its parent exits, which the
    // sweep may have seen after the process itself: reap what has come since.
    std::lock_guard leaders(TheLeaders().mu);
    posix::ReapLeftBehindLocked();
  }

  // Releases the id, then the tree's cgroup (with whatever is still in it: the
  // command is over).
  void ReapLocked() {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    Forget();
    reaped_ = true;
    if (cgroup_) cgroup_->Remove();
  }

  // Whether a process this tree may have left behind is this tree's to end: its
  // marker names this child, or a command that is over, or it has none (it
  // cleared its environment, which only a process escaping would do). A
  // process marked by another running command is left to that command.
  // Called with TheLeaders().mu held.
  bool OursToEnd(pid_t pid) const {
    auto marker = posix::ReadMarker(pid);
    if (!marker || *marker == marker_) return true;
    for (const auto& [leader, live] : TheLeaders().live) {
      if (live == *marker) return false;
    }
    return true;
  }

  // Removes the reaped child from the live leaders.
  void Forget() {
    std::lock_guard l(TheLeaders().mu);
    auto [b, e] = TheLeaders().live.equal_range(pid_);
    for (auto it = b; it != e; ++it) {
      if (it->second == marker_) {
        TheLeaders().live.erase(it);
        break;
      }
    }
  }

  const pid_t pid_;
  const std::string marker_;  // the value of kTreeMarker in this tree
  std::unique_ptr<posix::TreeCgroup> cgroup_;  // null: the tree is ended by sweeps alone
  std::mutex mu_;  // orders KillTree against Reap
  bool reaped_ = false;
  StdinTurn turn_;  // guards stdin_ (read by the writer in turn, closed by CloseStdin)
  int stdin_;
  int stdinClosed_ = -1;  // signalled by CloseStdin, wakes a writer waiting for room
  std::mutex ioMu_;
  int stdout_;
  int stderr_;
  int stop_ = -1;
};

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildSpec& launch) {
  PrepareOnce();
  const std::string what = "fork/exec " + launch.path;
  bool nul = HasNul(launch.path) || HasNul(launch.dir);
  for (const auto& a : launch.argv) nul = nul || HasNul(a);
  if (launch.env) {
    for (const auto& e : *launch.env) nul = nul || HasNul(e);
  }
  // A NUL would silently cut an argument short: refuse rather than run something else.
  if (nul) return base::Fail(what + ": invalid argument");

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if ((launch.stdinPipe && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return base::Fail(posix::SysError("pipe", "", e));
  }

  // Only our end: the child's standard input stays an ordinary blocking one.
  if (launch.stdinPipe) ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  // Larger pipes mean fewer wake-ups for a chatty child; best effort.
  ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(err[0], F_SETPIPE_SZ, 1 << 20);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (launch.stdinPipe) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!launch.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Dispositions we ignore (SIGPIPE) would otherwise be inherited.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The tree's marker, in place of any the environment already holds (ours,
  // when this program was itself started by one).
  auto marker = posix::NewTreeMarker();
  if (!marker) {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    closeAll();
    return base::Fail(marker.error());
  }
  const std::string markerEntry = std::string(kTreeMarker) + "=" + *marker;
  std::vector<char*> envp;
  if (launch.env) {
    for (const auto& e : *launch.env) {
      if (!IsMarker(e)) envp.push_back(const_cast<char*>(e.c_str()));
    }
  } else {
    for (char** e = environ; *e; ++e) {
      if (!IsMarker(*e)) envp.push_back(*e);
    }
  }
  envp.push_back(const_cast<char*>(markerEntry.c_str()));
  envp.push_back(nullptr);

  // The tree's own cgroup, where one can be made; the child is born in it.
  auto cgroup = posix::TreeCgroup::Make(*marker);
  pid_t pid = -1;
  int rc = 0;
  bool inChdir = false;
  {
    std::lock_guard l(TheLeaders().mu);
    if (cgroup) {
      posix::SpawnOutcome born = posix::SpawnIntoCgroup({launch.path.c_str(), argv.data(), envp.data(),
                                                          launch.dir.empty() ? nullptr : launch.dir.c_str(),
                                                          launch.stdinPipe ? in[0] : -1, out[1], err[1], cgroup->Fd()});
      pid = born.pid;
      rc = born.err;
      inChdir = born.step == posix::SpawnOutcome::kChdir;
      if (born.step == posix::SpawnOutcome::kClone) {
        // clone3 or the cgroup refused (an old kernel, a cgroup we may not
        // enter): this and later trees go without.
        posix::TreeCgroup::GiveUp();
        cgroup.reset();
      }
    }
    if (!cgroup) rc = ::posix_spawn(&pid, launch.path.c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc == 0) TheLeaders().live.emplace(pid, *marker);
    // Whatever our trees left behind and has exited is reaped here too, should
    // the reaper not run.
    posix::ReapLeftBehindLocked();
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    closeAll();
    struct stat st;
    if (inChdir || (!launch.dir.empty() && (::stat(launch.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))) {
      return base::Fail(posix::SysError("chdir", launch.dir, rc));
    }
    return base::Fail(what + ": " + posix::ErrnoText(rc));
  }
  return std::unique_ptr<ChildProcess>(new PosixChild(pid, *marker, std::move(cgroup), in[1], out[0], err[0]));
}

base::Result<std::string> LookPath(const std::string& program) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return program;
    return base::Fail("exec: \"" + program + "\": " + (Exists(program) ? "permission denied" : "no such file or directory"));
  }
  std::string path = Getenv("PATH");
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (dir.empty()) dir.assign(1, '.');
    std::string candidate = dir + "/" + program;
    if (executable(candidate)) return candidate;
    i = j + 1;
  }
  return base::Fail("exec: \"" + program + "\": executable file not found in $PATH");
}

std::string ShellPath() { return "/bin/sh"; }
std::string ShellCommandLine(const std::string&) { return ""; }
std::vector<std::string> ShellArgs(const std::string& text) { return {"/bin/sh", "-c", text}; }

}  // namespace platform
