// Plays Microsoft Edge for the shell's tests: opens one top-level window titled
// as the control panel's page would make it, and records in
// <--user-data-dir>\stand-in.txt what it was given and what reached its window.
// Lines: "pid N", "arg A" for each argument, "startup FLAGS SHOW", "window H",
// then "icon TYPE" once the window has an icon of that type (0 small, 1 big;
// looked at every 50 ms), "marker" (WM_APP + 7) and "closed" as they come.
// Ends when its window closes, or after a minute.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "support/stand_in_text.h"

namespace {

using stand_in::Utf8;

std::wstring gRecord;
bool gIcon[2] = {false, false};

constexpr UINT_PTR kLifeTimer = 1;
constexpr UINT_PTR kIconTimer = 2;

void Record(const std::string& line) {
  if (gRecord.empty()) return;
  HANDLE f = ::CreateFileW(gRecord.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD n = 0;
  ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  ::CloseHandle(f);
}

void RecordIcons(HWND window) {
  for (WPARAM type : {ICON_SMALL, ICON_BIG}) {
    if (!gIcon[type] && ::SendMessageW(window, WM_GETICON, type, 0)) {
      gIcon[type] = true;
      Record("icon " + std::to_string(type));
    }
  }
}

LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TIMER:
      if (wparam == kLifeTimer) {
        ::DestroyWindow(window);
        return 0;
      }
      RecordIcons(window);
      return 0;
    case WM_APP + 7:
      RecordIcons(window);  // an icon set before the marker is on record before it
      Record("marker");
      return 0;
    case WM_CLOSE:
      Record("closed");
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  const std::wstring profileFlag = L"--user-data-dir=";
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a.rfind(profileFlag, 0) == 0) {
      std::wstring dir = a.substr(profileFlag.size());
      ::CreateDirectoryW(dir.c_str(), nullptr);
      gRecord = dir + L"\\stand-in.txt";
    }
  }
  Record("pid " + std::to_string(::GetCurrentProcessId()));
  for (int i = 1; i < argc; ++i) Record("arg " + Utf8(argv[i]));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  Record("startup " + std::to_string(si.dwFlags & STARTF_USESHOWWINDOW) + " " + std::to_string(si.wShowWindow));

  wchar_t title[256];
  if (DWORD n = ::GetEnvironmentVariableW(L"VELDRIN_STAND_IN_TITLE", title, 256); n == 0 || n >= 256) {
    lstrcpyW(title, L"Veldrin 控制台");
  }
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = Proc;
  cls.hInstance = module;
  cls.lpszClassName = L"VeldrinEdgeStandIn";
  ::RegisterClassExW(&cls);
  HWND window = ::CreateWindowExW(0, cls.lpszClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                  module, nullptr);
  if (!window) return 1;
  ::ShowWindow(window, SW_SHOWDEFAULT);
  Record("window " + std::to_string(reinterpret_cast<std::uintptr_t>(window)));
  ::SetTimer(window, kLifeTimer, 60000, nullptr);
  ::SetTimer(window, kIconTimer, 50, nullptr);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return 0;
}
