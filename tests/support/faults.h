#pragma once
// Fault fixtures for the save paths: a child process in a private mount
// namespace with a small tmpfs over a directory (a disk that fills up), and a
// child killed with SIGKILL at a random moment. The child runs the test body
// with the usual EXPECT macros; its failures print from the child and turn
// into its exit status, which the parent checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/testsupport.h"

namespace testsupport {

// The child's exit status when it could not get a private tmpfs.
inline constexpr int kNoMount = 77;

inline int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs body in a child whose view of dir is a fresh tmpfs of `bytes` bytes.
// Empty when the body passed; else why it did not (a skip reason is prefixed
// with "skip: ").
inline std::string OnSmallTmpfs(const std::string& dir, size_t bytes, const std::function<void()>& body) {
  if (::geteuid() != 0) return "skip: mounting a small tmpfs needs root";
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    // The mount is private to this child: nothing outside sees it, and it goes
    // away with the child however the child ends.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::fprintf(stderr, "unshare/mount: %s\n", std::strerror(errno));
      ::_exit(kNoMount);
    }
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      std::fprintf(stderr, "mount tmpfs on %s: %s\n", dir.c_str(), std::strerror(errno));
      ::_exit(kNoMount);
    }
    body();
    bool failed = ::testing::Test::HasFailure();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(failed ? 1 : 0);
  }
  int status = WaitChild(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoMount) return "skip: no permission to mount a private tmpfs";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "the child on the small tmpfs failed (status " + std::to_string(status) + "), see its output above";
}

// OnSmallTmpfs over the data directory of fresh isolated settings: body gets
// that directory, empty, on a 64 KiB disk of its own.
inline std::string OnSmallDataDir(const std::function<void(const std::string& dataDir)>& body) {
  IsolatedSettings settings;
  const std::string dataDir = settings.tmp / "data";
  std::filesystem::create_directories(dataDir);
  return OnSmallTmpfs(dataDir, 64 * 1024, [&] { body(dataDir); });
}

// Fills the file system under dir with a filler file until it refuses more;
// returns the filler's path (remove it to free the space).
inline std::string FillDisk(const std::string& dir) {
  std::string path = dir + "/filler";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return path;
  char block[512];
  std::memset(block, 'f', sizeof block);
  // Bounded: the file systems used here are a few dozen KiB.
  for (int i = 0; i < 100000; ++i) {
    if (::write(fd, block, sizeof block) <= 0) break;
  }
  // Whatever single bytes are left in the last page too.
  for (int i = 0; i < 4096; ++i) {
    if (::write(fd, block, 1) <= 0) break;
  }
  ::close(fd);
  return path;
}

// Starts a child that runs warmUp, then body; kills it with SIGKILL `delay`
// after warmUp has ended, and waits for it. The warm-up takes the first-touch
// costs of a fresh child (copied pages, a sanitizer's bookkeeping) out of the
// window, so the random moment falls among the body's saves. True when the
// kill (and not a normal exit) ended the child.
inline bool KillDuring(std::chrono::microseconds delay, const std::function<void()>& warmUp,
                       const std::function<void()>& body) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return false;
  }
  if (pid == 0) {
    ::close(ready[0]);
    warmUp();
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    body();
    ::_exit(0);
  }
  ::close(ready[1]);
  // Bounded: a child that never gets ready is killed after ten seconds.
  struct pollfd p = {ready[0], POLLIN, 0};
  (void)::poll(&p, 1, 10000);
  ::close(ready[0]);
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = WaitChild(pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Moves the last change of path (a link itself, not what it names) back by
// `by`, as if it had been written that long ago. False when that fails.
inline bool Backdate(const std::string& path, std::chrono::seconds by) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= by.count();
  const struct timespec times[2] = {now, now};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace testsupport
