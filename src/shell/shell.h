#pragma once
// The desktop shell: the control panel's app window, the tray icon and the
// start-up error box. On Windows the window is Microsoft Edge in app mode,
// branded as the program's own (the default browser when Edge is missing), and
// the box is the system's message box. On Linux the window is a
// Chromium-family browser in app mode with a private profile (the default
// browser otherwise) and the box is zenity's when a display is there.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace shell {

// Opens url in an app window whose browser profile lives in
// <dataDir>/ui-browser; returns only the error of starting the browser. An
// app-mode browser that ends at once with a failure (Chromium run as root
// without its sandbox) is told to `log`, and the page goes to the default
// browser instead, as when no app-mode browser is there.
base::Result<void> openBrowser(const std::string& url, const std::string& dataDir,
                               std::function<void(std::string_view)> log = {});
// Closes the windows openBrowser opened that are still ours.
void closeDesktopWindows();
// Shows the tray icon until shutdown ends; an error when it cannot be made.
base::Result<void> startTray(const base::Context& shutdown, std::function<void()> openPanel,
                             std::function<void()> quit);
// Tells the owner that the start failed (a dialog where the desktop has one).
void showStartupError(const base::Error& err);

inline constexpr std::string_view kStartupErrorCaption = "Veldrin 1.01 · 无法启动";
// What the start-up error box says about err.
std::string startupErrorText(const base::Error& err);

// The program openBrowser starts for url, and its arguments.
struct WindowCommand {
  std::string program;
  std::vector<std::string> args;
  bool appWindow = false;  // an app-mode browser window, ours to close at exit
};
WindowCommand windowCommand(const std::string& url, const std::string& dataDir);

}  // namespace shell
