#pragma once
// The program's icon in the desktop's notification area: a tooltip, a double
// click that opens the control panel and a menu with "open" and "quit". It
// lives on a thread of its own until the shutdown context ends.
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace platform {

// Why the icon could not be shown.
inline constexpr std::string_view kTrayIconMissing = "无法加载托盘图标";
inline constexpr std::string_view kTrayClassFailed = "无法注册托盘窗口";
inline constexpr std::string_view kTrayWindowFailed = "无法创建托盘窗口";
inline constexpr std::string_view kTrayUnavailable = "无法添加系统托盘图标";

inline constexpr std::string_view kTrayTooltip = "Veldrin · 后台运行";
inline constexpr std::string_view kTrayOpenItem = "打开控制台";
inline constexpr std::string_view kTrayQuitItem = "退出程序";

// Starts the tray and waits until its icon is shown, or returns why it is not
// (nothing is left behind then). open and quit each run on a thread of their
// own, so the tray never waits for them; quit may be called more than once.
// The icon is removed when shutdown ends.
base::Result<void> StartTray(const base::Context& shutdown, std::function<void()> open, std::function<void()> quit);

}  // namespace platform
