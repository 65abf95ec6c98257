// Usable processors: the process's affinity mask (its processor group).
#include "platform/cpu.h"

#include <windows.h>

#include <bit>

namespace platform {

int UsableCores() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return std::popcount(static_cast<unsigned long long>(process));
}

}  // namespace platform
