#include "platform/clock.h"

#include <time.h>

namespace platform {

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  __time64_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  if (_localtime64_s(&local, &tt) != 0) return std::chrono::seconds(0);
  // The local calendar time read back as if it were UTC is ahead of t by the offset.
  __time64_t asUtc = _mkgmtime64(&local);
  if (asUtc == -1) return std::chrono::seconds(0);
  return std::chrono::seconds(asUtc - tt);
}

}  // namespace platform
