/*
 * Fills a buffer from the system's random generator in chunks; a failure can leave it partly
 * filled.
 */
#include "platform/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace platform {

base::Result<void> FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // ULONG has 32 bits: 5 GiB takes five 1 GiB calls, where a bare cast would request just 1 GiB.
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    NTSTATUS st = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return base::Fail("BCryptGenRandom: status " + std::to_string(static_cast<unsigned long>(st)));
    p += chunk;
    n -= chunk;
  }
  return {};
}

}  // namespace platform
