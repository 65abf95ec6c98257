#include <windows.h>

#include <mutex>
#include <string>

#include "platform/appwindow.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

std::mutex gHookMu;
ErrorBoxHook gHook;

}  // namespace

void SetErrorBoxHook(ErrorBoxHook hook) {
  std::lock_guard l(gHookMu);
  gHook = std::move(hook);
}

void ShowErrorBox(std::string_view caption, std::string_view text) {
  // A NUL would cut the text short where the owner cannot see it.
  if (caption.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return;
  const std::wstring c = win32::Widen(caption), t = win32::Widen(text);
  const UINT type = MB_OK | MB_ICONERROR;
  ErrorBoxHook hook;
  {
    std::lock_guard l(gHookMu);
    hook = gHook;
  }
  if (hook) return hook(c, t, type);
  ::MessageBoxW(nullptr, t.c_str(), c.c_str(), type);
}

}  // namespace platform
