#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform::posix {

namespace {

// struct clone_args up to its cgroup field (the kernel's second size, 88
// bytes); the kernel headers' own clashes with the C library's <sched.h>.
struct CloneArgs {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t child_tid;
  std::uint64_t parent_tid;
  std::uint64_t exit_signal;
  std::uint64_t stack;
  std::uint64_t stack_size;
  std::uint64_t tls;
  std::uint64_t set_tid;
  std::uint64_t set_tid_size;
  std::uint64_t cgroup;
};
static_assert(sizeof(CloneArgs) == 88);
constexpr std::uint64_t kCloneVfork = 0x00004000;
constexpr std::uint64_t kCloneIntoCgroup = 0x200000000ULL;

// The kernel's struct sigaction (handler, flags, restorer, mask); all zero is
// SIG_DFL.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};

struct Failure {
  int step;
  int err;
};

// Runs in the child, in its own copy of our memory and with every signal
// blocked: raw system calls only, so nothing takes a lock or touches sanitizer
// state that another of our threads may have held at the moment of the clone.
[[noreturn]] __attribute__((noinline, no_sanitize("address", "thread", "undefined"))) void Child(const SpawnInto& s,
                                                                                                   int report) {
  int step = SpawnOutcome::kSetup;
  int fds[3] = {s.stdinFd, s.stdoutFd, s.stderrFd};
  bool ok = true;
  KernelSigaction byDefault{};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof byDefault.mask);
  }
  if (fds[0] < 0) fds[0] = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
  // Each above the standard three first, so placing one cannot overwrite another.
  for (int i = 0; ok && i < 3; ++i) {
    if (fds[i] < 0) ok = false;
    else if (fds[i] < 3) ok = (fds[i] = static_cast<int>(::syscall(SYS_fcntl, fds[i], F_DUPFD_CLOEXEC, 3))) >= 0;
  }
  ok = ok && ::syscall(SYS_setsid) >= 0;
  for (int i = 0; ok && i < 3; ++i) ok = ::syscall(SYS_dup3, fds[i], i, 0) >= 0;
  if (ok && s.dir && ::syscall(SYS_chdir, s.dir) < 0) {
    step = SpawnOutcome::kChdir;
    ok = false;
  }
  if (ok) {
    std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, s.path, s.argv, s.envp);
    step = SpawnOutcome::kExec;
  }
  Failure f{step, errno};
  ::syscall(SYS_write, report, &f, sizeof f);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// A close-on-exec descriptor above the standard three (the child puts its
// own there).
int Above2(int fd) {
  if (fd >= 3 || fd < 0) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

SpawnOutcome SpawnIntoCgroup(const SpawnInto& s) {
  SpawnOutcome out;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    out.err = errno;
    out.step = SpawnOutcome::kClone;
    return out;
  }
  report[0] = Above2(report[0]);
  report[1] = Above2(report[1]);
  if (report[0] < 0 || report[1] < 0) {
    out.err = errno;
    out.step = SpawnOutcome::kClone;
    if (report[0] >= 0) ::close(report[0]);
    if (report[1] >= 0) ::close(report[1]);
    return out;
  }

  // No handler of ours may run in the child before it has put every signal
  // back to its default.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  CloneArgs args{};
  // The vfork wait makes the clone return only once the child runs the program
  // (or has failed and said why).
  args.flags = kCloneVfork | kCloneIntoCgroup;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<std::uint64_t>(s.cgroupFd);
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) Child(s, report[1]);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    out.err = cloneErr;
    out.step = SpawnOutcome::kClone;
    return out;
  }
  Failure f{};
  ssize_t n;
  do {
    n = ::read(report[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof f)) {
    while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
    out.err = f.err;
    out.step = static_cast<SpawnOutcome::Step>(f.step);
    return out;
  }
  out.pid = static_cast<pid_t>(pid);
  return out;
}

}  // namespace platform::posix
