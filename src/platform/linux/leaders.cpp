#include "platform/linux/leaders.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform::posix {

Leaders& TheLeaders() {
  static Leaders* leaders = new Leaders;  // never destroyed: children may outlive static destruction
  return *leaders;
}

bool LeftBehind(const ProcStat& p, pid_t self, pid_t ownSession) {
  return p.ppid == self && p.session != ownSession && TheLeaders().live.count(p.pid) == 0;
}

bool ReapLeftBehind(pid_t pid) {
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r >= 0 || errno != EINTR) return r == pid;
  }
}

int ReapLeftBehindLocked() {
  const pid_t self = ::getpid(), ownSession = ::getsid(0);
  bool listed = false;
  std::vector<pid_t> children = ChildrenOf(self, listed);
  int reaped = 0;
  if (!listed) {
    for (const ProcStat& p : ScanProcesses()) {
      if (Exited(p.state) && LeftBehind(p, self, ownSession) && ReapLeftBehind(p.pid)) ++reaped;
    }
    return reaped;
  }
  // Two calls per child instead of reading its stat file: the reaper runs this
  // after every exit, and a fork storm makes many.
  for (pid_t pid : children) {
    if (TheLeaders().live.count(pid) != 0) continue;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
      continue;  // still running
    }
    // A zombie keeps its session until it is reaped; one that cannot be asked
    // is left alone.
    pid_t session = ::getsid(pid);
    if (session < 0 || session == ownSession) continue;
    if (ReapLeftBehind(pid)) ++reaped;
  }
  return reaped;
}

}  // namespace platform::posix
