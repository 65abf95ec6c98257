/*
 * Implements the shared fixtures with direct system calls. Run starts a program on three pipes,
 * feeds its input, then collects both outputs until they close or the deadline passes, and only
 * then reaps it. Swapper keeps a thread exchanging two paths and reports through atomics, so its
 * counts can be read while it runs. The time zone and umask fixtures change state of the whole
 * process, which other threads see too.
 */
#include "support/testsupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

// The fixtures that only Linux has: time zones through TZ, the umask, POSIX
// modes, the rename exchange and running programs through posix_spawn.
namespace testsupport {

ScopedTimeZone::ScopedTimeZone(const std::string& tz) : env_("TZ", tz) { ::tzset(); }
ScopedTimeZone::Retzset::~Retzset() { ::tzset(); }

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

// Gives 0 when the path cannot be examined. The mask drops the file type and keeps the set-ID and
// sticky bits: 0100644 becomes 0644.
unsigned FileMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool UnderWine() { return false; }

std::optional<unsigned> PosixMode(const std::string& path) { return FileMode(path); }

std::string NativeLines(const std::string& text) { return text; }
std::string NativePath(std::string path) { return path; }

// The thread starts in this initializer, which is sound because thread_ is declared after the
// atomics it uses.
Swapper::Swapper(std::string a, std::string b, std::chrono::seconds limit)
    : thread_([this, a = std::move(a), b = std::move(b), limit](std::stop_token stop) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
          if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
            error_ = errno;
            return;
          }
          ++swaps_;
        }
      }) {}

Swapper::~Swapper() { Stop(); }

void Swapper::Stop() {
  thread_.request_stop();
  // After the first join the thread is no longer joinable, so the destructor's call following an
  // explicit Stop does nothing.
  if (thread_.joinable()) thread_.join();
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& input, std::chrono::seconds limit) {
  RunResult res;
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes lack the
  // flag. A child holding its own input's write end would never see end of file.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return res;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argStore's strings, so argStore must be complete before this loop; growing it
  // later could move them.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends, since an output pipe reports end of file only when every
  // write end is closed.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    res.err = std::string("spawn failed: ") + std::strerror(rc);
    return res;
  }
  // A child that exits without reading its input then makes write fail, where SIGPIPE would end
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) [[maybe_unused]] auto n = write(inPipe[1], input.data(), input.size());
  close(inPipe[1]);

  auto deadline = std::chrono::steady_clock::now() + limit;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores a negative descriptor and leaves its revents at 0, so a closed stream is passed
    // over below.
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    // An interrupted poll starts the loop again with the remaining time recomputed.
    if (poll(fds, 2, static_cast<int>(left)) < 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // A hang-up also counts as an event; the read then drains what is left and finally returns
      // 0.
      if (!fds[i].revents) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed at the deadline ended by a signal, so it reports -1, while a normal exit with 3
  // reports 3.
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace testsupport
