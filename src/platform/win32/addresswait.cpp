// Address waits through WaitOnAddress (Synchronization.lib).
#include "platform/addresswait.h"

#include <windows.h>

#include <synchapi.h>

namespace platform {

void WaitWhileEqual(std::atomic<uint32_t>& word, uint32_t value) {
  ::WaitOnAddress(reinterpret_cast<volatile void*>(&word), &value, sizeof value, INFINITE);
}

void WakeOne(std::atomic<uint32_t>& word) { ::WakeByAddressSingle(reinterpret_cast<void*>(&word)); }

}  // namespace platform
