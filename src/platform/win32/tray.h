#pragma once
// The Windows tray's own names and the system calls it makes while it starts,
// which the tests replace to see each failure and the records passed.
#include <windows.h>

#include <shellapi.h>

#include <functional>
#include <string>

namespace platform::win32 {

inline constexpr wchar_t kTrayClassName[] = L"VeldrinTrayWindow";
// The icon's messages arrive as this private message (WM_APP + 1).
inline constexpr UINT kTrayCallback = WM_APP + 1;
inline constexpr UINT kTrayOpenCommand = 1001;
inline constexpr UINT kTrayQuitCommand = 1002;

struct TrayCalls {
  HANDLE(WINAPI* loadImage)(HINSTANCE, LPCWSTR, UINT, int, int, UINT) = ::LoadImageW;
  ATOM(WINAPI* registerClass)(const WNDCLASSEXW*) = ::RegisterClassExW;
  HWND(WINAPI* createWindow)
  (DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID) = ::CreateWindowExW;
  BOOL(WINAPI* notifyIcon)(DWORD, PNOTIFYICONDATAW) = ::Shell_NotifyIconW;
};

// The calls trays started from now on make; returns the ones before.
TrayCalls SetTrayCalls(const TrayCalls& calls);

// A balloon on the icon of the tray shown now; a click on it runs activate
// (on a thread of its own). Without a tray there is no balloon.
enum class Balloon { kShown, kNoTray, kRefused };
Balloon ShowTrayBalloon(const std::wstring& title, const std::wstring& body, std::function<void()> activate);

}  // namespace platform::win32
