#include "platform/stdio.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/linux/fd.h"
#include "platform/linux/syserror.h"

namespace platform {

namespace {

// Lets another thread end a wait in poll(): Interrupt writes a byte that the
// waiting side sees on fd().
class Interruption {
 public:
  Interruption() {
    // poll ignores a negative descriptor, so without a pipe only the flag is left to report the
    // interruption.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Interruption() {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  int fd() const { return wake_[0]; }
  bool Interrupted() const { return interrupted_; }
  void Interrupt() {
    // Set before the write, so a thread woken by the byte also finds the flag set. Nobody reads
    // the byte, which keeps fd() readable and ends later waits at once.
    interrupted_ = true;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }

 private:
  int wake_[2];
  std::atomic<bool> interrupted_{false};
};

class PosixStdin final : public StdinReader {
 public:
  // Waits in poll before reading, because Interrupt could not end a blocking read. The result may
  // be shorter than n, and 0 means end of input when n is not zero.
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (stop_.Interrupted()) return base::Fail("read stdin: interrupted");
      pollfd p[2] = {{0, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(posix::SysError("poll", "stdin", errno));
      }
      // Tested before the stream, so an interruption wins over input that is ready.
      if (p[1].revents || stop_.Interrupted()) return base::Fail("read stdin: interrupted");
      if (!p[0].revents) continue;
      ssize_t got = ::read(0, buf, n);
      if (got < 0) {
        // EAGAIN can occur if stdin shares a non-blocking open file with stdout, as on a terminal;
        // going round again waits in poll.
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(posix::SysError("read", "stdin", errno));
      }
      return static_cast<size_t>(got);
    }
  }

  void Interrupt() override { stop_.Interrupt(); }

 private:
  Interruption stop_;
};

}  // namespace

std::unique_ptr<StdinReader> StdinReader::Open() {
  // A client that went away must surface as a write error, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<PosixStdin>();
}

class PosixStdout final : public StdoutWriter {
 public:
  PosixStdout() {
    // Non-blocking, so a write waits in poll where Interrupt can reach it.
    int fl = ::fcntl(1, F_GETFL);
    if (fl >= 0) ::fcntl(1, F_SETFL, fl | O_NONBLOCK);
  }
  // The flag belongs to the open file description, which other processes may share, so it must not
  // stay set after this object is gone.
  ~PosixStdout() override {
    int fl = ::fcntl(1, F_GETFL);
    if (fl >= 0) ::fcntl(1, F_SETFL, fl & ~O_NONBLOCK);
  }

  // Sends all of data or fails. After a failure or an interruption, part of it may already have
  // been written.
  base::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      if (stop_.Interrupted()) return base::Fail("write stdout: interrupted");
      ssize_t n = ::write(1, data.data(), data.size());
      if (n >= 0) {
        // A pipe may take less than offered: if 4 of 10 bytes go out, the next round offers the
        // other 6.
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Fail(posix::SysError("write", "stdout", errno));
      // EAGAIN means the receiver is not keeping up, so wait for room or for an interruption.
      pollfd p[2] = {{1, POLLOUT, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::Fail(posix::SysError("poll", "stdout", errno));
      if (p[1].revents) return base::Fail("write stdout: interrupted");
    }
    return {};
  }

  void Interrupt() override { stop_.Interrupt(); }

 private:
  Interruption stop_;
};

std::unique_ptr<StdoutWriter> StdoutWriter::Open() {
  ::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<PosixStdout>();
}

void AttachParentConsole() {}  // a terminal's streams are the program's own already

void WriteStderr(std::string_view data) { (void)posix::WriteAll(2, data, "stderr"); }

void TuneAllocatorForLargeMessages() {
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  // One heap for all workers, so what one call freed serves the next wherever it runs.
  ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace platform
