/*
 * Fills a caller's buffer with random bytes from the kernel, or returns the system error.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/linux/syserror.h"

namespace platform {

base::Result<void> FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(posix::SysError("getrandom", "", errno));
    }
    // A signal can cut a large request short, so the loop asks for the rest.
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace platform
