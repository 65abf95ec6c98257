// The tray icon on Windows: a hidden window that exists only to receive the
// icon's messages, on a thread of its own, since Windows delivers a window's
// messages to the thread that made it.
#include "platform/tray.h"

#include "platform/win32/tray.h"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win32/wide.h"

namespace platform {

namespace {

using win32::kTrayCallback;
using win32::kTrayClassName;
using win32::kTrayOpenCommand;
using win32::kTrayQuitCommand;
using win32::TrayCalls;

std::mutex gCallsMu;
TrayCalls gCalls;

TrayCalls CurrentCalls() {
  std::lock_guard l(gCallsMu);
  return gCalls;
}

// What the window procedure needs, reached through the window's user data.
struct Tray {
  std::function<void()> open;
  std::function<void()> quit;
  TrayCalls calls;
  NOTIFYICONDATAW icon{};
  // The window while it exists; the shutdown watcher posts to it only then.
  std::mutex mu;
  HWND window = nullptr;
};

// The tray whose icon is shown, for balloons, and what a click on the
// latest balloon opens.
std::mutex gShownMu;
Tray* gShown = nullptr;
std::function<void()> gBalloonOpen;

// Actions run on threads of their own: opening the window can take a while,
// and quitting leads to the tray's own removal.
void RunApart(const std::function<void()>& action) {
  if (action) std::thread(action).detach();
}

void ShowMenu(HWND window, Tray& tray) {
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return;
  ::AppendMenuW(menu, MF_STRING, kTrayOpenCommand, win32::Widen(kTrayOpenItem).c_str());
  ::AppendMenuW(menu, MF_STRING, kTrayQuitCommand, win32::Widen(kTrayQuitItem).c_str());
  POINT at{};
  ::GetCursorPos(&at);
  // In front, so that the menu closes when the owner clicks elsewhere.
  ::SetForegroundWindow(window);
  const UINT chosen = static_cast<UINT>(::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
  if (chosen == kTrayOpenCommand) RunApart(tray.open);
  if (chosen == kTrayQuitCommand) RunApart(tray.quit);
  ::DestroyMenu(menu);
}

LRESULT CALLBACK TrayProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* tray = reinterpret_cast<Tray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!tray) return ::DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_DESTROY: {
      {
        std::lock_guard l(gShownMu);
        if (gShown == tray) gShown = nullptr;
      }
      tray->calls.notifyIcon(NIM_DELETE, &tray->icon);
      {
        std::lock_guard l(tray->mu);
        tray->window = nullptr;
      }
      ::PostQuitMessage(0);
      return 0;
    }
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    case kTrayCallback:
      switch (static_cast<UINT>(lparam)) {
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          ShowMenu(window, *tray);
          break;
        case WM_LBUTTONDBLCLK:
          RunApart(tray->open);
          break;
        case NIN_BALLOONUSERCLICK: {
          std::function<void()> open;
          {
            std::lock_guard l(gShownMu);
            open = gBalloonOpen;
          }
          RunApart(open);
          break;
        }
        default:
          break;
      }
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// Builds the window and the icon and reports the outcome through `started`,
// then runs the window's messages until it is destroyed.
void RunTray(std::unique_ptr<Tray> tray, const base::Context& shutdown, std::promise<base::Result<void>> started) {
  const TrayCalls& calls = tray->calls;
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  auto icon = static_cast<HICON>(calls.loadImage(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, LR_SHARED));
  if (!icon) return started.set_value(base::Fail(std::string(kTrayIconMissing)));

  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = TrayProc;
  cls.hInstance = module;
  cls.hIcon = icon;
  cls.lpszClassName = kTrayClassName;
  cls.hIconSm = icon;
  // The class outlives a tray (it is never unregistered), so a later tray of
  // this process finds it there; it is the same class.
  if (!calls.registerClass(&cls) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return started.set_value(base::Fail(std::string(kTrayClassFailed)));
  }

  HWND window = calls.createWindow(0, kTrayClassName, kTrayClassName, 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (!window) return started.set_value(base::Fail(std::string(kTrayWindowFailed)));

  NOTIFYICONDATAW& nid = tray->icon;
  nid.cbSize = sizeof nid;
  nid.hWnd = window;
  nid.uID = 1;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kTrayCallback;
  nid.hIcon = icon;
  const std::wstring tip = win32::Widen(kTrayTooltip);
  tip.copy(nid.szTip, std::size(nid.szTip) - 1);
  tray->window = window;
  ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tray.get()));
  if (!calls.notifyIcon(NIM_ADD, &nid)) {
    // Destroyed without a trace: no icon to remove, no quit message to post.
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    ::DestroyWindow(window);
    return started.set_value(base::Fail(std::string(kTrayUnavailable)));
  }
  {
    std::lock_guard l(gShownMu);
    gShown = tray.get();
  }
  started.set_value({});

  auto watcher = shutdown.OnDone([t = tray.get()] {
    std::lock_guard l(t->mu);
    if (t->window) ::PostMessageW(t->window, WM_CLOSE, 0, 0);
  });
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  watcher.reset();  // waits for a watcher still posting
}

}  // namespace

namespace win32 {

TrayCalls SetTrayCalls(const TrayCalls& calls) {
  std::lock_guard l(gCallsMu);
  TrayCalls before = gCalls;
  gCalls = calls;
  return before;
}

Balloon ShowTrayBalloon(const std::wstring& title, const std::wstring& body, std::function<void()> activate) {
  // Held through the call, so the tray cannot go meanwhile (its removal waits).
  std::lock_guard l(gShownMu);
  if (!gShown) return Balloon::kNoTray;
  NOTIFYICONDATAW nid = gShown->icon;
  nid.uFlags = NIF_INFO;
  title.substr(0, std::size(nid.szInfoTitle) - 1).copy(nid.szInfoTitle, std::size(nid.szInfoTitle) - 1);
  body.substr(0, std::size(nid.szInfo) - 1).copy(nid.szInfo, std::size(nid.szInfo) - 1);
  nid.dwInfoFlags = NIIF_INFO;
  if (!gShown->calls.notifyIcon(NIM_MODIFY, &nid)) return Balloon::kRefused;
  gBalloonOpen = std::move(activate);
  return Balloon::kShown;
}

}  // namespace win32

base::Result<void> StartTray(const base::Context& shutdown, std::function<void()> open, std::function<void()> quit) {
  auto tray = std::make_unique<Tray>();
  tray->open = std::move(open);
  tray->quit = std::move(quit);
  tray->calls = CurrentCalls();
  std::promise<base::Result<void>> started;
  std::future<base::Result<void>> result = started.get_future();
  std::thread(RunTray, std::move(tray), shutdown, std::move(started)).detach();
  return result.get();
}

}  // namespace platform
