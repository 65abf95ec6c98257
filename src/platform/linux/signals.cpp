/*
 * Turns SIGINT, SIGTERM and SIGHUP into a callback that runs on an ordinary thread, free of the
 * limits on signal handlers. The handler writes a byte to a pipe; the thread polls that pipe and
 * calls onSignal. The destructor puts the previous handlers back, then ends the thread through a
 * second pipe. The handler finds its pipe through one global, so only one notifier may be live at
 * a time.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

namespace platform {

namespace {
constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
int gWakeFd = -1;  // write end of the self-pipe, used by the handler only

void OnSignal(int) {
  // The handler may interrupt code that is about to inspect errno, so the write must leave it
  // unchanged.
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(gWakeFd, &b, 1);
  errno = saved;
}
}  // namespace

struct SignalNotifier::Impl {
  int sigPipe[2] = {-1, -1};
  int stopPipe[2] = {-1, -1};
  std::array<struct sigaction, kSignals.size()> previous{};
  std::thread thread;
};

SignalNotifier::SignalNotifier(std::function<void()> onSignal) : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->sigPipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(impl_->stopPipe, O_CLOEXEC) != 0) return;
  // Set before the handlers are installed, so the first signal already finds the pipe.
  gWakeFd = impl_->sigPipe[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &sa, &impl_->previous[i]);
  impl_->thread = std::thread([impl = impl_.get(), onSignal = std::move(onSignal)] {
    for (;;) {
      pollfd fds[2] = {{impl->sigPipe[0], POLLIN, 0}, {impl->stopPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents) {
        char buf[64];
        // Empties the pipe, so several signals that arrive close together give one callback. The
        // read end is non-blocking, which ends the loop.
        while (::read(impl->sigPipe[0], buf, sizeof buf) > 0) {
        }
        onSignal();
      }
    }
  });
}

SignalNotifier::~SignalNotifier() {
  if (impl_->sigPipe[0] >= 0 && impl_->stopPipe[0] >= 0) {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &impl_->previous[i], nullptr);
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->stopPipe[1], &b, 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    gWakeFd = -1;
  }
  for (int fd : {impl_->sigPipe[0], impl_->sigPipe[1], impl_->stopPipe[0], impl_->stopPipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace platform
