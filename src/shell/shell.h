#pragma once
// The desktop shell: the control panel's app window, the tray icon and the
// start-up error box. On Linux the window is a Chromium-family browser in app
// mode with a private profile (the default browser otherwise), the tray is not
// offered yet and the error box is zenity's when a display is there.
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace shell {

// Opens url in an app window whose browser profile lives in
// <dataDir>/ui-browser; returns only the error of starting the browser.
base::Result<void> openBrowser(const std::string& url, const std::string& dataDir);
// Closes the windows openBrowser opened that are still ours.
void closeDesktopWindows();
// Shows the tray icon until shutdown ends; an error when it cannot be made.
base::Result<void> startTray(const base::Context& shutdown, std::function<void()> openPanel,
                             std::function<void()> quit);
// Tells the owner that the start failed (a dialog where the desktop has one).
void showStartupError(const base::Error& err);

}  // namespace shell
