#include "platform/linux/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/syserror.h"

namespace platform::posix {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

base::Result<void> WriteAll(int fd, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("write", shown, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<void> WriteOnce(int fd, std::string_view data, std::string_view shown) {
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(SysError("write", shown, errno));
  if (static_cast<size_t>(n) != data.size()) {
    // A full disk took only the start of the record. Cut it off again, so the
    // file does not end in half a record that the next one would be glued to.
    // (Another appender can have written after it only if room came back in
    // this very moment.)
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(n)) (void)::ftruncate(fd, end - static_cast<off_t>(n));
    return base::Fail(SysError("write", shown, EIO));
  }
  return {};
}

base::Result<std::string> ReadUpTo(int fd, size_t limit, std::string_view shown) {
  std::string out;
  while (out.size() < limit) {
    char buf[65536];
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("read", shown, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace platform::posix
