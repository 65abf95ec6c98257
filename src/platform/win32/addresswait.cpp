// Address waits through WaitOnAddress, found in KernelBase at run time: an
// import of its API-set library would be one more DLL name for the loader,
// which older loaders and Wine's file list do not carry. Without it (not
// expected on a supported system) a waiter gives up its time slice and looks
// again.
#include "platform/addresswait.h"

#include <windows.h>

namespace platform {

namespace {

using WaitFn = BOOL(WINAPI*)(volatile VOID*, PVOID, SIZE_T, DWORD);
using WakeFn = VOID(WINAPI*)(PVOID);

struct AddressApi {
  WaitFn wait = nullptr;
  WakeFn wake = nullptr;
};

const AddressApi& Api() {
  static const AddressApi api = [] {
    AddressApi a;
    if (HMODULE k = ::GetModuleHandleW(L"kernelbase.dll")) {
      a.wait = reinterpret_cast<WaitFn>(reinterpret_cast<void*>(::GetProcAddress(k, "WaitOnAddress")));
      a.wake = reinterpret_cast<WakeFn>(reinterpret_cast<void*>(::GetProcAddress(k, "WakeByAddressSingle")));
    }
    if (!a.wait || !a.wake) a = AddressApi{};
    return a;
  }();
  return api;
}

}  // namespace

void WaitWhileEqual(std::atomic<uint32_t>& word, uint32_t value) {
  if (const auto& api = Api(); api.wait) {
    api.wait(reinterpret_cast<volatile VOID*>(&word), &value, sizeof value, INFINITE);
  } else {
    ::SwitchToThread();
  }
}

void WakeOne(std::atomic<uint32_t>& word) {
  if (const auto& api = Api(); api.wake) api.wake(reinterpret_cast<PVOID>(&word));
}

}  // namespace platform
