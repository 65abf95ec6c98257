// What the shell does the same on every desktop.
#include "shell/shell.h"

#include "platform/tray.h"

namespace shell {

namespace {

constexpr std::string_view kStartupErrorLead = "桌面程序启动失败：\n";
constexpr std::string_view kStartupErrorHint =
    "请检查是否已有其他程序占用控制面板端口。\n"
    "控制台端口以本机配置为准，请勿关闭其他正式程序。";

}  // namespace

std::string startupErrorText(const base::Error& err) {
  return std::string(kStartupErrorLead) + err.Text() + "\n\n" + std::string(kStartupErrorHint);
}

base::Result<void> startTray(const base::Context& shutdown, std::function<void()> openPanel,
                             std::function<void()> quit) {
  return platform::StartTray(shutdown, std::move(openPanel), std::move(quit));
}

}  // namespace shell
