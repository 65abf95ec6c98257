/*
 * Reads the offset from localtime_r, so daylight saving at that moment counts; a failed conversion
 * gives zero.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  if (!localtime_r(&tt, &local)) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace platform
