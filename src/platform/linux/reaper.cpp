// The reaper of left-behind processes. The signal handler only counts exits
// on an eventfd; the thread does the looking, under the leaders' lock, so a
// leader is never taken for an orphan.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/linux/leaders.h"

namespace platform::posix {

namespace {

int gChildExited = -1;  // eventfd, written by the SIGCHLD handler only

void OnChildExit(int) {
  int saved = errno;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(gChildExited, &one, sizeof one);
  errno = saved;
}

// How long after a wake-up the children are looked at once more: a thread's
// children list can skip an entry while it changes under the reader, and the
// exit that would have woken us for it may have been the last.
constexpr int kSettleMs = 50;

void ReapForever() {
  bool settle = false;
  for (;;) {
    pollfd p{gChildExited, POLLIN, 0};
    int n = ::poll(&p, 1, settle ? kSettleMs : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n > 0) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(gChildExited, &count, sizeof count);
    }
    {
      std::lock_guard l(TheLeaders().mu);
      ReapLeftBehindLocked();
    }
    settle = n > 0;
  }
}

}  // namespace

void StartReaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    gChildExited = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (gChildExited < 0) return;  // then orphans are reaped at the next start or kill only
    // Lives as long as the program; it holds no resource that needs an end.
    std::thread(ReapForever).detach();
    struct sigaction sa {};
    sa.sa_handler = OnChildExit;
    sigemptyset(&sa.sa_mask);
    // Stopped children (a tree being frozen) are no news.
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &sa, nullptr);
  });
}

}  // namespace platform::posix
