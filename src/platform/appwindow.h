#pragma once
// What the Windows shell asks of the system to show the control panel: a
// program started apart from the program's own process trees (the browser
// window it opens may outlive us), the branding of that window as the
// program's own, and the start-up message box. Realised on Windows; the Linux
// shell shows its window through ordinary child processes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// The product name a window's title must hold to be ours.
inline constexpr std::string_view kWindowProduct = "Veldrin";
// How long a started browser's window is looked for.
inline constexpr std::chrono::milliseconds kBrandSearch{20000};

// Starts path with args in no job of ours, asking it to hide its first window;
// a thread waits for it to end so that its handle is released. Returns its
// process id.
base::Result<int> LaunchApart(const std::string& path, const std::vector<std::string>& args);

// On a thread of its own: looks for the first top-level window of process pid
// whose title holds kWindowProduct, every 200 ms for up to `search`; when one
// is found, records it and brands it (a failure is written to standard error
// as "[ui] " and the reason). Nothing when pid has ended.
void BrandDesktopWindow(int pid, std::chrono::milliseconds search = kBrandSearch);

// A recorded window and the process it was found for.
struct DesktopWindow {
  std::uintptr_t window = 0;
  int pid = 0;
};
std::vector<DesktopWindow> DesktopWindows();

// Sets the program's relaunch command, display name, taskbar identity and icons
// on the window.
base::Result<void> SetDesktopWindowBrand(std::uintptr_t window);

// Asks each recorded window to close that still belongs to its process and
// still holds kWindowProduct in its title; forgets every recorded window.
void CloseDesktopWindows();

// A modal box with an OK button and the error icon, owned by no window. Text
// holding a NUL shows nothing.
void ShowErrorBox(std::string_view caption, std::string_view text);

// Where the box would be shown, for the tests: receives the call's caption,
// text and type instead of the system; an empty hook restores the system.
using ErrorBoxHook = std::function<void(const std::wstring& caption, const std::wstring& text, unsigned type)>;
void SetErrorBoxHook(ErrorBoxHook hook);

}  // namespace platform
